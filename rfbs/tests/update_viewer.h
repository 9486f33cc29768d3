// A libvncclient viewer for the update end-to-end tests: it reads on a thread
// of its own, keeps the frame the server paints, and compares it with the
// reference conversion of the expected host colours.
#pragma once
#include <rfb/rfbclient.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "update_reference.h"

namespace updtest {

class Viewer {
 public:
  struct options {
    const char* encodings = "zlib hextile raw";
    bool newFBSize = false;
    // Fill the frame with a value no reference pixel equals (the unused top
    // byte of a 32-bit pixel is never set), so what the server never paints
    // shows as a difference; and ask for the next update after each one.
    bool markUnpainted = false;
  };
  // The host colour expected at x,y, or none where anything goes.
  using expected_t = std::function<std::optional<uint32_t>(int x, int y)>;

  ~Viewer() { stop(); }
  bool start(int fd, const format_t& f, const options& o) {
    rfbClientLog = rfbClientErr = quiet;
    c_ = rfbGetClient(8, 3, 4);
    c_->sock = fd;
    c_->listenSpecified = TRUE;
    c_->canHandleNewFBSize = o.newFBSize ? TRUE : FALSE;
    c_->appData.encodingsString = o.encodings;
    if (!InitialiseRFBConnection(c_)) return false;
    c_->width = c_->si.framebufferWidth;
    c_->height = c_->si.framebufferHeight;
    c_->format.bitsPerPixel = static_cast<uint8_t>(f.bpp);
    c_->format.depth = static_cast<uint8_t>(f.depth);
    c_->format.bigEndian = f.bigEndian;
    c_->format.trueColour = 1;
    c_->format.redMax = static_cast<uint16_t>(f.redMax);
    c_->format.greenMax = static_cast<uint16_t>(f.greenMax);
    c_->format.blueMax = static_cast<uint16_t>(f.blueMax);
    c_->format.redShift = static_cast<uint8_t>(f.redShift);
    c_->format.greenShift = static_cast<uint8_t>(f.greenShift);
    c_->format.blueShift = static_cast<uint8_t>(f.blueShift);
    if (o.markUnpainted)
      c_->FinishedFrameBufferUpdate = [](rfbClient* cl) { SendIncrementalFramebufferUpdateRequest(cl); };
    if (!c_->MallocFrameBuffer(c_)) return false;
    if (o.markUnpainted) memset(c_->frameBuffer, UNPAINTED, static_cast<size_t>(c_->width) * c_->height * (f.bpp / 8));
    if (!SetFormatAndEncodings(c_) || !SendFramebufferUpdateRequest(c_, 0, 0, c_->width, c_->height, FALSE))
      return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (c_) {
      free(c_->frameBuffer);  // the application's, not the client's
      c_->frameBuffer = nullptr;
      rfbClientCleanup(c_);
      c_ = nullptr;
    }
  }
  // True when the frame is w x h (at least w x h unless exactSize) and its
  // top-left w x h equals the expected colours wherever there is one.
  bool shows(const format_t& f, int w, int h, const expected_t& want, bool exactSize, std::string* why) {
    std::lock_guard<std::mutex> lock(mu_);
    if (failed_) {
      *why = "the viewer failed (protocol error or disconnect)";
      return false;
    }
    if (exactSize ? (c_->width != w || c_->height != h) : (c_->width < w || c_->height < h)) {
      *why = "frame " + std::to_string(c_->width) + "x" + std::to_string(c_->height);
      return false;
    }
    const int n = f.bpp / 8;
    int bad = 0;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        const std::optional<uint32_t> rgb = want(x, y);
        if (!rgb) continue;
        const uint8_t* got = c_->frameBuffer + (static_cast<size_t>(y) * c_->width + x) * n;
        const std::vector<uint8_t> px = referencePixel(f, *rgb);
        if (memcmp(got, px.data(), px.size()) != 0 && bad++ == 0) {
          *why = "first difference at " + std::to_string(x) + "," + std::to_string(y) + ": got";
          char hex[8];
          for (int i = 0; i < n; i++) snprintf(hex, sizeof hex, " %02x", got[i]), *why += hex;
          *why += ", want";
          for (uint8_t b : px) snprintf(hex, sizeof hex, " %02x", b), *why += hex;
        }
      }
    if (bad) *why += " (" + std::to_string(bad) + " pixels differ)";
    return bad == 0;
  }
  int width() {
    std::lock_guard<std::mutex> lock(mu_);
    return c_->width;
  }

 private:
  static constexpr uint8_t UNPAINTED = 0x5A;
  static void quiet(const char*, ...) {}
  void run() {
    while (!stop_) {
      const int n = c_->buffered > 0 ? 1 : WaitForMessage(c_, 20000);
      if (n < 0) break;
      if (n == 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (!HandleRFBServerMessage(c_)) {
        failed_ = true;
        break;
      }
    }
  }
  rfbClient* c_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  bool failed_ = false;
};

}  // namespace updtest
