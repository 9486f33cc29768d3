// Standard host video modes (VESA, GTF and CVT timings) and what the FPGA
// measures of them. One row per mode; the checks below keep rows consistent.
#include "video_modes.h"
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
// name, clock kHz, hdisplay, hsyncstart, htotal, vdisplay, vsyncstart, vsyncend, vtotal, +hsync, +vsync
constexpr fpgaVideoMode MODES[] = {
    {"720x400", 28322, 720, 738, 900, 400, 412, 414, 449, false, true},  // VGA text mode
    {"640x350", 31500, 640, 672, 832, 350, 382, 385, 445, true, false},
    {"640x400", 31500, 640, 672, 832, 400, 401, 404, 445, false, true},
    {"720x400", 35500, 720, 756, 936, 400, 401, 404, 446, false, true},
    {"640x480", 25200, 640, 656, 800, 480, 490, 492, 525, false, false},
    {"640x480", 31500, 640, 664, 832, 480, 489, 491, 520, false, false},
    {"640x480", 31500, 640, 656, 840, 480, 481, 484, 500, false, false},
    {"640x480", 36000, 640, 696, 832, 480, 481, 484, 509, false, false},
    {"800x600", 36000, 800, 824, 1024, 600, 601, 603, 625, true, true},
    {"800x600", 40000, 800, 840, 1056, 600, 601, 605, 628, true, true},
    {"800x600", 50000, 800, 856, 1040, 600, 637, 643, 666, true, true},
    {"800x600", 49500, 800, 816, 1056, 600, 601, 604, 625, true, true},
    {"800x600", 56250, 800, 832, 1048, 600, 601, 604, 631, true, true},
    {"1024x768", 65000, 1024, 1048, 1344, 768, 771, 777, 806, false, false},
    {"1024x768", 75000, 1024, 1048, 1328, 768, 771, 777, 806, false, false},
    {"1024x768", 78750, 1024, 1040, 1312, 768, 769, 772, 800, true, true},
    {"1024x768", 94500, 1024, 1072, 1376, 768, 769, 772, 808, true, true},
    {"1152x864", 108000, 1152, 1216, 1600, 864, 865, 868, 900, true, true},
    {"1280x960", 108000, 1280, 1376, 1800, 960, 961, 964, 1000, true, true},
    {"1280x960", 148500, 1280, 1344, 1728, 960, 961, 964, 1011, true, true},
    {"1280x1024", 108000, 1280, 1328, 1688, 1024, 1025, 1028, 1066, true, true},
    {"1280x1024", 135000, 1280, 1296, 1688, 1024, 1025, 1028, 1066, true, true},
    {"1280x1024", 157500, 1280, 1344, 1728, 1024, 1025, 1028, 1072, true, true},
    {"1600x1200", 162000, 1600, 1664, 2160, 1200, 1201, 1204, 1250, true, true},
    {"1600x1200", 175500, 1600, 1664, 2160, 1200, 1201, 1204, 1250, true, true},
    {"1600x1200", 189000, 1600, 1664, 2160, 1200, 1201, 1204, 1250, true, true},
    {"1600x1200", 202500, 1600, 1664, 2160, 1200, 1201, 1204, 1250, true, true},
    {"1600x1200", 229500, 1600, 1664, 2160, 1200, 1201, 1204, 1250, true, true},
    {"1400x1050", 122000, 1400, 1488, 1880, 1050, 1052, 1064, 1082, true, true},
    {"1400x1050", 155800, 1400, 1464, 1912, 1050, 1052, 1064, 1090, true, true},
    {"1680x1050", 147140, 1680, 1784, 2256, 1050, 1051, 1054, 1087, false, true},
    {"1680x1050", 188070, 1680, 1800, 2288, 1050, 1051, 1054, 1096, false, true},
    {"1600x1024", 131690, 1600, 1704, 2144, 1024, 1025, 1028, 1059, false, true},
    {"1440x900", 102810, 1440, 1520, 1904, 900, 901, 904, 931, false, true},
    {"1280x960", 97680, 1280, 1352, 1696, 960, 961, 964, 993, false, true},
    {"1280x800", 80580, 1280, 1344, 1680, 800, 801, 804, 827, false, true},
    {"1280x800", 107210, 1280, 1360, 1712, 800, 801, 804, 835, false, true},
    {"1360x768", 85500, 1360, 1440, 1792, 768, 771, 777, 795, true, true},
    {"1920x1080", 172798, 1920, 2040, 2576, 1080, 1081, 1084, 1118, false, true},
    {"1920x1080", 148500, 1920, 2008, 2200, 1080, 1084, 1089, 1125, true, true},
};

// Evaluated at compile time by the assertion below, so a mistyped row stops the build. The strict
// comparisons guarantee at least one line between the end of vsync and the end of the frame, which
// keeps nominalWindowY above zero. The active area may run right up to vsync, but must end before
// hsync.
constexpr bool rowsConsistent() {
  for (const auto& m : MODES)
    if (!(m.hdisplay < m.hsyncStart && m.hsyncStart < m.htotal && m.vdisplay <= m.vsyncStart &&
          m.vsyncStart < m.vsyncEnd && m.vsyncEnd < m.vtotal))
      return false;
  return true;
}
static_assert(rowsConsistent(), "a mode row has its syncs outside the blanking");

// Accepts the two forms by counting the fields sscanf filled: "1024x768" gives 3 and "1024x768@60"
// gives 5, while "1024x768@" stops at 4 and is refused. Text after the last number is ignored. On
// failure w and h may be unwritten, so callers must test the result first.
bool parse(std::string_view text, int* w, int* h, int* hz) {
  // sscanf needs a terminating NUL, which a string_view does not promise.
  std::string s(text);
  *hz = 0;
  char x, at;
  int n = sscanf(s.c_str(), "%d%c%d%c%d", w, &x, h, &at, hz);
  if (n == 3 && x == 'x') return true;
  return n == 5 && x == 'x' && at == '@';
}
}  // namespace

std::span<const fpgaVideoMode> videoModes() { return MODES; }

// A preferHz of 0 means any rate and returns the first row of that size, so row order decides the
// default: 640x480 gives the 25200 kHz row. The result points into the static table and is not to
// be freed.
const fpgaVideoMode* findVideoModeSize(int width, int height, int preferHz) {
  const fpgaVideoMode* first = nullptr;
  for (const auto& m : MODES) {
    if (m.hdisplay != width || m.vdisplay != height) continue;
    if (!first) first = &m;
    if (preferHz && m.refreshHz() == preferHz) return &m;
  }
  // A requested rate that no row has is a miss, not a fallback to another rate of the same size.
  return preferHz ? nullptr : first;
}

const fpgaVideoMode* findVideoMode(std::string_view text) {
  int w, h, hz;
  if (!parse(text, &w, &h, &hz)) return nullptr;
  return findVideoModeSize(w, h, hz);
}

// The form matches what findVideoMode parses, so a name can be looked up again; where rows share
// size and rate, the earlier one is found.
std::string videoModeName(const fpgaVideoMode& m) {
  return std::string(m.name) + "@" + std::to_string(m.refreshHz());
}

// htotal / clockKHz is the line time in milliseconds, and a millisecond holds 100000 units of 10
// ns. Adding half the divisor rounds to nearest: 1344 pixels at 65000 kHz give 2068, or 20.68 us.
int linePeriod10ns(const fpgaVideoMode& m) { return (m.htotal * 100000 + m.clockKHz / 2) / m.clockKHz; }

// Each limit belongs to the band above it, so exactly 85000 kHz is band 2. The result must stay
// within 0..3 because it indexes pipelineDelay.
int speedBand(const fpgaVideoMode& m) {
  return m.clockKHz < 35000 ? 0 : m.clockKHz < 85000 ? 1 : m.clockKHz < 140000 ? 2 : 3;
}

// Counts from the start of hsync to the end of the line, less the band's delay: for 1024x768 at
// 65000 kHz, 1344 - 1048 - 2 = 294.
int nominalWindowX(const fpgaVideoMode& m) {
  static constexpr int pipelineDelay[4] = {4, 2, 8, 14};
  return m.htotal - m.hsyncStart - pipelineDelay[speedBand(m)];
}
// Unlike the horizontal start, this counts from the end of the sync pulse: 806 - 777 = 29 lines
// for the same mode.
int nominalWindowY(const fpgaVideoMode& m) { return m.vtotal - m.vsyncEnd; }
