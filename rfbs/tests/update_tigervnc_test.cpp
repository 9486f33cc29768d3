// End to end with a viewer no one here wrote: TigerVNC's viewer on a
// virtual X display connects to rfbs on the simulated board, and a
// screenshot of its window must show the host picture at 1:1, exact to the
// precision of the capture's 5/6/5 sampling.
#include <png.h>

#include <algorithm>
#include <cstdlib>

#include "update_e2e_util.h"

namespace {

constexpr int W = 800, H = 600;
constexpr int DISPLAY = 77;
constexpr int TOLERANCE = 0;  // full colour at 1:1: exact

uint32_t picture(int x, int y) {
  if (x >= 400 && y >= 300) return 0x2040C0;
  if (y >= 100 && y < 132 && x >= 48 && x < 600) return ((x / 3 + y / 4) % 5 == 0) ? 0x000000 : 0xFFFFFF;
  return static_cast<uint32_t>((x * 5) & 0xFF) << 16 | static_cast<uint32_t>((y * 3) & 0xFF) << 8 |
         static_cast<uint32_t>((x ^ y) & 0xFF);
}

struct shot_t {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
};

bool readPng(const std::string& path, shot_t* s) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  img.format = PNG_FORMAT_RGB;
  s->w = static_cast<int>(img.width);
  s->h = static_cast<int>(img.height);
  s->rgb.resize(PNG_IMAGE_SIZE(img));
  return png_image_finish_read(&img, nullptr, s->rgb.data(), 0, nullptr) != 0;
}

// The picture as the viewer must show it: 8-bit channels of the 5/6/5
// sample (reference conversion to a 24-bit format).
std::vector<uint8_t> reference() {
  std::vector<uint8_t> ref(static_cast<size_t>(W) * H * 3);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      const std::vector<uint8_t> px = updtest::referencePixel({32, 24, true, 255, 255, 255, 16, 8, 0}, picture(x, y));
      std::copy(px.begin() + 1, px.end(), ref.begin() + (static_cast<size_t>(y) * W + x) * 3);
    }
  return ref;
}

// Pixels of the picture region (placed at ox, oy in the shot, checking every
// step-th pixel) that differ by more than the tolerance in some channel.
int differing(const shot_t& s, const std::vector<uint8_t>& ref, int ox, int oy, int step, std::string* first) {
  if (ox + W > s.w || oy + H > s.h) return W * H;
  int bad = 0;
  for (int y = 0; y < H; y += step)
    for (int x = 0; x < W; x += step) {
      const uint8_t* want = &ref[(static_cast<size_t>(y) * W + x) * 3];
      const uint8_t* got = &s.rgb[(static_cast<size_t>(y + oy) * s.w + x + ox) * 3];
      for (int c = 0; c < 3; c++)
        if (std::abs(got[c] - want[c]) > TOLERANCE) {
          if (bad++ == 0 && first)
            *first = "at " + std::to_string(x) + "," + std::to_string(y) + " got " + std::to_string(got[0]) + "/" +
                     std::to_string(got[1]) + "/" + std::to_string(got[2]) + " want " + std::to_string(want[0]) +
                     "/" + std::to_string(want[1]) + "/" + std::to_string(want[2]);
          break;
        }
    }
  return bad;
}

class TigerVnc : public ::testing::Test {
 protected:
  updtest::Board board;
  pid_t xvfb = 0, viewer = 0;

  void SetUp() override {
    // The viewer, the X server and the screenshot tool come from tools/packages.txt.
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xtigervncviewer", "/usr/bin/import", "/usr/bin/nsenter"})
      ASSERT_EQ(access(tool, X_OK), 0) << tool << " is not installed (tools/packages.txt)";
    board.start();
    MACHINE_CANNOT_IF(board.machineLacks);
    ASSERT_EQ(board.startError, "");
  }
  void TearDown() override {
    for (pid_t* p : {&viewer, &xvfb})
      if (*p > 0) {
        testsupport::terminate(*p, 10);
      }
    board.stop();
  }
};

TEST_F(TigerVnc, ViewerWindowShowsTheHostPictureAtOneToOne) {
  ASSERT_TRUE(board.picture(W, H, picture));
  int fd = -1;
  ASSERT_TRUE(testsupport::waitFor([&] { return (fd = board.connectViewerPort()) >= 0; }, 30)) << "rfbs does not listen";
  close(fd);
  const std::string display = ":" + std::to_string(DISPLAY);
  int log = open((board.root() + "/xvfb.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  xvfb = testsupport::spawn({"/usr/bin/Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, log);
  close(log);
  ASSERT_TRUE(testsupport::waitFor([&] { return access(("/tmp/.X11-unix/X" + std::to_string(DISPLAY)).c_str(), F_OK) == 0; }, 20));
  // The viewer runs in rfbs's network namespace, where 127.0.0.1:5900 is
  // rfbs; the configuration has no password (security None).
  log = open((board.root() + "/viewer.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  viewer = testsupport::spawn({"/usr/bin/nsenter", "--net=/proc/" + std::to_string(board.serverPid()) + "/ns/net",
                       "/usr/bin/xtigervncviewer", "-display", display, "-FullScreen=0", "-RemoteResize=0",
                       "-AutoSelect=0", "-FullColor=1", "-Shared=1", "127.0.0.1::5900"},
                      log);
  close(log);
  const std::string path = board.root() + "/shot.png";
  std::string why = "no screenshot";
  int bestBad = W * H;
  const std::vector<uint8_t> ref = reference();
  auto matches = [&] {
    std::string out;
    if (testsupport::run({"/usr/bin/import", "-display", display, "-window", "root", path}, &out) != 0) return false;
    shot_t s;
    if (!readPng(path, &s)) return false;
    // Without a window manager the window sits at the origin; allow a
    // small frame around the picture.
    for (int oy = 0; oy <= 32; oy++)
      for (int ox = 0; ox <= 32; ox++) {
        std::string first;
        if (differing(s, ref, ox, oy, 37, nullptr) > 20) continue;
        const int bad = differing(s, ref, ox, oy, 1, &first);
        if (bad < bestBad) {
          bestBad = bad;
          why = std::to_string(bad) + " pixels differ, first " + first + " (window at " + std::to_string(ox) + "," +
                std::to_string(oy) + ")";
        }
        if (bad == 0) return true;
      }
    return false;
  };
  EXPECT_TRUE(testsupport::waitFor(matches, 40)) << why;
}

}  // namespace
