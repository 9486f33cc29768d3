// The server end of the local-console pipe: every connection sends whole
// 48-byte messages (collected across reads); the one that sent last gets
// the status and pointer messages.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "common/log.h"
#include "common/mux.h"
#include "common/unitroot.h"
#include "localcon.h"

int pipeClient = -1;

namespace {
struct pending {
  localconMsg_t msg{};
  size_t have = 0;
};
std::map<int, pending> connections;  // by descriptor: the message being collected

void dropConnection(int fd) {
  muxRemoveFd(fd);
  close(fd);
  connections.erase(fd);
  if (fd == pipeClient) pipeClient = -1;
}

void handle(const localconMsg_t& m) {
  switch (m.type) {
    case LOCALCON_MSG_LOCKOUT:
      lockoutSet(m.lockout.on, m.lockout.session);
      break;
    case LOCALCON_MSG_VIDEO_MODE:
      videoModeChange(&m.video.mode, m.video.status);
      break;
    case LOCALCON_MSG_LIGHTPEN:
      lightpenMoveTo(m.lightpen.x, m.lightpen.y, m.lightpen.buttons);
      break;
    case LOCALCON_MSG_ASK_CONTROL:
      a4cAsk(m.askControl.session);
      break;
    default:  // hello, and types this end does not know
      break;
  }
}

void sendMsg(const localconMsg_t& m) {
  if (pipeClient < 0) return;
  // MSG_NOSIGNAL: a client that went away must not end us; it is noticed at its next read.
  if (send(pipeClient, &m, sizeof m, MSG_NOSIGNAL) < 0) {
  }
}
}  // namespace

void osdPipeSetup() {
  // Only the unit's own programs may talk to the local console: the socket
  // is made with no access for others from the start.
  const mode_t old = umask(0077);
  const int fd = unixPipeSetup(LOCALCON_PIPE);
  umask(old);
  if (fd < 0) _pdie("osdPipeSetup", "%s", LOCALCON_PIPE);
  chmod(unitPath(LOCALCON_PIPE).c_str(), 0600);
  muxRegisterFd(fd, osdPipeAccept, nullptr);
}

void osdPipeAccept(int fd, void*) {
  const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) {
    if (errno != EAGAIN && errno != EINTR) perror("accept");
    return;
  }
  connections[c] = pending{};
  muxRegisterFd(c, osdPipeRead, nullptr);
}

void osdPipeRead(int fd, void*) {
  pending& p = connections[fd];
  auto* bytes = reinterpret_cast<uint8_t*>(&p.msg);
  const ssize_t n = read(fd, bytes + p.have, sizeof p.msg - p.have);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n < 0) {
    perror("msg read");
    dropConnection(fd);
    return;
  }
  if (n == 0) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "OSD: Wrong msg size: %d not %d\n", static_cast<int>(p.have),
          static_cast<int>(sizeof p.msg));
    dropConnection(fd);
    return;
  }
  p.have += static_cast<size_t>(n);
  if (p.have < sizeof p.msg) return;
  const localconMsg_t m = p.msg;
  p = pending{};
  pipeClient = fd;
  handle(m);
}

void sendStatusMsg() {
  localconMsg_t m{};
  m.type = LOCALCON_MSG_STATUS;
  sendMsg(m);
}

void sendPointerMsg(int dx, int dy, int wheel, uint8_t buttons) {
  localconMsg_t m{};
  m.type = LOCALCON_MSG_POINTER;
  m.pointer.dx = dx;
  m.pointer.dy = dy;
  m.pointer.wheel = wheel;
  m.pointer.buttons = buttons;
  sendMsg(m);
}
