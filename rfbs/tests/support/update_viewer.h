// The update end-to-end tests' view of the shared test viewer: a viewer in a
// chosen pixel format whose frame is compared with the reference conversion
// of the expected host colours.
#pragma once
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/viewer.h"
#include "update_reference.h"
#include "welcome_testutil.h"

namespace updtest {

// The host colour expected at x,y, or none where anything goes.
using expected_t = std::function<std::optional<uint32_t>(int x, int y)>;

// True when v's frame (in format f) is w x h (at least w x h unless
// exactSize) and its top-left w x h equals the expected colours wherever
// there is one; otherwise *why says how it differs.
inline bool frameShows(testsupport::Viewer& v, const format_t& f, int w, int h, const expected_t& want, bool exactSize,
                       std::string* why) {
  if (v.failed()) {
    *why = "the viewer failed (protocol error or disconnect)";
    return false;
  }
  bool same = false;
  v.withFrame([&](int fw, int fh, const uint8_t* frame) {
    if (exactSize ? (fw != w || fh != h) : (fw < w || fh < h)) {
      *why = "frame " + std::to_string(fw) + "x" + std::to_string(fh);
      return;
    }
    const int n = f.bpp / 8;
    int bad = 0;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        const std::optional<uint32_t> rgb = want(x, y);
        if (!rgb) continue;
        const uint8_t* got = frame + (static_cast<size_t>(y) * fw + x) * n;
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
    same = bad == 0;
  });
  return same;
}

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
  using expected_t = updtest::expected_t;

  bool start(int fd, const format_t& f, const options& o) {
    rfbPixelFormat pf{};
    pf.bitsPerPixel = static_cast<uint8_t>(f.bpp);
    pf.depth = static_cast<uint8_t>(f.depth);
    pf.bigEndian = f.bigEndian;
    pf.trueColour = 1;
    pf.redMax = static_cast<uint16_t>(f.redMax);
    pf.greenMax = static_cast<uint16_t>(f.greenMax);
    pf.blueMax = static_cast<uint16_t>(f.blueMax);
    pf.redShift = static_cast<uint8_t>(f.redShift);
    pf.greenShift = static_cast<uint8_t>(f.greenShift);
    pf.blueShift = static_cast<uint8_t>(f.blueShift);
    v_ = testsupport::Viewer::connect(fd, {.encodings = o.encodings,
                                           .format = &pf,
                                           .newFBSize = o.newFBSize,
                                           .askEachUpdate = o.markUnpainted,
                                           .fill = o.markUnpainted ? UNPAINTED : -1,
                                           .noDelay = false});
    return v_ != nullptr;
  }
  void stop() { v_.reset(); }
  // Leaves as a viewer does and waits until the server ended the session.
  void leave() {
    if (v_) v_->leave();
  }
  // True when the frame is w x h (at least w x h unless exactSize) and its
  // top-left w x h equals the expected colours wherever there is one.
  bool shows(const format_t& f, int w, int h, const expected_t& want, bool exactSize, std::string* why) {
    return frameShows(*v_, f, w, h, want, exactSize, why);
  }
  int width() { return v_->width(); }
  // A new full-size view is greeted by the welcome window over the middle of
  // the picture; a click low in it closes it, as a user closes it.
  void clickWelcomeAway() {
    const auto at = welcomeClickPoint(v_->width(), v_->height());
    v_->click(at.first, at.second);
  }

 private:
  static constexpr int UNPAINTED = 0x5A;
  std::unique_ptr<testsupport::Viewer> v_;
};

}  // namespace updtest
