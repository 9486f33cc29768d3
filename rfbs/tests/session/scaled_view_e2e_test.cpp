// Scaled views as a real viewer sees them: a libvncclient viewer on each
// scaled port (halved, quartered, eighth and the one-pixel-a-tile thumbnail
// port) of rfbs on the simulated board must hold the host picture reduced
// tile by tile, compared with the reference reduction (update_reference.h);
// and after the host's mode shrinks, full-size and scaled views, connected
// before or after, show the new picture and plain black around it.
#include <rfb/rfbclient.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "update_e2e_util.h"
#include "update_viewer.h"

namespace scaled_view_e2e_test {

namespace {

using updtest::format_t;
using updtest::frame_t;
using updtest::reference;
using updtest::Viewer;

constexpr int W = 1024, H = 768;
constexpr double TUNE_SECONDS = 40;
constexpr double MATCH_SECONDS = 20;  // liveness bound, not a timing check
constexpr int LOOPBACK_PORT = 5900;    // scaled views on the next ports up

// Gradients (no two neighbouring pixels alike, so every halving averages),
// a white square and a block of one colour over whole tiles.
uint32_t picture(int x, int y) {
  if (x >= 100 && x < 164 && y >= 100 && y < 164) return 0xFFFFFF;
  if (x >= 512 && x < 768 && y >= 256 && y < 512) return 0x3060A0;
  return static_cast<uint32_t>(64 + (x * 3) % 192) << 16 | static_cast<uint32_t>(64 + (y * 5) % 192) << 8 |
         static_cast<uint32_t>(64 + ((x + y) * 2) % 192);
}

// A reference frame of width w as the viewer's expected colours.
Viewer::expected_t at(const frame_t& frame, int w) {
  return [&frame, w](int x, int y) { return frame[static_cast<size_t>(y) * w + x]; };
}
// What the server never paints shows as a difference; each update asks for the next.
constexpr Viewer::options MARKED{.encodings = "zlib hextile raw", .newFBSize = false, .markUnpainted = true};

class ScaledViews : public ::testing::Test {
 protected:
  static inline updtest::Board* board = nullptr;

  static void SetUpTestSuite() {
    board = new updtest::Board;
    // Every scaled view on: ports +1 .. +4 show the picture at 2, 4, 8 and 16.
    board->write("/etc/default-config.cfg", "vncSizes=15\n");
    board->start();
  }
  static void TearDownTestSuite() {
    delete board;
    board = nullptr;
  }
  void SetUp() override {
    MACHINE_CANNOT_IF(board->machineLacks);
    ASSERT_EQ(board->startError, "");
    ASSERT_TRUE(board->picture(W, H, picture));
    ASSERT_TRUE(testsupport::waitFor([] { return sharp(); }, TUNE_SECONDS)) << board->ctl({"adc", "status"});
  }
  static bool sharp() { return updtest::phaseFound(*board); }
};

struct viewCase {
  int port;  // above the loopback viewer port
  int scale;
  format_t format;
};
constexpr format_t TRUE32{32, 24, false, 255, 255, 255, 16, 8, 0};
constexpr format_t RGB565{16, 16, false, 31, 63, 31, 11, 5, 0};
const viewCase VIEW_CASES[] = {
    {1, 2, TRUE32}, {2, 4, TRUE32}, {3, 8, TRUE32}, {4, 16, TRUE32}, {1, 2, RGB565}, {3, 8, RGB565},
};

// Exact comparison: the reduction is integer arithmetic on the captured
// 5/6/5 pixels and the conversion to the viewer's format is fixed, so there
// is no rounding freedom that would call for a tolerance.
TEST_F(ScaledViews, ViewerFrameIsTheHostPictureReduced) {
  for (const viewCase& c : VIEW_CASES) {
    SCOPED_TRACE("port +" + std::to_string(c.port) + ", " + std::to_string(c.format.bpp) + " bits a pixel");
    int fd = -1;
    ASSERT_TRUE(testsupport::waitFor([&] { return (fd = board->connectViewerPort(LOOPBACK_PORT + c.port)) >= 0; }, 30))
        << "rfbs does not listen on the scaled port";
    Viewer v;
    ASSERT_TRUE(v.start(fd, c.format, MARKED)) << "handshake with rfbs";
    const int fw = W / c.scale, fh = H / c.scale;
    const frame_t want = reference(c.scale, picture, W, H, fw, fh);
    std::string why;
    EXPECT_TRUE(testsupport::waitFor([&] { return v.shows(c.format, fw, fh, at(want, fw), true, &why); }, MATCH_SECONDS)) << why;
  }
}

// The frame a view gets at connection for a host mode pw x ph: the mode in
// whole tiles, at full size at least 1024 x 768 and with the 32 rows of the
// toolbar band, which sits just below the picture; scaled, divided by the
// scale and rounded up.
struct frameSize {
  int w, h, barY;
};
frameSize frameFor(int scale, int pw, int ph) {
  const int tw = (pw + 15) / 16 * 16, th = (ph + 15) / 16 * 16;
  if (scale > 1) return {(tw + scale - 1) / scale, (th + scale - 1) / scale, -1};
  const int h = std::max(th, 768) + 32;
  return {std::max(tw, 1024), h, std::min(h - 32, th)};
}

// Viewers connected before the host's mode shrinks keep their larger frame
// (no size announcement when both sides shrink). They, and viewers that
// connect afterwards, see the smaller picture in the corner and plain black
// everywhere else in the frame: no old picture, no placeholder pattern, no
// part of the frame left unpainted, no toolbar where it used to be. The lines
// below a height that is not a whole number of tiles (600 = 37.5 tiles) show
// what the capture fills them with, the empty checkerboard of that tile row.
TEST_F(ScaledViews, AfterTheModeShrinksOnlyThePictureShowsAndTheRestIsBlack) {
  constexpr int SMALL_W = 800, SMALL_H = 600;
  const updtest::picture_t other = [](int x, int y) { return picture(x + 37, y + 11); };
  struct view {
    int port, scale;
    std::unique_ptr<Viewer> before, after;
  };
  std::vector<view> views;
  for (int port : {0, 1, 3, 4}) views.push_back({port, port ? 1 << port : 1, nullptr, nullptr});
  const format_t f = TRUE32;
  auto connect = [&](const view& v) {
    auto viewer = std::make_unique<Viewer>();
    int fd = -1;
    EXPECT_TRUE(testsupport::waitFor([&] { return (fd = board->connectViewerPort(LOOPBACK_PORT + v.port)) >= 0; }, 30));
    EXPECT_TRUE(fd >= 0 && viewer->start(fd, f, MARKED)) << "handshake on port +" << v.port;
    return viewer;
  };
  const auto expectShows = [&](Viewer& viewer, const frameSize& fs, const frame_t& want, double seconds,
                               const char* when) {
    std::string why;
    EXPECT_TRUE(testsupport::waitFor([&] { return viewer.shows(f, fs.w, fs.h, at(want, fs.w), true, &why); }, seconds))
        << when << ": " << why;
  };
  for (view& v : views) {
    SCOPED_TRACE("port +" + std::to_string(v.port));
    v.before = connect(v);
    const frameSize fs = frameFor(v.scale, W, H);
    expectShows(*v.before, fs, reference(v.scale, picture, W, H, fs.w, fs.h, fs.barY), MATCH_SECONDS, "before");
  }
  if (HasFailure()) return;
  // A picture of another size switches the host to that mode.
  ASSERT_TRUE(board->picture(SMALL_W, SMALL_H, other));
  ASSERT_TRUE(testsupport::waitFor([] { return sharp(); }, TUNE_SECONDS)) << board->ctl({"adc", "status"});
  for (view& v : views) {
    SCOPED_TRACE("port +" + std::to_string(v.port));
    // The old frame, with the toolbar moved up to just below the new picture.
    frameSize fs = frameFor(v.scale, W, H);
    if (fs.barY >= 0) fs.barY = frameFor(v.scale, SMALL_W, SMALL_H).barY;
    expectShows(*v.before, fs, reference(v.scale, other, SMALL_W, SMALL_H, fs.w, fs.h, fs.barY), TUNE_SECONDS,
                "connected before the change");
    // Five viewers at most: this one's place goes to the new one.
    v.before.reset();
    v.after = connect(v);
    const frameSize nfs = frameFor(v.scale, SMALL_W, SMALL_H);
    expectShows(*v.after, nfs, reference(v.scale, other, SMALL_W, SMALL_H, nfs.w, nfs.h, nfs.barY), MATCH_SECONDS,
                "connected after the change");
    v.after.reset();
  }
}

}  // namespace

}  // namespace scaled_view_e2e_test
