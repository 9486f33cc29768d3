// CVT timings against the reference generator: `cvt` of the xcvt package
// prints the mode line a monitor expects for a size and refresh; ours must
// agree to the pixel, the line and the 250 kHz clock step.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "hw/vmode.h"

namespace {
// Compares xf86CVTMode with an independent answer. referenceCvt runs the cvt command and parses
// its printout into a cvtLine, which the first test checks against the modeLine_t value by value.
// The raw printout travels along, so a failure can show what the tool said. The remaining tests do
// without the tool and cover the default refresh and requests that must be refused.
struct cvtLine {
  bool ok = false;
  int clock = 0;  // kHz
  int h[4] = {}, v[4] = {};
  std::string hPolarity, vPolarity;
  double hsyncKHz = 0, refresh = 0;
  std::string text;
};

// Runs `cvt [-r] W H R` and parses its comment and Modeline.
cvtLine referenceCvt(int width, int height, int refresh, bool reduced) {
  cvtLine c;
  // Standard error is merged into the pipe, so a complaint from the command ends up in text and in
  // the failure message.
  std::string cmd = std::string("cvt ") + (reduced ? "-r " : "") + std::to_string(width) + " " +
                    std::to_string(height) + " " + std::to_string(refresh) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return c;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) c.text += buf;
  // A failing command returns with ok still false but text filled, so callers must check ok before
  // using the numbers.
  if (pclose(p) != 0) return c;
  std::istringstream in(c.text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) == 0) {
      // In a comment such as "# 640x480 59.38 Hz", the first space after the "x" leads to the
      // refresh rate. The hsync value starts 7 characters on, past its label.
      size_t hs = line.find("hsync: "), at = line.find(' ', line.find('x'));
      if (hs != std::string::npos) c.hsyncKHz = std::stod(line.substr(hs + 7));
      if (at != std::string::npos) c.refresh = std::stod(line.substr(at + 1));
    } else if (line.rfind("Modeline", 0) == 0) {
      // The mode name is quoted: the inner find gives the opening quote and the outer one the
      // closing quote, after which the numbers begin.
      std::istringstream f(line.substr(line.find('"', line.find('"') + 1) + 1));
      double mhz;
      f >> mhz >> c.h[0] >> c.h[1] >> c.h[2] >> c.h[3] >> c.v[0] >> c.v[1] >> c.v[2] >> c.v[3] >> c.hPolarity >>
          c.vPolarity;
      // Adding 0.5 rounds to the nearest kHz, so 23.75 MHz gives 23750 even if the product lands
      // just below it.
      c.clock = static_cast<int>(mhz * 1000 + 0.5);
      // A failed extraction leaves the stream failed, so this one check covers the clock, the
      // eight timings and both polarities.
      c.ok = !f.fail();
    }
  }
  return c;
}

TEST(xf86CVTMode, AgreesWithTheReferenceGenerator) {
  struct size {
    int width, height, refresh;
    bool reduced;
  };
  // Widths on the 8-pixel grid (the reference tool rewrites 1360 and 1366 wide requests).
  const size cases[] = {
      {640, 480, 60, false},   {640, 480, 75, false},    {640, 480, 85, false},   {720, 400, 70, false},
      {800, 600, 56, false},   {800, 600, 60, false},    {800, 600, 72, false},   {800, 600, 85, false},
      {1024, 768, 60, false},  {1024, 768, 70, false},   {1024, 768, 75, false},  {1024, 768, 85, false},
      {1152, 864, 75, false},  {1280, 720, 60, false},   {1280, 800, 60, false},  {1280, 960, 60, false},
      {1280, 1024, 60, false}, {1280, 1024, 75, false},  {1344, 768, 75, false},  {1400, 1050, 60, false},
      {1440, 900, 60, false},  {1600, 1200, 60, false},  {1680, 1050, 60, false}, {1920, 1080, 50, false},
      {1920, 1080, 60, false}, {1920, 1200, 60, false},  {1920, 1440, 60, false}, {2048, 1536, 60, false},
      {928, 688, 55, false},   {1000, 700, 65, false},   {1280, 800, 60, true},   {1440, 900, 60, true},
      {1680, 1050, 60, true},  {1920, 1080, 60, true},   {1920, 1200, 60, true},  {2560, 1600, 60, true},
  };
  for (const size& s : cases) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + "@" + std::to_string(s.refresh) +
                 (s.reduced ? " reduced" : ""));
    cvtLine ref = referenceCvt(s.width, s.height, s.refresh, s.reduced);
    ASSERT_TRUE(ref.ok) << "cvt (Debian package xcvt) must be installed and answer; it said:\n" << ref.text;
    modeLine_t m;
    ASSERT_EQ(xf86CVTMode(&m, s.width, s.height, s.refresh, s.reduced), 0);
    EXPECT_EQ(m.clock, ref.clock) << ref.text;
    EXPECT_EQ(m.hdisplay, ref.h[0]);
    EXPECT_EQ(m.hsyncstart, ref.h[1]);
    EXPECT_EQ(m.hsyncend, ref.h[2]);
    EXPECT_EQ(m.htotal, ref.h[3]);
    EXPECT_EQ(m.vdisplay, ref.v[0]);
    EXPECT_EQ(m.vsyncstart, ref.v[1]);
    EXPECT_EQ(m.vsyncend, ref.v[2]);
    EXPECT_EQ(m.vtotal, ref.v[3]);
    EXPECT_EQ((m.flags & MODELINE_PHSYNC) ? "+hsync" : "-hsync", ref.hPolarity);
    EXPECT_EQ((m.flags & MODELINE_PVSYNC) ? "+vsync" : "-vsync", ref.vPolarity);
    // The tool prints two decimals, so its rounding alone can differ by 0.005; the tolerance sits
    // just above that.
    EXPECT_NEAR(m.hsync, ref.hsyncKHz, 0.006);
    EXPECT_NEAR(m.vrefresh, ref.refresh, 0.006);
  }
}

TEST(xf86CVTMode, RefreshZeroMeansSixty) {
  modeLine_t zero, sixty;
  ASSERT_EQ(xf86CVTMode(&zero, 1024, 768, 0, 0), 0);
  ASSERT_EQ(xf86CVTMode(&sixty, 1024, 768, 60, 0), 0);
  EXPECT_EQ(zero.clock, sixty.clock);
  EXPECT_EQ(zero.vtotal, sixty.vtotal);
}

TEST(xf86CVTMode, RequestsWithoutATimingAreRefused) {
  struct bad {
    const char* what;
    int width, height, refresh, reduced;
  };
  // At 2000 Hz a frame lasts 500 µs, less than the 550 µs CVT reserves for vertical sync and back
  // porch. At 2200 Hz it lasts about 455 µs, below the 460 µs minimum blanking of reduced timing.
  // Width 7 is under the 8-pixel cell, and the product of the huge sizes does not fit 32 bits.
  const bad cases[] = {
      {"no width", 0, 768, 60, 0},          {"width below one cell", 7, 768, 60, 0},
      {"no height", 1024, 0, 60, 0},        {"negative refresh", 1024, 768, -1, 0},
      {"no line time left", 1024, 768, 2000, 0}, {"no line time left, reduced", 1024, 768, 2200, 1},
      {"absurd size", 1 << 30, 1 << 30, 60, 0},
  };
  for (const bad& c : cases) {
    modeLine_t m{};
    // A recognisable value, so that a clock written before the refusal would be noticed.
    m.clock = 12345;
    EXPECT_EQ(xf86CVTMode(&m, c.width, c.height, c.refresh, c.reduced), -1) << c.what;
    EXPECT_EQ(m.clock, 12345) << c.what << ": the output is left alone";
  }
}
}  // namespace
