// Colour auto-calibration: finds the calibration chart among the captured
// tiles, fits its red, green and blue ramps, and steps the ADC's gains and
// offsets until every ramp has the expected slope and starts at black.
// 16-bit capture only.
#pragma once
#include <cstdint>

struct vncClient_t;

inline constexpr double AUTOCAL_TARGET_SLOPE = 0.6757493188010899;
inline constexpr int AUTOCAL_RAMP_COLUMNS = 832;

// One run on the current picture: 0 when calibrated, -1 otherwise (the ADC
// then is as it was). Messages go to the viewer of cl, or as "AUTOCAL: ..."
// lines to standard error without one (or with its socket -1). quick: one
// pass without retrying at higher gain. verbose: progress on standard error.
int autocalRun(vncClient_t* cl = nullptr, int quick = 0, int verbose = 0);
// Stores the offsets and the red gain found (adcOffsets and its per-mode
// copy) and saves the configuration: 0 or -1.
int autocalSave();

// A ramp's fit over samples 24..757 of its column sums: false when the ramp
// never rises (no step counts), else the slope and the offset.
struct autocalFit_t {
  double slope, offset;
};
bool autocalFitRamp(const uint32_t sums[AUTOCAL_RAMP_COLUMNS], autocalFit_t* fit);
