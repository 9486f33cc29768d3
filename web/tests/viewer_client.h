// A real VNC viewer (libvncclient) for the web tests that need one beside
// the browser: connected to the running unit, silent, freed on scope exit.
#pragma once
#include <rfb/rfbclient.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "testsupport/wait.h"

namespace webtest {
inline void quietViewer(const char*, ...) {}

struct viewerCloser {
  void operator()(rfbClient* c) const {
    free(c->frameBuffer);
    c->frameBuffer = nullptr;
    rfbClientCleanup(c);
  }
};
using viewer_t = std::unique_ptr<rfbClient, viewerCloser>;

// A viewer signed in at 127.0.0.1:port (asked for a password through
// `password` when the unit wants one); null when it was not let in.
inline viewer_t connectViewer(int port, char* (*password)(rfbClient*) = nullptr) {
  rfbClientLog = quietViewer;
  rfbClientErr = quietViewer;
  rfbClient* c = rfbGetClient(8, 3, 4);
  if (password) c->GetPassword = password;
  free(c->serverHost);
  c->serverHost = strdup("127.0.0.1");
  c->serverPort = port;
  if (!rfbInitClient(c, nullptr, nullptr)) return nullptr;  // frees c
  return viewer_t(c);
}

// True when the viewer still gets whole pictures: it asks for one and
// reads until the picture has come (the connection stays up throughout).
inline bool viewerStillServed(rfbClient* c) {
  static bool done;
  done = false;
  c->FinishedFrameBufferUpdate = [](rfbClient*) { done = true; };
  if (!SendFramebufferUpdateRequest(c, 0, 0, c->width, c->height, FALSE)) return false;
  bool alive = true;
  testsupport::waitFor(
      [&] {
        const int ready = WaitForMessage(c, 200000);
        if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(c))) alive = false;
        return !alive || done;
      },
      60);
  return alive && done;
}
}  // namespace webtest
