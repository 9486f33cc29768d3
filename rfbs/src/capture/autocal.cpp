// Colour auto-calibration against the calibration chart: a marker row of
// bright and dark tiles, a reversed row 12 tiles below, and ramps of grey,
// red, green and blue 1, 4, 7 and 10 tile rows below the marker.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/byteorder.h"
#include "common/tf.h"
#include "hw/config.h"
#include "rfbs/autocal.h"
#include "rfbs/client.h"
#include "rfbs/messages.h"
#include "rfbs/tune.h"

namespace {
// Searches the captured tiles for a calibration chart, then steps the ADC gains and offsets until
// its red, green and blue ramps reach a target slope and a near-zero offset. autocalRun drives
// this: findPattern locates the marker, gainAndOffsetLoop refits one channel at a time and nudges
// the ADC, and restore puts the registers back on failure. Everything works on the global screen
// record, so a refresh is requested after ADC changes and before the next measurement. Storing the
// result is a separate call, autocalSave.
constexpr int MARKERS = 16, MARKER_STEP = 3, LOWER_ROW = 12, RAMP_TILES = 52;
constexpr bool MARKER_BRIGHT[MARKERS] = {true, false, true, false, true, false, true, false,
                                         false, true, false, true, false, true, false, true};
// Thresholds on the brightness scale, which ends at 31 + 31 + 63 / 2 = 93.
constexpr int BRIGHT = 83, DARK = 10;
constexpr double SLOPE_TOLERANCE = 0.01, OFFSET_TOLERANCE = 4, OFFSET_LIMIT = 100;
constexpr int MAX_ROUNDS = 50;
// Column 752 is the first of tile 47 in the sums, the tile below the last marker when the sums
// start two tiles left of it. 496 is full scale there: 16 lines of 31.
constexpr int SATURATED_COLUMN = 752, SATURATED_SUM = 496;
constexpr int FIT_FIRST = 24, FIT_LAST = 757, WINDOW = 48;

struct channels_t {
  int r, g, b;  // 5, 6, 5 bits
};
// Green straddles the two bytes: the low three bits of p are its high bits, so 0x0001 gives g = 8
// and 0x2000 gives g = 1.
channels_t split(uint16_t p) { return {(p >> 8) & 0x1F, ((p & 7) << 3) | ((p >> 13) & 7), (p >> 3) & 0x1F}; }
int brightness(uint16_t p) {
  const channels_t c = split(p);
  return c.r + c.b + c.g / 2;
}
// Band 0: brightness; 1..3: red, green / 2, blue.
int bandValue(uint16_t p, int band) {
  const channels_t c = split(p);
  switch (band) {
    case 0: return c.r + c.b + c.g / 2;
    case 1: return c.r;
    case 2: return c.g / 2;
    default: return c.b;
  }
}
int tileBrightness(const screen_t* s, int row, int col) {
  return brightness(static_cast<uint16_t>(s->tiles[row][col].descriptor & TILE_COLOUR_MASK));
}

void message(vncClient_t* cl, const char* text) {
  if (!cl || cl->fd < 0)
    fprintf(stderr, "AUTOCAL: %s\n", text);
  else
    vncInfo(cl, text);
}

// The lower row must be the strict inverse: below DARK under a bright marker, above BRIGHT under
// the others. In the upper row a non-bright tile only has to be no brighter than BRIGHT. The
// caller keeps row + LOWER_ROW inside the picture.
bool markerAt(const screen_t* s, int row, int col) {
  for (int k = 0; k < MARKERS; k++) {
    const int c = col + MARKER_STEP * k;
    if (c >= s->cols) return false;
    if ((tileBrightness(s, row, c) > BRIGHT) != MARKER_BRIGHT[k]) return false;
    const int lower = tileBrightness(s, row + LOWER_ROW, c);
    if (MARKER_BRIGHT[k] ? lower >= DARK : lower <= BRIGHT) return false;
  }
  return true;
}

// Column sums of the band `band` tile rows below the marker, from two tiles
// left of it (not left of column 0).
void columnSums(const screen_t* s, int markerRow, int markerCol, int band, uint32_t sums[AUTOCAL_RAMP_COLUMNS]) {
  // Columns past the right edge of the picture stay zero.
  memset(sums, 0, sizeof(uint32_t) * AUTOCAL_RAMP_COLUMNS);
  const int row = markerRow + 1 + 3 * band, first = markerCol >= 2 ? markerCol - 2 : 0;
  for (int t = 0; t < RAMP_TILES && first + t < s->cols; t++) {
    const tile_t& tile = s->tiles[row][first + t];
    for (int x = 0; x < TILE_SIDE; x++) {
      uint32_t sum = 0;
      for (int y = 0; y < TILE_SIDE; y++) {
        const uint16_t p = tileIsSolid(tile) ? static_cast<uint16_t>(tile.descriptor & TILE_COLOUR_MASK)
                                             : loadBe16(tile.pixels + 2 * (y * TILE_SIDE + x));
        sum += static_cast<uint32_t>(bandValue(p, band));
      }
      sums[t * TILE_SIDE + x] = sum > 65535 ? 65535 : sum;
    }
  }
}

struct candidate_t {
  int row, col;
};

bool fitChannel(const screen_t* s, const candidate_t& c, int channel, autocalFit_t* fit) {
  uint32_t sums[AUTOCAL_RAMP_COLUMNS];
  columnSums(s, c.row, c.col, channel + 1, sums);
  return autocalFitRamp(sums, fit);
}

bool acceptable(const autocalFit_t& f) { return f.slope >= 0 && std::fabs(f.offset) <= OFFSET_LIMIT; }

bool findPattern(const screen_t* s, candidate_t* found) {
  // The last row tried is rows - 13, so the reversed row 12 below still exists; the ramps end at
  // 10 below.
  for (int row = 0; row <= s->rows - 13; row++)
    for (int col = 0; col < s->cols; col++) {
      if (tileBrightness(s, row, col) <= BRIGHT || !markerAt(s, row, col)) continue;
      const candidate_t c{row, col};
      bool ok = true;
      // A marker match alone is not enough: all three colour ramps must fit too, or the scan goes
      // on.
      for (int ch = 0; ch < 3 && ok; ch++) {
        autocalFit_t f;
        ok = fitChannel(s, c, ch, &f) && acceptable(f);
      }
      if (ok) {
        *found = c;
        return true;
      }
    }
  return false;
}

bool saturated(const screen_t* s, const candidate_t& c) {
  for (int band = 1; band <= 3; band++) {
    uint32_t sums[AUTOCAL_RAMP_COLUMNS];
    columnSums(s, c.row, c.col, band, sums);
    if (sums[SATURATED_COLUMN] < SATURATED_SUM) return false;
  }
  return true;
}

// Channel 0 moves all three channels together, the others move alone. Red must therefore be
// calibrated first, or its steps would disturb green and blue.
void stepGains(int channel, int step) {
  if (channel == 0)
    videoAdjustGains(step, step, step, 0);
  else
    videoAdjustGains(channel == 0 ? step : 0, channel == 1 ? step : 0, channel == 2 ? step : 0, 0);
}
void stepOffsets(int channel, int step) {
  if (channel == 0)
    videoAdjustOffsets(step, step, step, 0);
  else
    videoAdjustOffsets(0, channel == 1 ? step : 0, channel == 2 ? step : 0, 0);
}

// Returns 0 once all three channels are within tolerance, or -1 with the ADC left as last stepped;
// the caller restores it. The marker position is not searched again, so the chart must stay where
// it was found.
int gainAndOffsetLoop(vncClient_t* cl, const candidate_t& c, int verbose) {
  screen_t* s = screen;
  for (int channel = 0; channel < 3; channel++) {
    for (int round = 0;; round++) {
      videoRequestRefresh(s, 1);
      autocalFit_t f{};
      const bool fitted = fitChannel(s, c, channel, &f);
      if (verbose)
        fprintf(stderr, "#%02d> %c offset=%f angle=%f (target=%f) \n\tADC: Gain=%d/%d/%d Off=%d/%d/%d\n", round,
                "RGB"[channel], f.offset, f.slope, AUTOCAL_TARGET_SLOPE, s->adc.regs[ADC_REG_GAIN],
                s->adc.regs[ADC_REG_GAIN + 1], s->adc.regs[ADC_REG_GAIN + 2], adcOffset(&s->adc, 0),
                adcOffset(&s->adc, 1), adcOffset(&s->adc, 2));
      if (!fitted || !acceptable(f)) {
        message(cl, "FAILED: Ramp part of pattern is covered?");
        return -1;
      }
      if (round > MAX_ROUNDS) {
        message(cl, "Cannot converge; bad test pattern / bad code.");
        return -1;
      }
      if (std::fabs(f.slope - AUTOCAL_TARGET_SLOPE) > SLOPE_TOLERANCE) {
        // A lower gain value makes the ramp steeper, so too flat a slope steps down, by 1 instead
        // of 3 once all ramps are at full scale.
        const int step = f.slope < AUTOCAL_TARGET_SLOPE ? (saturated(s, c) ? -1 : -3) : 1;
        stepGains(channel, step);
      } else if (std::fabs(f.offset) <= OFFSET_TOLERANCE) {
        break;
      } else {
        // Large offsets take a fifth, truncated: 37 steps by 7, -23 by -4, while 7 steps by 1. The
        // step is never 0, which matters because a relative (0, 0, 0) would reset all offsets.
        const int step = std::fabs(f.offset) > 10 ? static_cast<int>(f.offset / 5) : (f.offset > 0 ? 1 : -1);
        stepOffsets(channel, step);
      }
      usleep(50 * 1000);
    }
  }
  if (verbose)
    fprintf(stderr, "Done. Gain and offset errors corrected.\n");
  else
    message(cl, "Done. Colors are now optimal for video card.");
  return 0;
}

void restore(const uint8_t saved[ADC_REGISTERS]) {
  screen_t* s = screen;
  memcpy(s->adc.regs, saved, ADC_REGISTERS);
  // Only the registers from the first gain to the last offset are written to the ADC, though the
  // whole shadow is copied back.
  for (int r = ADC_REG_GAIN; r <= ADC_REG_OFFSET + 2; r++) _adcWriteReg(&s->adc, r);
  usleep(20 * 1000);
  videoRequestRefresh(s, 1);
}
}  // namespace

bool autocalFitRamp(const uint32_t sums[AUTOCAL_RAMP_COLUMNS], autocalFit_t* fit) {
  constexpr int N = FIT_LAST - FIT_FIRST + 1;
  double smooth[N];
  double window = 0;
  for (int i = 0; i < N; i++) {
    // A running sum over 48 columns. The first 47 entries cover fewer columns and come out too
    // low, but the fit below starts at entry 74.
    window += sums[FIT_FIRST + i];
    if (i >= WINDOW) window -= sums[FIT_FIRST + i - WINDOW];
    smooth[i] = window / WINDOW;
  }
  double rise = 0;
  int steps = 0;
  // Averages only the 10-column steps that rise, so flat or clipped stretches don't pull the slope
  // down. If all 64 steps rise by 5, the slope is 320 / 640 = 0.5.
  for (int x = 74; x <= 704; x += 10) {
    const double a = smooth[x], b = smooth[x + 10];
    if (a != 0 && b != 0 && b > a) {
      rise += b - a;
      steps++;
    }
  }
  // A ramp that never rises has no slope: no fit (never a division by zero).
  if (steps == 0) return false;
  const double slope = rise / (10.0 * steps);
  // Extends the line from the middle entry, 367, back to entry 0.
  const double offset = smooth[367] - 367 * slope;
  if (fit) {
    fit->slope = slope;
    fit->offset = offset;
  } else {
    fprintf(stderr, "## offset= %f  angle = %f\n", offset, slope);
  }
  return true;
}

// Returns 0 with the new settings active, or -1 with the saved ones back. With quick, only the
// first pass runs and a missing chart is not reported.
int autocalRun(vncClient_t* cl, int quick, int verbose) {
  screen_t* s = screen;
  uint8_t saved[ADC_REGISTERS];
  memcpy(saved, s->adc.regs, sizeof saved);
  if (cl && cl->indev) indevHandleVNCMouse(cl->indev, 0, 0, 0);
  if (!s->sixteen) {
    message(cl, "Only supported in 16-bit colour mode.");
    return -1;
  }
  for (int pass = 1; pass <= 2; pass++) {
    if (pass == 1) {
      // A relative (0, 0, 0) resets the gains to their default of 102; the offsets keep their
      // current values for the search.
      videoAdjustGains(0, 0, 0, 0);
    } else {
      videoAdjustGains(50, 50, 50, 1);
      usleep(60 * 1000);
    }
    videoRequestRefresh(s, 1);
    candidate_t found{};
    if (findPattern(s, &found)) {
      message(cl, "Found test pattern. Working...");
      if (gainAndOffsetLoop(cl, found, verbose) == 0) return 0;
      restore(saved);
      return -1;
    }
    if (quick) break;
    if (pass == 2) {
      message(cl, "Unable to find test pattern on screen.");
      break;
    }
    if (verbose) fprintf(stderr, "Trouble: trying again with more gain.\n");
  }
  restore(saved);
  return -1;
}

int autocalSave() {
  const adcState_t* adc = &screen->adc;
  char value[48], key[40];
  // Three offsets, then the first channel's gain, for example "62,62,66,102". The same value goes
  // under the general key and one for the current mode.
  snprintf(value, sizeof value, "%d,%d,%d,%d", adcOffset(adc, 0), adcOffset(adc, 1), adcOffset(adc, 2),
           adc->regs[ADC_REG_GAIN]);
  cfgSet("adcOffsets", value);
  snprintf(key, sizeof key, "adcOffsets_%06x", vmodeHash(&screen->vmode));
  cfgSet(key, value);
  return updateCfgSave();
}
