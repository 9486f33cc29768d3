// The client end of the local-console pipe: building the 48-byte messages,
// sending them, and handling what the local console sends back.
#include <poll.h>

#include "indev/indev.h"
#include "indev/lcpipe.h"
#include "indev/touch.h"

simpipe_t localconPipe = {LOCALCON_PIPE, -1, indevPipeHandler, nullptr};

namespace {
localconMsg_t message(uint32_t type) {
  localconMsg_t msg{};
  msg.type = type;
  return msg;
}

// Whether the pipe's (fresh) connection already holds input.
bool inputWaiting() {
  if (localconPipe.fd < 0) return false;
  pollfd p{localconPipe.fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}
}  // namespace

localconMsg_t localconHello() { return message(LOCALCON_MSG_HELLO); }

localconMsg_t localconLockout(int on, int32_t session) {
  localconMsg_t msg = message(LOCALCON_MSG_LOCKOUT);
  msg.lockout.on = on ? 1 : 0;
  msg.lockout.session = session;
  return msg;
}

localconMsg_t localconVideoMode(const vmode_t& mode, int32_t videoStatus) {
  localconMsg_t msg = message(LOCALCON_MSG_VIDEO_MODE);
  msg.video.mode = mode;
  msg.video.status = videoStatus;
  return msg;
}

localconMsg_t localconLightpen(int x, int y, int buttons) {
  localconMsg_t msg = message(LOCALCON_MSG_LIGHTPEN);
  msg.lightpen.x = static_cast<uint16_t>(x);
  msg.lightpen.y = static_cast<uint16_t>(y);
  msg.lightpen.buttons = static_cast<uint8_t>(buttons);
  return msg;
}

localconMsg_t localconAskForControl(int32_t session) {
  localconMsg_t msg = message(LOCALCON_MSG_ASK_CONTROL);
  msg.askControl.session = session;
  return msg;
}

int localconSend(const localconMsg_t& msg) { return simpipeSend(&msg, sizeof msg, &localconPipe); }

void indevPipeHandler(int, void* arg) {
  auto* state = static_cast<indevState_t*>(arg);
  localconMsg_t msg{};
  if (simpipeRecv(&msg, sizeof msg, &localconPipe) != 0) {
    // The link broke (the local console restarted, or sent half a message):
    // greet it on a fresh connection. A message that is already there is
    // taken now; later ones come through the event loop.
    if (localconSend(localconHello()) != 0) return;
    if (!inputWaiting() || simpipeRecv(&msg, sizeof msg, &localconPipe) != 0) return;
  }
  switch (msg.type) {
    case LOCALCON_MSG_STATUS:
      indevPoll(state);
      break;
    case LOCALCON_MSG_POINTER:
      touchMouseRel(state, msg.pointer.dx, msg.pointer.dy, msg.pointer.wheel, msg.pointer.buttons);
      lightpenMouseRel(state, msg.pointer.dx, msg.pointer.dy, msg.pointer.wheel, msg.pointer.buttons);
      break;
    default:
      break;  // not for this end, or not known: ignored
  }
}
