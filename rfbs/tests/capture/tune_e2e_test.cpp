// The unit tunes itself on the simulated board: from the ADC's power-on
// registers rfbs finds the phase at which this unit's host is sharp and
// moves the capture window onto a displaced picture, in modes of three speed
// bands (two whose height and one whose width is not a multiple of 16), and
// a mode it has seen before comes back tuned from its memory.
#include <cstdio>
#include <sstream>
#include <string>

#include "core_testenv.h"
#include "testsupport/e2e.h"

namespace tune_e2e_test {

namespace {
constexpr double TUNE_SECONDS = 40;  // auto-phase, then centring steps once a second

struct tuneCase {
  const char* mode;
  int shiftX, shiftY;     // where the host's picture sits against the mode's nominal position
  int nominalX, nominalY; // the mode's window start: htotal - hsyncstart - band delay, vtotal - vsyncend
};
const tuneCase CASES[] = {
    {"1024x768@60", 6, 4, 1344 - 1048 - 2, 806 - 777},
    {"800x600@60", -5, -3, 1056 - 840 - 2, 628 - 605},   // 600 lines: the last tile row is padded
    {"1280x1024@60", 9, -5, 1688 - 1328 - 8, 1066 - 1028},
    // 1400 columns and 1050 lines: the last tile column and row are padded,
    // and the picture sits too far left and too high, its blank edges next to
    // the padding.
    {"1400x1050@60", -7, -4, 1880 - 1488 - 8, 1082 - 1064},
};

struct adcView {
  int phase = -1, best = -1;
};

class SelfTuning : public ::testing::Test {
 protected:
  testsupport::Board board{"rfbs-tune"};
  std::string previousRoot;
  bool rootSet = false;

  void SetUp() override {
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    board.addServerFiles();
    ASSERT_EQ(board.start(30), "");
    previousRoot = unitRoot();
    unitRootSet(board.root());
    rootSet = true;
    ASSERT_NE(regwinOpen(0), nullptr);
  }
  void TearDown() override {
    board.stopServer();
    regwinClose();
    board.stop();
    if (rootSet) unitRootSet(previousRoot);
  }

  adcView adc() const {
    adcView v;
    std::istringstream in(board.ctl({"adc", "status"}));
    for (std::string line; std::getline(in, line);)
      if (sscanf(line.c_str(), "sampling phase %d best %d", &v.phase, &v.best) == 2) break;
    return v;
  }
  static int phaseDistance(const adcView& v) {
    const int d = (v.phase - v.best + 32) % 32;
    return std::min(d, 32 - d);
  }
  static std::pair<int, int> window() {
    const uint32_t w = regRead32(VEXA_VIDEO0 + VIDEO_WINSTART);
    return {static_cast<int>(w & 0xFFFF), static_cast<int>(w >> 16)};
  }
  bool tuned(const tuneCase& c) const {
    return phaseDistance(adc()) <= 1 && window() == std::make_pair(c.nominalX + c.shiftX, c.nominalY + c.shiftY);
  }
  std::string describe(const tuneCase& c) const {
    const adcView v = adc();
    const auto [x, y] = window();
    return std::string(c.mode) + ": phase " + std::to_string(v.phase) + " (sharp at " + std::to_string(v.best) +
           "), window " + std::to_string(x) + "," + std::to_string(y) + " (picture at " +
           std::to_string(c.nominalX + c.shiftX) + "," + std::to_string(c.nominalY + c.shiftY) + ")";
  }
};

TEST_F(SelfTuning, FindsThePhaseAndCentresThePictureInEveryMode) {
  ASSERT_TRUE(board.ok({"adc", "shift", std::to_string(CASES[0].shiftX), std::to_string(CASES[0].shiftY)}));
  ASSERT_EQ(board.startServer(), "");
  for (const tuneCase& c : CASES) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(board.ok({"adc", "shift", std::to_string(c.shiftX), std::to_string(c.shiftY)}));
    ASSERT_TRUE(board.ok({"mode", c.mode}));
    EXPECT_TRUE(testsupport::waitFor([&] { return tuned(c); }, TUNE_SECONDS)) << describe(c);
  }
  // Back to the first mode: its phase comes from the memory.
  const tuneCase& first = CASES[0];
  ASSERT_TRUE(board.ok({"adc", "shift", std::to_string(first.shiftX), std::to_string(first.shiftY)}));
  ASSERT_TRUE(board.ok({"mode", first.mode}));
  EXPECT_TRUE(testsupport::waitFor([&] { return tuned(first); }, TUNE_SECONDS)) << describe(first);
}

}  // namespace

}  // namespace tune_e2e_test
