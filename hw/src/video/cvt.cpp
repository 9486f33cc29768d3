// VESA Coordinated Video Timing (CVT 1.1): the mode line a monitor expects for
// an active size and refresh, with normal or reduced blanking, progressive and
// without margins. The recognition's guesses are checked against it.
#include <algorithm>

#include "hw/vmode.h"

namespace {
constexpr int H_GRANULARITY = 8;     // character cell
constexpr int MIN_V_PORCH = 3;       // lines
constexpr int MIN_V_BPORCH = 6;      // lines
constexpr double MIN_VSYNC_BP = 550.0;  // µs of vsync plus back porch
constexpr double C_PRIME = 30.0;     // blanking formula offset, %
constexpr double M_PRIME = 300.0;    // blanking formula gradient, %/kHz
constexpr int HSYNC_PERCENT = 8;
constexpr double RB_MIN_VBLANK = 460.0;  // µs
constexpr int RB_H_BLANK = 160;
constexpr int RB_H_SYNC = 32;
constexpr int CLOCK_STEP = 250;      // kHz
constexpr int MAX_SIZE = 32768;      // keeps every product in range

// The vsync width tells the monitor the aspect ratio.
int vsyncForAspect(int width, int height) {
  if (height % 3 == 0 && height * 4 / 3 == width) return 4;
  if (height % 9 == 0 && height * 16 / 9 == width) return 5;
  if (height % 10 == 0 && height * 16 / 10 == width) return 6;
  if (height % 4 == 0 && height * 5 / 4 == width) return 7;
  if (height % 9 == 0 && height * 15 / 9 == width) return 7;
  return 10;
}
}  // namespace

int xf86CVTMode(modeLine_t* out, int width, int height, int refresh, int reduced) {
  if (width < H_GRANULARITY || width > MAX_SIZE || height < 1 || height > MAX_SIZE || refresh < 0) return -1;
  if (refresh == 0) refresh = 60;
  const double fieldUs = 1000000.0 / refresh;
  const int vsync = vsyncForAspect(width, height);

  modeLine_t m{};
  m.name = "CVT";
  m.hdisplay = width - width % H_GRANULARITY;
  m.vdisplay = height;
  double period;  // line period, µs
  if (!reduced) {
    period = (fieldUs - MIN_VSYNC_BP) / (height + MIN_V_PORCH);
    if (period <= 0) return -1;
    int syncAndBackPorch = std::max(static_cast<int>(MIN_VSYNC_BP / period) + 1, vsync + MIN_V_PORCH);
    m.vtotal = height + syncAndBackPorch + MIN_V_PORCH;
    double blankPercent = std::max(C_PRIME - M_PRIME * period / 1000.0, 20.0);
    int hblank = static_cast<int>(m.hdisplay * blankPercent / (100.0 - blankPercent));
    hblank -= hblank % (2 * H_GRANULARITY);
    m.htotal = m.hdisplay + hblank;
    m.hsyncend = m.hdisplay + hblank / 2;
    m.hsyncstart = m.hsyncend - m.htotal * HSYNC_PERCENT / 100;
    m.hsyncstart += H_GRANULARITY - m.hsyncstart % H_GRANULARITY;
    m.flags = MODELINE_NHSYNC | MODELINE_PVSYNC;
  } else {
    period = (fieldUs - RB_MIN_VBLANK) / height;
    if (period <= 0) return -1;
    int vblank = std::max(static_cast<int>(RB_MIN_VBLANK / period + 1), MIN_V_PORCH + vsync + MIN_V_BPORCH);
    m.vtotal = height + vblank;
    m.htotal = m.hdisplay + RB_H_BLANK;
    m.hsyncend = m.hdisplay + RB_H_BLANK / 2;
    m.hsyncstart = m.hsyncend - RB_H_SYNC;
    m.flags = MODELINE_PHSYNC | MODELINE_NVSYNC;
  }
  m.vsyncstart = height + MIN_V_PORCH;
  m.vsyncend = m.vsyncstart + vsync;

  double clock = m.htotal * 1000.0 / period;
  if (clock >= 2147483647.0) return -1;
  m.clock = static_cast<int32_t>(clock);
  m.clock -= m.clock % CLOCK_STEP;
  if (m.clock <= 0) return -1;
  m.hsync = static_cast<float>(m.clock) / static_cast<float>(m.htotal);
  m.vrefresh = 1000.0f * static_cast<float>(m.clock) / (static_cast<float>(m.htotal) * static_cast<float>(m.vtotal));
  *out = m;
  return 0;
}
