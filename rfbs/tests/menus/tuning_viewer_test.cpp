// The tuning windows against a real rfbs on the simulated board, driven by a
// libvncclient viewer with the windows' own keys: "Auto Offset & Gain" on
// the calibration chart brings perturbed gains and offsets on the ADC chip
// to the chart's levels; "Show diffs" then fills this viewer's frame with
// the difference colour, and "Regrab screen" brings the whole picture back
// (the capture restarts and every tile is sent again).
// Needs root (or user namespaces), /dev/fuse and the built boardsim.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "enc_testutil.h"
#include "testsupport/e2e.h"
#include "testsupport/viewer.h"

namespace tuning_viewer_test {

namespace {
constexpr double START_SECONDS = 30;
constexpr double CALIBRATION_SECONDS = 90;  // up to 51 rounds a channel, a fresh frame each
constexpr double PHASE_SEARCH_SECONDS = 90;  // a frame per phase step; frames come slowly on a loaded machine
constexpr const char* LAN_IP = "10.77.3.1";
constexpr int LAN_PORT = 5800;
constexpr const char* PASSWORD = "tunepw1";
constexpr const char* PERTURBED = "75,50,58,90";  // red, green, blue offset, gain
constexpr uint32_t F7 = 0xFFC4;
constexpr uint8_t DIFFS_FILL = 0xA4;  // BGR233

class TuningViewer : public ::testing::Test {
 protected:
  std::unique_ptr<testsupport::Board> board;
  std::unique_ptr<testsupport::Viewer> viewer;

  void SetUp() override {
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    board = std::make_unique<testsupport::Board>("rfbs-tuning-viewer");
    board->addServerFiles();
    board->write("/etc/default-config.cfg",
                 std::string("passwd=") + PASSWORD + "\nvncPort=" + std::to_string(LAN_PORT) + "\n");
    ASSERT_EQ(board->start(START_SECONDS), "");
    std::string out;
    ASSERT_EQ(testsupport::run({testsupport::binDir() + "/boardctl", "--root", board->root(), "config", "adcOffsets",
                                PERTURBED}, &out), 0) << out;
    ASSERT_TRUE(board->ok({"mode", "1024x768@60"}));
    ASSERT_TRUE(board->ok({"picture", "colour-cal"}));
    ASSERT_EQ(board->startServer(LAN_IP), "");
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          viewer = std::make_unique<testsupport::Viewer>();
          if (viewer->start(board->connectInServerNet(LAN_IP, LAN_PORT), {.password = PASSWORD})) return true;
          viewer.reset();
          return false;
        },
        START_SECONDS));
  }
  void TearDown() override {
    if (HasFailure() && board) std::cerr << "rfbs output:\n" << board->serverOutput() << "\n";
    viewer.reset();
    board.reset();
  }

  // The chip's "sampling" line: phase, the phase where this host is sharp,
  // and the gains and offsets the chip applies (256 and 0 sample exactly).
  struct sampling_t {
    int phase = -1, best = -2, gain[3] = {}, offset[3] = {};
  };
  sampling_t sampling() const {
    sampling_t s;
    std::istringstream in(board->ctl({"adc", "status"}));
    for (std::string line; std::getline(in, line);)
      if (sscanf(line.c_str(), "sampling phase %d best %d pll %*d gain %d %d %d offset %d %d %d", &s.phase, &s.best,
                 &s.gain[0], &s.gain[1], &s.gain[2], &s.offset[0], &s.offset[1], &s.offset[2]) == 8)
        break;
    return s;
  }
  // Within the calibration loop's tolerances (see the factory calibration test).
  static bool calibrated(const sampling_t& s) {
    for (int c = 0; c < 3; c++)
      if (std::abs(s.gain[c] - 256) > 256 * 3 / 100 || std::abs(s.offset[c]) > 2) return false;
    return true;
  }
  static std::string describe(const sampling_t& s) {
    char text[128];
    snprintf(text, sizeof text, "phase %d (sharp at %d) gain %d %d %d offset %d %d %d", s.phase, s.best, s.gain[0],
             s.gain[1], s.gain[2], s.offset[0], s.offset[1], s.offset[2]);
    return text;
  }

  // The share of a block of the frame (outside any window) that shows the
  // difference fill, in the viewer's format.
  double diffsShare(int x, int y, int w, int h) {
    const rfbPixelFormat f = viewer->format();
    const wireFormat_t wire{f.bitsPerPixel, f.depth, f.bigEndian != 0, f.redMax, f.greenMax, f.blueMax,
                            f.redShift, f.greenShift, f.blueShift};
    int r, g, b;
    referenceRgb(&DIFFS_FILL, false, r, g, b);
    uint8_t want[4] = {};
    referencePixel(wire, r, g, b, want);
    if (f.bitsPerPixel != 32) return -1;
    uint32_t fill;
    memcpy(&fill, want, sizeof fill);
    int same = 0;
    for (uint32_t px : viewer->block(x, y, w, h)) same += px == fill;
    return static_cast<double>(same) / (w * h);
  }
};

TEST_F(TuningViewer, AutoOffsetAndGainCalibratesTheChipAndTheDiffViewsReachThisViewer) {
  // The unit finds the phase first; its progress window would take the keys.
  ASSERT_TRUE(testsupport::waitFor([&] { return sampling().phase == sampling().best; }, PHASE_SEARCH_SECONDS))
      << describe(sampling());
  ASSERT_FALSE(calibrated(sampling())) << "the perturbed settings were not applied: " << describe(sampling());

  // Keys reach a window while the pointer is inside it: the menus are centred.
  viewer->tap(F7);
  viewer->tap(F7);
  viewer->pointer(viewer->width() / 2, viewer->height() / 2, 0);
  viewer->tap('t');  // main menu: Video Tuning
  viewer->tap('a');  // Video Tuning: Advanced
  viewer->tap('a');  // Advanced Video Tuning: Auto Offset & Gain
  EXPECT_TRUE(testsupport::waitFor([&] { return calibrated(sampling()); }, CALIBRATION_SECONDS))
      << describe(sampling());

  // A block at the left, away from the centred window and from the host's
  // pointer (the calibration parks it at the top left corner).
  auto fill = [&] { return diffsShare(0, 160, 64, 64); };
  // The information window the calibration leaves on top for 3 s may take
  // a key meant for the menu: the key is pressed again until it acts.
  auto pressUntil = [&](uint32_t key, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 10; attempt++) {
      viewer->tap(key);
      if (testsupport::waitFor(done, 2)) return true;
    }
    return false;
  };
  // Show diffs: the frame outside the window takes the fill and keeps it
  // while the host's picture stands still.
  EXPECT_TRUE(pressUntil('d', [&] { return fill() == 1.0; })) << "share of the fill: " << fill();
  // Regrab screen: a fresh frame from the capture, sent to every viewer.
  EXPECT_TRUE(pressUntil('r', [&] { return fill() == 0.0; })) << "share of the fill: " << fill();
  EXPECT_FALSE(viewer->failed());
}

}  // namespace

}  // namespace tuning_viewer_test
