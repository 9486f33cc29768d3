// libvncclient in the end-to-end tests: what the library logs is kept for the
// failure messages, and a client goes with its frame buffer.
#pragma once
#include <rfb/rfbclient.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace vnctest {

// Everything libvncclient logged since the test last cleared it.
inline std::string clientLog;
inline void captureLog(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  clientLog += text;
}

struct ClientDeleter {
  void operator()(rfbClient* c) const {
    if (!c) return;
    // The frame buffer is the application's (libvncclient's default allocator).
    free(c->frameBuffer);
    c->frameBuffer = nullptr;
    rfbClientCleanup(c);
  }
};
using Client = std::unique_ptr<rfbClient, ClientDeleter>;

}  // namespace vnctest
