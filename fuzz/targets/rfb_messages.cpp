// RFB client messages as a viewer sends them, through a socket pair into the
// session's message reader. The first byte picks the capture's depth (bit 0),
// whether the reader replays at once or queues input while it waits for the
// first request (bit 1), and view-only control (bit 2). After each message the
// viewer's pixel format, once set, converts a row of every capture colour.
// Each input is one session: its windows, timers and paste end with it, as
// they do when a session process exits.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/mux.h"
#include "common/sessions.h"
#include "common/tf.h"
#include "fuzz_util.h"
#include "menus/menus.h"
#include "rfbs/inview.h"
#include "rfbs/ipmi.h"
#include "rfbs/client.h"
#include "rfbs/encode.h"
#include "rfbs/messages.h"
#include "rfbs/pixel.h"
#include "rfbs/session.h"
#include "rfbs/text.h"
#include "rfbs/win.h"
#include "session/paste.h"

namespace {
screen_t* screenOnce() {
  static screen_t* s = [] {
    const std::string& root = fuzz::unitRootOnce({"/var", "/var/run", "/etc", "/run"});
    fuzz::quietLog();
    muxSetup();
    // The server loads its font at start; notices a message may open (a
    // view-only key, for one) draw text with it.
    std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", root + "/etc/small.font",
                               std::filesystem::copy_options::overwrite_existing);
    typeSetup();
    screen_t* m = screenMap();
    if (!m) abort();
    m->width = 1024, m->height = 768;
    indevSetup(&m->indev, 0);
    return m;
  }();
  return s;
}

// What a session's exit takes with it: every window it opened (a view-only
// key opens a notice, F7 the menus), the state that points at them, the
// paste and every timer armed for the session.
void endSession() {
  pasteStep(nullptr);
  ipmiDiscard();
  winResetAll();
  menusDiscard();
  tbDiscard();
  muxSetup();
}

// Every capture pixel of both formats through the viewer's converter.
void convertAll(const pixelFormat_t& pf) {
  static uint8_t src[512], dst[4 * 512];
  for (int i = 0; i < 256; i++) src[i] = static_cast<uint8_t>(i);
  bgrXXXtoPixel(&pf, false, src, 256, dst);
  for (int i = 0; i < 512; i += 2) src[i] = static_cast<uint8_t>(i * 37), src[i + 1] = static_cast<uint8_t>(i * 11);
  bgrXXXtoPixel(&pf, true, src, 512, dst);
  for (uint32_t p : {0x0000u, 0xFFFFu, 0x1F00u, 0x00F8u, 0x07E0u}) pixelConvertOne(&pf, true, p, dst);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  screen_t* s = screenOnce();
  screen = s;
  cfgResetAll();
  if (data[0] & 4) cfgSetN("allShared", 0);
  auto* cl = new vncClient_t{};
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  int sendBuffer = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  cl->fd = sv[1];
  cl->slot = 0;
  cl->sixteen = data[0] & 1;
  cl->indev = &s->indev;
  cl->linkFlags = LINK_AUTO;
  cl->scale = 0;
  cl->maxScreenW = 1024, cl->maxScreenH = 800;
  s->slots[0] = {getpid(), -1, (data[0] & 4) ? 0u : SLOT_HAS_CONTROL};
  vncInputReset(cl);
  // ServerInit told the viewer the capture's own format; the session
  // converts to it until the viewer asks for another.
  static constexpr uint8_t FORMAT8[16] = {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0};
  static constexpr uint8_t FORMAT16[16] = {16, 16, 1, 1, 0, 31, 0, 63, 0, 31, 0, 5, 11, 0, 0, 0};
  if (vncPixelFormat(cl, cl->sixteen ? FORMAT16 : FORMAT8) != 0) abort();
  indevPs2Fd[0] = indevPs2Fd[1] = indevPs2Fd[2] = indevPs2Fd[3] = -1;
  const int replay = (data[0] & 2) ? 0 : 1;

  // The viewer says everything and goes: the reader sees the end after it.
  if (write(sv[0], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) abort();
  close(sv[0]);
  try {
    for (int n = 0; n < 100000 && vncReadMessage(cl, cl->fd, replay) >= 0; n++)
      if (cl->pixFmt.ready) convertAll(cl->pixFmt);
    // A refused pixel format ends the session (the reader stopped there):
    // nothing queued runs after it.
    while (cl->pixFmt.ready && vncInputQueued(cl) > 0 && vncReadMessage(cl, cl->fd, 1) >= 0) {
    }
  } catch (const vncSessionEnd&) {
    // the session ended itself, as a bad message must
  }
  endSession();
  close(cl->fd);
  encodeSessionFree(&cl->enc);
  delete cl;
  s->slots[0] = {0, -1, 0};
  return 0;
}
