// Video-mode recognition from sync measurements: every standard mode from its
// own measurements (the big ones included), measurements a little off, the VGA
// text mode, CVT guesses for modes the table lacks, and garbage that must give
// "no match" without touching the caller's mode; the settings key and text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hw/vmode.h"

namespace {
// What the FPGA measures of a mode: the line period in 10 ns units, rounded.
int linePeriod(int htotal, int clockKHz) { return (htotal * 100000 + clockKHz / 2) / clockKHz; }

struct intuitResult {
  int rc;
  vmode_t mode;
  std::string out;  // what it printed
};

intuitResult intuit(int period, int hsNeg, int lines, int vsNeg, int vsyncWidth, vmode_t start = {}) {
  intuitResult r{0, start, ""};
  ::testing::internal::CaptureStdout();
  r.rc = vmodeIntuit(&r.mode, period, hsNeg, lines, vsNeg, vsyncWidth);
  fflush(stdout);
  r.out = ::testing::internal::GetCapturedStdout();
  return r;
}

const xModeRow_t* row(const char* name, int clock) {
  for (size_t i = 0; i < xModesCount; i++)
    if (!strcmp(xModes[i].name, name) && xModes[i].clock == clock) return &xModes[i];
  return nullptr;
}

TEST(vmodeIntuit, EveryStandardModeIsRecognisedFromItsOwnMeasurements) {
  // Some rows cannot be told apart from an earlier row by what the FPGA
  // measures (same line period and line count): the earlier row wins.
  struct shadow {
    const char* name;
    int clock;
    const char* winnerName;
    int winnerClock;
  };
  const shadow shadows[] = {
      {"640x400", 31500, "640x350", 31500},      // identical timing, 350 vs 400 lines of picture
      {"1920x1440", 297000, "1856x1392", 288000},  // both 1500 lines at 112.5 kHz
      {"1680x1050", 141090, "1400x1050", 118420},  // both 1086 lines at 63.0 kHz
      {"1366x768", 85500, "1368x768", 85478},
      {"1366x768", 85900, "1368x768", 85478},
  };
  for (size_t i = 0; i < xModesCount; i++) {
    const xModeRow_t& r = xModes[i];
    SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(r.clock) + " kHz");
    auto got = intuit(linePeriod(r.htotal, r.clock), 0, r.vtotal, 0, 4);
    double refresh = r.clock * 1000.0 / (r.htotal * r.vtotal);
    if (refresh < 50) {  // the 24 Hz film mode is below what the unit accepts
      EXPECT_EQ(got.rc, VMODE_NO_MATCH);
      continue;
    }
    ASSERT_EQ(got.rc, 0) << got.out;
    const xModeRow_t* expect = &r;
    for (const shadow& s : shadows)
      if (!strcmp(s.name, r.name) && s.clock == r.clock) expect = row(s.winnerName, s.winnerClock);
    ASSERT_NE(expect, nullptr);
    EXPECT_EQ(got.mode.clock, expect->clock);
    EXPECT_EQ(got.mode.width, expect->hdisplay);
    EXPECT_EQ(got.mode.height, expect->vdisplay);
    EXPECT_EQ(got.mode.htotal, expect->htotal);
    EXPECT_EQ(got.mode.vtotal, r.vtotal) << "vtotal is the measured line count";
    EXPECT_EQ(got.mode.refresh, static_cast<int>(refresh + 0.5));
    EXPECT_EQ(got.mode.speedMode, vmodeSpeedBand(expect->clock));
    EXPECT_EQ(got.mode.xOffset, expect->htotal - expect->hsyncstart - VMODE_BAND_DELAY[got.mode.speedMode]);
    EXPECT_EQ(got.mode.yOffset, expect->vtotal - expect->vsyncend);
    EXPECT_EQ(got.mode.flags, 0u);
  }
}

TEST(vmodeIntuit, BigModesThatOverflowThirtyTwoBitsAreRecognised) {
  // htotal x lines x rate exceeds 2^31 for these.
  const std::pair<const char*, int> big[] = {{"1600x1200", 229500}, {"1792x1344", 261000}, {"1856x1392", 218300},
                                             {"1856x1392", 288000}, {"1920x1440", 234000}};
  for (auto [name, clock] : big) {
    SCOPED_TRACE(name + std::string(" ") + std::to_string(clock));
    const xModeRow_t* r = row(name, clock);
    ASSERT_NE(r, nullptr);
    auto got = intuit(linePeriod(r->htotal, r->clock), 0, r->vtotal, 0, 4);
    ASSERT_EQ(got.rc, 0);
    EXPECT_EQ(got.mode.clock, clock);
    EXPECT_EQ(got.mode.speedMode, 3);
    EXPECT_EQ(got.mode.flags & VMODE_CVT_GUESS, 0u) << "found in the table, not guessed";
  }
}

TEST(vmodeIntuit, MeasurementsALittleOffStillFindTheMode) {
  // 1024x768 at 60 Hz: 806 lines, 1344 pixels at 65 MHz.
  const int period = linePeriod(1344, 65000);
  struct nearMiss {
    int period, lines;
  };
  const nearMiss cases[] = {{period, 806},     {period - 1, 806}, {period + 3, 806},
                            {period, 804},     {period, 808},     {period + 2, 810}};
  for (const nearMiss& c : cases) {
    SCOPED_TRACE("period " + std::to_string(c.period) + " lines " + std::to_string(c.lines));
    auto got = intuit(c.period, 1, c.lines, 1, 6);
    ASSERT_EQ(got.rc, 0) << got.out;
    EXPECT_EQ(got.mode.clock, 65000);
    EXPECT_EQ(got.mode.width, 1024);
    EXPECT_EQ(got.mode.height, 768);
    EXPECT_EQ(got.mode.speedMode, 1);
    EXPECT_EQ(got.mode.xOffset, 1344 - 1048 - 2);
    EXPECT_EQ(got.mode.yOffset, 806 - 777);
    EXPECT_EQ(got.mode.vtotal, c.lines);
    EXPECT_EQ(got.mode.flags, 0u) << "a table mode clears the polarity flags";
  }
}

TEST(vmodeIntuit, TextModeIsRecognisedByItsLineCount) {
  for (int period : {3178, 2800, 2300, 3900}) {  // 70 Hz, and others within 50..120 Hz
    for (int pol : {0, 1}) {
      SCOPED_TRACE("period " + std::to_string(period) + " negative syncs " + std::to_string(pol));
      auto got = intuit(period, pol, 449, pol, 2);
      ASSERT_EQ(got.rc, 0);
      const vmode_t expect{28287, 900, 449, 70, 720, 400, 159, 36, 0, pol ? VMODE_HSYNC_NEG | VMODE_VSYNC_NEG : 0u};
      EXPECT_EQ(memcmp(&got.mode, &expect, sizeof expect), 0) << vmodeToString(&got.mode) << " flags " << got.mode.flags;
    }
  }
}

// A CVT 1360x768 signal at 75 Hz is in no table row.
struct cvtSignal {
  int period, lines;
};
cvtSignal cvt1360at75() {
  modeLine_t host;
  EXPECT_EQ(xf86CVTMode(&host, 1360, 768, 75, 0), 0);
  return {linePeriod(host.htotal, host.clock), host.vtotal};
}

TEST(vmodeIntuit, UnknownWideModeIsGuessedThroughCvt) {
  cvtSignal s = cvt1360at75();
  // Different polarities: the vsync width 5 says 16:9; 16 x 768 / 9 rounds
  // up to 1368, whose nearest listed width is 1344 (the first of two 24 away).
  auto wide = intuit(s.period, 1, s.lines, 0, 5);
  ASSERT_EQ(wide.rc, 0) << wide.out;
  EXPECT_EQ(wide.mode.width, 1344);
  EXPECT_EQ(wide.mode.height, 768);
  EXPECT_EQ(wide.mode.flags, VMODE_CVT_GUESS);
  EXPECT_NE(wide.out.find("CVT: aspect code is 5\n"), std::string::npos) << wide.out;
  EXPECT_NE(wide.out.find("CVT: guess active H is 1344\n"), std::string::npos) << wide.out;
  EXPECT_NE(wide.out.find("CVT: good guess.\n"), std::string::npos) << wide.out;
  EXPECT_NE(wide.out.find("BAD: bad htime\n"), std::string::npos) << "800 lines were tried first\n" << wide.out;
  modeLine_t expect;
  ASSERT_EQ(xf86CVTMode(&expect, 1344, 768, 75, 0), 0);
  EXPECT_EQ(wide.mode.clock, expect.clock);
  EXPECT_EQ(wide.mode.htotal, expect.htotal);
  EXPECT_EQ(wide.mode.speedMode, 2) << "a " << expect.clock << " kHz clock";
  EXPECT_EQ(wide.mode.xOffset, expect.htotal - expect.hsyncstart - 8);
  EXPECT_EQ(wide.mode.yOffset, expect.vtotal - expect.vsyncend);

  // Equal polarities: aspect 3, so the width is 4:3.
  auto plain = intuit(s.period, 1, s.lines, 1, 5);
  ASSERT_EQ(plain.rc, 0) << plain.out;
  EXPECT_EQ(plain.mode.width, 1024);
  EXPECT_EQ(plain.mode.height, 768);
  EXPECT_NE(plain.out.find("CVT: aspect code is 3\n"), std::string::npos) << plain.out;
}

TEST(vmodeIntuit, ReducedBlankingAndRoundedRateInTheGuess) {
  // A reduced-blanking 1440x900 signal at 61 Hz (+hsync -vsync, vsync 6 for
  // 16:10): guessed at 60 Hz, whose line time is within half a microsecond.
  modeLine_t host;
  ASSERT_EQ(xf86CVTMode(&host, 1440, 900, 61, 1), 0);
  auto got = intuit(linePeriod(host.htotal, host.clock), 0, host.vtotal, 1, 6);
  ASSERT_EQ(got.rc, 0) << got.out;
  EXPECT_NE(got.out.find("CVT: reduced blanking\n"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("CVT: rounded frame rate to 60\n"), std::string::npos) << got.out;
  EXPECT_EQ(got.mode.width, 1440);
  EXPECT_EQ(got.mode.height, 900);
  EXPECT_EQ(got.mode.flags, VMODE_CVT_GUESS);
}

TEST(vmodeIntuit, NoGoodGuessPuntsToAModeFromTheVisibleLines) {
  // 700 lines at 59 Hz with a line period no CVT guess agrees with.
  auto got = intuit(2420, 0, 700, 0, 3);
  ASSERT_EQ(got.rc, 0) << got.out;
  EXPECT_EQ(got.mode.flags, VMODE_CVT_GUESS | VMODE_CVT_PUNT);
  EXPECT_NE(got.out.find("CVT: Punt video mode\n"), std::string::npos);
  // (697 - 12 + 7) rounded down to 8 lines, 4:3 snapped to the width list.
  EXPECT_EQ(got.mode.height, 688);
  EXPECT_EQ(got.mode.width, 928);
  modeLine_t expect;  // at the rate rounded down to 55 Hz, normal blanking
  ASSERT_EQ(xf86CVTMode(&expect, 928, 688, 55, 0), 0);
  EXPECT_EQ(got.mode.clock, expect.clock);
  EXPECT_EQ(got.mode.htotal, expect.htotal);
  EXPECT_EQ(got.mode.refresh, 59);
}

TEST(vmodeIntuit, GarbageGivesNoMatchAndLeavesTheModeAlone) {
  const vmode_t previous{65000, 1344, 806, 60, 1024, 768, 294, 29, 1, 0};
  struct garbage {
    const char* what;
    int period, lines, vsyncWidth;
  };
  const garbage cases[] = {
      {"no line period", 0, 806, 6},
      {"no lines", 2068, 0, 6},
      {"both zero", 0, 0, 0},
      {"frame shorter than 10 us", 1, 300, 3},
      {"frame of 999 x 10 ns", 3, 333, 3},
      {"47 Hz", linePeriod(1344, 65000) * 60 / 47, 806, 6},
      {"121 Hz", 850, 806, 6},
      {"299 lines", 5000, 299, 3},
      {"negative period", -2068, 806, 6},
      {"vsync longer than the frame", 2000, 800, 32767},
  };
  for (const garbage& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = intuit(c.period, 0, c.lines, 0, c.vsyncWidth, previous);
    EXPECT_EQ(got.rc, VMODE_NO_MATCH) << got.out;
    EXPECT_EQ(memcmp(&got.mode, &previous, sizeof previous), 0) << "the previous mode must survive";
    EXPECT_NE(got.out.find("VMODE: No match for lines=" + std::to_string(c.lines) + "\n"), std::string::npos)
        << got.out;
  }
}

TEST(vmodeIntuit, ReportsWhatItFound) {
  auto got = intuit(linePeriod(1344, 65000), 0, 806, 0, 6);
  ASSERT_EQ(got.rc, 0);
  EXPECT_EQ(got.out,
            "VMODE: Observed lines=806 width=2068\n"
            "VMODE: Observed frame rate=60.024Hz\n"
            "VMODE: Video detected: 1024x768 @ 60Hz rate=65.000Mhz pixels=1344 lines=806\n"
            "VMODE:   offset=(294,29) negSync h=0 v=0  speedMode=1\n");
}

TEST(vmodeHash, KeyPacksWidthHeightAndRefresh) {
  struct hashCase {
    int width, height, refresh;
    uint32_t key;
  };
  const hashCase cases[] = {
      {1024, 768, 60, 0x80603C}, {720, 400, 70, 0x5A3246}, {1366, 768, 60, 0xAA603C},  // 1366 / 8 = 170
      {1920, 1080, 60, 0xF0873C}, {1600, 1200, 85, 0xC89655}, {0, 0, 0, 0},
  };
  for (const hashCase& c : cases) {
    vmode_t m{};
    m.width = c.width;
    m.height = c.height;
    m.refresh = c.refresh;
    EXPECT_EQ(vmodeHash(&m), c.key) << c.width << "x" << c.height << "@" << c.refresh;
  }
}

TEST(vmodeToString, ShowsSizeAndRefreshInOneReusedBuffer) {
  vmode_t a{};
  a.width = 1280, a.height = 1024, a.refresh = 75;
  vmode_t b{};
  b.width = 720, b.height = 400, b.refresh = 70;
  const char* first = vmodeToString(&a);
  EXPECT_STREQ(first, "1280x1024 @ 75Hz");
  const char* second = vmodeToString(&b);
  EXPECT_STREQ(second, "720x400 @ 70Hz");
  EXPECT_EQ(first, second) << "the next call overwrites the text";
}
}  // namespace
