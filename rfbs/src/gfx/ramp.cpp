// Grey coverage (0..255) to BGR233 colours between a back and a fore colour,
// through a process-wide cache of 16 ramps of 16 colours.
#include <algorithm>

#include "rfbs/blt.h"

namespace {

constexpr int RAMPS = 16;
constexpr int STEPS = 16;
uint8_t ramps[RAMPS][STEPS];

bool rampFor(const uint8_t* ramp, uint8_t back, uint8_t fore) { return ramp[0] == back && ramp[STEPS - 1] == fore; }
bool rampFree(const uint8_t* ramp) { return ramp[0] == 0 && ramp[STEPS - 1] == 0; }

// Components as 3-bit values: red, green, and blue doubled from its 2 bits.
struct comps {
  int r, g, b;
};
comps unpack(uint8_t p) { return {p & 7, (p >> 3) & 7, (p >> 6) * 2}; }

void rampBuild(uint8_t* ramp, uint8_t back, uint8_t fore) {
  comps from = unpack(back), to = unpack(fore);
  // Fixed point with 10 fraction bits.
  int stepR = (to.r - from.r) * 1024 / 14, stepG = (to.g - from.g) * 1024 / 14, stepB = (to.b - from.b) * 1024 / 14;
  int r = from.r * 1024, g = from.g * 1024, b = from.b * 1024;
  ramp[0] = back;
  for (int i = 1; i < STEPS - 1; ++i) {
    r = std::clamp(r + stepR, 0, 16383);
    g = std::clamp(g + stepG, 0, 16383);
    b = std::clamp(b + stepB, 0, 16383);
    int rr = (r + 512) / 1024, gg = (g + 512) / 1024, bb = (b + 512) / 1024;
    ramp[i] = static_cast<uint8_t>((bb >> 1) << 6 | gg << 3 | rr);
  }
  ramp[STEPS - 1] = fore;
}

const uint8_t* rampFind(uint8_t back, uint8_t fore) {
  if (rampFor(ramps[0], back, fore)) return ramps[0];
  int freeSlot = -1;
  for (int i = 0; i < RAMPS; ++i) {
    if (rampFor(ramps[i], back, fore)) return ramps[i];
    if (freeSlot < 0 && rampFree(ramps[i])) freeSlot = i;
  }
  // Every ramp in use by other pairs: the last one is rebuilt each time.
  int slot = freeSlot >= 0 ? freeSlot : RAMPS - 1;
  rampBuild(ramps[slot], back, fore);
  return ramps[slot];
}

}  // namespace

void greyToBGR(uint8_t* pixels, size_t count, uint8_t back, uint8_t fore) {
  const uint8_t* ramp = rampFind(back, fore);
  for (size_t i = 0; i < count; ++i) pixels[i] = ramp[pixels[i] >> 4];
}

const uint8_t* greyRampAt(int index) { return ramps[std::clamp(index, 0, RAMPS - 1)]; }
