// Video-mode recognition from the FPGA's sync measurements: the VGA text mode,
// then the standard mode table with a widening line tolerance, then a CVT
// guess over likely active heights, and as a last resort a CVT mode computed
// from the visible line count. All arithmetic on measurements is 64-bit and
// every divisor is checked, so garbage measurements end in "no match".
#include <cstdio>
#include <cstdlib>

#include "hw/vmode.h"
#include "video/vmode_tables.h"

namespace {
// Turns measured sync timing into a vmode_t. vmodeIntuit derives the frame rate from line period
// and line count, rejects implausible input, then tries the text mode, tableLookup and cvtGuess in
// turn before computing a fallback mode. Table and CVT results are both stored through
// fillFromLine, which leaves the measured refresh and line count in place. The work happens in a
// local copy, so the caller's mode is written only on success.
constexpr int TABLE_TOLERANCE_LINES = 4;   // widest line-count tolerance tried
constexpr int64_t TABLE_CLOCK_SLACK = 1000;  // kHz
constexpr int64_t RATE_MIN = 50000, RATE_MAX = 120000;  // mHz
constexpr int LINES_MIN = 300;
constexpr int TEXT_MODE_LINES = 449;
constexpr int CVT_LINE_SLACK = 10;
constexpr int CVT_PERIOD_SLACK = 50;  // 10 ns units
constexpr int PUNT_MAX_HEIGHT = 1232;

int noMatch(int lines) {
  printf("VMODE: No match for lines=%d\n", lines);
  return VMODE_NO_MATCH;
}

void fillFromLine(vmode_t* m, int32_t clock, int32_t width, int32_t height, int32_t htotal, int32_t hsyncstart,
                  int32_t vtotal, int32_t vsyncend) {
  m->clock = clock;
  m->speedMode = vmodeSpeedBand(clock);
  m->width = width;
  m->height = height;
  m->htotal = htotal;
  // Distance from sync start to the line's end, less a delay that depends on the speed band, so
  // speedMode must be set first.
  m->xOffset = htotal - hsyncstart - VMODE_BAND_DELAY[m->speedMode];
  m->yOffset = vtotal - vsyncend;
  // Clears just the polarity bits; VMODE_CVT_GUESS and VMODE_CVT_PUNT set by the caller survive.
  m->flags &= ~(VMODE_HSYNC_NEG | VMODE_VSYNC_NEG);
}

// The row's clock must agree with the clock its totals imply at the measured
// rate: htotal x lines x rate can exceed 32 bits for the big modes.
const xModeRow_t* tableLookup(int lines, int64_t rate) {
  // The tolerance is the outer loop, so an exact line count anywhere in the table beats a near
  // one; within one tolerance the earlier row wins.
  for (int t = 0; t <= TABLE_TOLERANCE_LINES; t++)
    for (size_t i = 0; i < xModesCount; i++) {
      const xModeRow_t& r = xModes[i];
      if (std::llabs(static_cast<int64_t>(r.vtotal) - lines) > t) continue;
      // Result in kHz from a rate in mHz: 1344 x 806 at 60000 gives 1083264 x 600 / 10000 = 64995,
      // within the slack of a 65000 row.
      int64_t implied = static_cast<int64_t>(r.htotal) * lines * (rate / 100) / 10000;
      if (std::llabs(r.clock - implied) <= TABLE_CLOCK_SLACK) return &r;
    }
  return nullptr;
}

int32_t nearestWidth(int32_t w) {
  int32_t best = vmodeWidths[0], bestDiff = 10000;
  for (size_t i = 1; i < sizeof vmodeWidths / sizeof vmodeWidths[0]; i++) {
    int32_t d = std::abs(w - vmodeWidths[i]);
    // Strictly less, so of two equally near widths the earlier entry is kept.
    if (d < bestDiff) {
      best = vmodeWidths[i];
      bestDiff = d;
      if (d == 0) break;
    }
  }
  return best;
}

// The aspect code is the CVT vsync width: 4 = 4:3, 5 = 16:9, 6 = 16:10, 7 = 15:9.
int32_t guessWidth(int aspect, int32_t h) {
  int32_t w;
  switch (aspect) {
    case 4: w = 4 * h / 3; break;
    case 5: w = 16 * h / 9; break;
    case 6: w = 16 * h / 10; break;
    case 7: w = 15 * h / 9; break;
    default:
      // Without a usable aspect code 4:3 is assumed, except for 1080 lines, where that would give
      // 1440.
      if (h == 1080) return 1920;
      w = 4 * h / 3;
  }
  // Rounds up to a multiple of 8 before snapping to a listed width: 768 lines at 16:9 give 1365,
  // then 1368.
  return nearestWidth((w + 7) & ~7);
}

bool cvtGuess(vmode_t* m, int period, int lines, int active, int rate5, int aspect, int reduced) {
  int i = static_cast<int>(sizeof vmodeHeightGuesses / sizeof vmodeHeightGuesses[0]) - 1;
  while (i >= 0 && vmodeHeightGuesses[i] > active) i--;
  // Tries the tallest candidate that fits first and stops below half the observed lines; the first
  // one to pass both checks wins.
  for (; i >= 0 && vmodeHeightGuesses[i] >= lines / 2; i--) {
    int32_t h = vmodeHeightGuesses[i];
    printf("CVT: guess active V is %d\n", h);
    int32_t w = guessWidth(aspect, h);
    printf("CVT: guess active H is %d\n", w);
    modeLine_t cvt;
    if (xf86CVTMode(&cvt, w, h, rate5, reduced) < 0) continue;
    printf("CVT: expect: %d, lines observed: %d\n", cvt.vtotal, lines);
    // One-sided: a guess that expects more lines than observed is not rejected here and still has
    // to pass the line-time test.
    if (cvt.vtotal + CVT_LINE_SLACK < lines) {
      printf("BAD: too many lines\n");
      continue;
    }
    // hsync is in kHz, so this is the line time in 10 ns units like period: 48 kHz gives 2083.
    int expected = static_cast<int>(100000.0 / cvt.hsync);
    printf("CVT: HTime expected: %d, observed: %d\n", expected, period);
    if (std::abs(expected - period) > CVT_PERIOD_SLACK) {
      printf("BAD: bad htime\n");
      continue;
    }
    printf("CVT: good guess.\n");
    fillFromLine(m, cvt.clock, cvt.hdisplay, cvt.vdisplay, cvt.htotal, cvt.hsyncstart, cvt.vtotal, cvt.vsyncend);
    return true;
  }
  return false;
}
}  // namespace

// Returns 0 to 3; a clock equal to a limit already belongs to the higher band.
int vmodeSpeedBand(int32_t clockKHz) {
  int band = 0;
  while (band < 3 && clockKHz >= VMODE_BAND_LIMITS[band]) band++;
  return band;
}

int vmodeIntuit(vmode_t* mode, int period, int hsNeg, int lines, int vsNeg, int vsyncWidth) {
  printf("VMODE: Observed lines=%d width=%d\n", lines, period);
  if (period <= 0 || lines <= 0) return noMatch(lines);
  // A period of 2067 (20.67 µs) over 806 lines gives 1666, from which the rate below becomes 60024
  // mHz.
  const int64_t frame = static_cast<int64_t>(period) * lines / 1000;  // 10 µs units
  // Products under 1000 truncate to 0 and would divide by zero in the next step.
  if (frame == 0) return noMatch(lines);
  const int64_t rate = 100000000 / frame;  // mHz
  vmode_t m{};
  m.refresh = static_cast<int32_t>((rate + 500) / 1000);
  m.vtotal = lines;
  printf("VMODE: Observed frame rate=%d.%03dHz\n", static_cast<int>(rate / 1000), static_cast<int>(rate % 1000));
  if (rate < RATE_MIN || rate > RATE_MAX || lines < LINES_MIN) return noMatch(lines);

  if (lines == TEXT_MODE_LINES) {
    // Replaces the whole struct, including the measured refresh. Only this branch records the sync
    // polarities; the others end with those flags clear.
    m = vmode_t{28287, 900, TEXT_MODE_LINES, 70, 720, 400, 159, 36, 0, 0};
    if (hsNeg) m.flags |= VMODE_HSYNC_NEG;
    if (vsNeg & 1) m.flags |= VMODE_VSYNC_NEG;
  } else if (const xModeRow_t* r = tableLookup(lines, rate)) {
    fillFromLine(&m, r->clock, r->hdisplay, r->vdisplay, r->htotal, r->hsyncstart, r->vtotal, r->vsyncend);
  } else {
    printf("Guessing video mode: vLines=%d\n", lines);
    printf("  hWidth=%d", period);
    printf("  frRate=%d.%d\n", static_cast<int>(rate / 1000), static_cast<int>(rate % 1000));
    printf("Hz hsNeg=%d", hsNeg);
    printf(" vsNeg=%d ", vsNeg);
    printf("vSyncSize=%d\n", vsyncWidth);
    m.flags |= VMODE_CVT_GUESS;
    // Positive hsync with negative vsync is the polarity pair xf86CVTMode gives its
    // reduced-blanking modes.
    const int reduced = vsNeg && !hsNeg;
    if (reduced) printf("CVT: reduced blanking\n");
    // Rounds down to a multiple of 5, so 62 Hz is tried as 60.
    const int rate5 = m.refresh - m.refresh % 5;
    if (rate5 != m.refresh) printf("CVT: rounded frame rate to %d\n", rate5);
    // The vsync width is used as an aspect code only when the two polarities differ, as they do in
    // CVT modes; otherwise 3 selects guessWidth's default case.
    const int aspect = (hsNeg != 0) != (vsNeg != 0) ? vsyncWidth : 3;
    printf("CVT: aspect code is %d\n", aspect);
    // Still includes the porches, so it is an upper bound for the visible height.
    const int active = lines - vsyncWidth;
    if (!cvtGuess(&m, period, lines, active, rate5, aspect, reduced)) {
      printf("CVT: Punt video mode\n");
      m.flags |= VMODE_CVT_PUNT;
      // A vsync as long as the frame leaves nothing to size a mode from.
      if (active <= 0) return noMatch(lines);
      // Takes off 2 lines per full hundred as blanking and rounds up to a multiple of 8: 1000
      // gives 980, then 984.
      int32_t h = (active - 2 * (active / 100) + 7) & ~7;
      if (h > PUNT_MAX_HEIGHT) h = PUNT_MAX_HEIGHT;
      modeLine_t cvt;
      if (xf86CVTMode(&cvt, guessWidth(3, h), h, rate5, 0) < 0) return noMatch(lines);
      fillFromLine(&m, cvt.clock, cvt.hdisplay, cvt.vdisplay, cvt.htotal, cvt.hsyncstart, cvt.vtotal, cvt.vsyncend);
    }
  }

  printf("VMODE: Video detected: %dx%d @ %dHz rate=%d.%03dMhz pixels=%d lines=%d\n", m.width, m.height, m.refresh,
         m.clock / 1000, m.clock % 1000, m.htotal, m.vtotal);
  printf("VMODE:   offset=(%d,%d) negSync h=%d v=%d  speedMode=%d\n", m.xOffset, m.yOffset,
         (m.flags & VMODE_HSYNC_NEG) ? 1 : 0, (m.flags & VMODE_VSYNC_NEG) ? 1 : 0, m.speedMode);
  *mode = m;
  return 0;
}

uint32_t vmodeHash(const vmode_t* mode) {
  // Packs the size in 8-pixel cells with the refresh: 1024x768 at 60 Hz gives 0x80603C. Widths of
  // 1360 and 1366 fall into the same cell.
  return static_cast<uint32_t>(mode->width / 8) << 16 | static_cast<uint32_t>(mode->height / 8) << 8 |
         static_cast<uint32_t>(mode->refresh);
}

const char* vmodeToString(const vmode_t* mode) {
  // Shared by all calls, so the text must be used or copied before the next one.
  static char text[48];
  snprintf(text, sizeof text, "%dx%d @ %dHz", mode->width, mode->height, mode->refresh);
  return text;
}
