// What a real viewer sees: a libvncclient viewer connects to rfbs on the
// simulated board, and for a table of pixel formats and encoding lists its
// decoded frame must equal the host picture converted by the reference
// conversion, after the first full update and after a text-like change, a
// moving window, a full-screen change and a mode change with NewFBSize.
#include <rfb/rfbclient.h>

#include <chrono>


#include "update_e2e_util.h"
#include "update_viewer.h"

namespace update_conformance_test {

namespace {

using updtest::format_t;
using updtest::picture_t;

constexpr int W = 800, H = 600;        // the first mode
constexpr int BIG_W = 1280, BIG_H = 1024;  // a mode larger in both directions
constexpr double MATCH_SECONDS = 20;   // liveness bound, not a timing check

uint32_t background(int x, int y) {
  return static_cast<uint32_t>((x * 5) & 0xFF) << 16 | static_cast<uint32_t>((y * 3) & 0xFF) << 8 |
         static_cast<uint32_t>((x ^ y) & 0xFF);
}
// Black "text" on white in a band, as a terminal line.
uint32_t withText(int x, int y) {
  if (y >= 200 && y < 232 && x >= 64 && x < 500) return ((x / 3 + y / 4) % 5 == 0 || (x * y) % 7 == 0) ? 0x000000 : 0xFFFFFF;
  return background(x, y);
}
// A window with a title bar and a framed body at (x0, y0).
picture_t windowAt(int x0, int y0) {
  return [=](int x, int y) -> uint32_t {
    if (x < x0 || y < y0 || x >= x0 + 240 || y >= y0 + 160) return withText(x, y);
    if (y < y0 + 20) return 0x2040C0;
    if (x == x0 || y == y0 + 159 || x == x0 + 239) return 0x101010;
    return 0xE0E0E0 ^ static_cast<uint32_t>(((x - x0) & 8) << 2);
  };
}
uint32_t otherScreen(int x, int y) {
  return static_cast<uint32_t>((y * 7) & 0xFF) << 16 | static_cast<uint32_t>((x + y) & 0xFF) << 8 |
         static_cast<uint32_t>((x * 11) & 0xFF);
}

updtest::Board* board = nullptr;

// A libvncclient viewer in a thread.
using updtest::Viewer;

// The host picture expected in every pixel.
Viewer::expected_t everywhere(const picture_t& pic) {
  return [pic](int x, int y) { return std::optional<uint32_t>(pic(x, y)); };
}

struct Case {
  const char* name;
  format_t format;
  const char* encodings;
  bool changes;     // text, window, full screen
  bool modeChange;  // and then a larger mode (NewFBSize)
};

constexpr format_t BGR233{8, 8, false, 7, 7, 3, 0, 3, 6};
constexpr format_t RGB332_ODD{8, 8, false, 7, 7, 3, 5, 2, 0};
constexpr format_t CAPTURE565_LE{16, 16, false, 31, 63, 31, 0, 5, 11};
constexpr format_t CAPTURE565_BE{16, 16, true, 31, 63, 31, 0, 5, 11};
constexpr format_t RGB565_LE{16, 16, false, 31, 63, 31, 11, 5, 0};
constexpr format_t RGB555_ODD_BE{16, 15, true, 31, 31, 31, 1, 11, 6};
constexpr format_t RGB888_LE{32, 24, false, 255, 255, 255, 16, 8, 0};
constexpr format_t BGR888_BE{32, 24, true, 255, 255, 255, 0, 8, 16};
constexpr format_t ODD32{32, 24, false, 127, 255, 63, 3, 13, 23};

const Case CASES[] = {
    {"bgr233_typical", BGR233, "hextile zlib copyrect raw", true, true},
    {"rgb332_odd_shifts", RGB332_ODD, "hextile zlib raw", true, false},
    {"capture565_le", CAPTURE565_LE, "hextile zlib raw", true, false},
    {"capture565_be", CAPTURE565_BE, "hextile raw", true, true},
    {"rgb565_le", RGB565_LE, "zlib hextile raw", true, false},
    {"rgb555_odd_be", RGB555_ODD_BE, "hextile zlib raw", true, false},
    {"rgb888_le", RGB888_LE, "hextile zlib copyrect raw", true, true},
    {"bgr888_be", BGR888_BE, "zlib raw", true, false},
    {"odd32", ODD32, "hextile", true, false},
    {"bgr233_raw_only", BGR233, "raw", false, false},
    {"bgr233_zlib_only", BGR233, "zlib", false, false},
    {"rgb888_raw_only", RGB888_LE, "raw", false, false},
    {"rgb888_zlib_only", RGB888_LE, "zlib", false, false},
    {"rgb565_hextile_only", RGB565_LE, "hextile", false, false},
};

class UpdateConformance : public ::testing::TestWithParam<Case> {
 public:
  static void SetUpTestSuite() {
    board = new updtest::Board;
    board->start();
  }
  static void TearDownTestSuite() {
    board->stop();
    delete board;
    board = nullptr;
  }

 protected:
  void SetUp() override {
    MACHINE_CANNOT_IF(board->machineLacks);
    ASSERT_EQ(board->startError, "");
    ASSERT_TRUE(board->ok({"mode", "800x600@60"}));
    ASSERT_TRUE(board->picture(W, H, background));
  }
  // Waits (bounded) until the viewer shows the picture; reports why not.
  // The first time, the viewer clicks the welcome window away (again every
  // two seconds while the picture does not show: a click that came before
  // the window, or that a busy unit's wait window took, closes nothing).
  void expectShows(Viewer& v, int w, int h, const picture_t& pic, const char* step, bool welcomed = true) {
    std::string why;
    auto lastClick = std::chrono::steady_clock::now() - std::chrono::seconds(2);
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
          if (v.shows(GetParam().format, w, h, everywhere(pic), false, &why)) return true;
          if (!welcomed && v.width() > 0 && std::chrono::steady_clock::now() - lastClick >= std::chrono::seconds(2)) {
            v.clickWelcomeAway();
            lastClick = std::chrono::steady_clock::now();
          }
          return false;
        },
        MATCH_SECONDS))
        << step << ": " << why;
    if (HasFailure()) {
      const std::string tail = board->serverOutput();
      ADD_FAILURE() << "rfbs said:\n" << tail.substr(tail.size() > 3000 ? tail.size() - 3000 : 0);
    }
  }
};

TEST_P(UpdateConformance, ViewerFrameEqualsTheHostPicture) {
  const Case& c = GetParam();
  int fd = -1;
  // rfbs comes up in its namespace after boardsim; connect once it listens.
  ASSERT_TRUE(testsupport::waitFor([&] { return (fd = board->connectViewerPort()) >= 0; }, 30)) << "rfbs does not listen";
  Viewer v;
  ASSERT_TRUE(v.start(fd, c.format, {.encodings = c.encodings, .newFBSize = true})) << "handshake with rfbs";
  // The cases share one unit: the next case's viewer must find nobody in
  // control (a viewer without control that clicks is shown a notice instead
  // of the picture), so this one leaves and its session ends before the next.
  struct leaveAtEnd {
    Viewer& v;
    ~leaveAtEnd() { v.leave(); }
  } leaving{v};
  expectShows(v, W, H, background, "first full update", false);
  if (!c.changes || HasFailure()) return;
  ASSERT_TRUE(board->picture(W, H, withText));
  expectShows(v, W, H, withText, "text-like change");
  for (int step = 0; step < 3 && !HasFailure(); step++) {
    const picture_t win = windowAt(100 + step * 37, 150 + step * 21);
    ASSERT_TRUE(board->picture(W, H, win));
    expectShows(v, W, H, win, "moving window");
  }
  ASSERT_TRUE(board->picture(W, H, otherScreen));
  expectShows(v, W, H, otherScreen, "full-screen change");
  if (!c.modeChange || HasFailure()) return;
  // A picture of 1280x1024 switches the host to that mode (1280x1024@60) and
  // shows from its first frame: the unit's automatic phase search then
  // measures the picture it will show, not one replaced halfway through.
  ASSERT_TRUE(board->picture(BIG_W, BIG_H, background));
  ASSERT_TRUE(testsupport::waitFor([&] { return v.width() == BIG_W; }, MATCH_SECONDS)) << "NewFBSize for the larger mode";
  // The unit tunes the new mode by itself: the picture shows exactly once
  // the phase search and centring are done.
  std::string why;
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return v.shows(GetParam().format, BIG_W, BIG_H, everywhere(background), false, &why); }, MATCH_SECONDS))
      << "mode change (NewFBSize): " << why;
}

INSTANTIATE_TEST_SUITE_P(Formats, UpdateConformance, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace

}  // namespace update_conformance_test
