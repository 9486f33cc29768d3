// From the ADC's registers to what the FPGA samples: the PLL divider sets the
// samples per line (the FPGA takes every other one in the slowest band and
// the chip interleaves two in the fastest), the phase against the host's
// sharp phase sets the blur, and gains and offsets set the levels.
#include <algorithm>

#include "adcmodel/adcmodel.h"

namespace {
constexpr int REG_PLL_MSB = 1, REG_PHASE = 4, REG_GAIN = 8, REG_OFFSET = 11, REG_CLAMP_CTL = 15;
constexpr uint8_t POWER_UP = 0x02;
// The gain register sets the input's full-scale range: range ~ (GAIN_BASE + value).
constexpr int GAIN_BASE = 128;

int speedBand(int clockKHz) { return clockKHz < 35000 ? 0 : clockKHz < 85000 ? 1 : clockKHz < 140000 ? 2 : 3; }
}  // namespace

int adcModelIdealPhase(const fpgaVideoMode& mode, int unit) {
  uint32_t h = 2166136261u;
  for (int v : {mode.clockKHz, mode.htotal, mode.vtotal, mode.hdisplay, mode.vdisplay, unit})
    h = (h ^ static_cast<uint32_t>(v)) * 16777619u;
  return static_cast<int>((h ^ (h >> 15)) % 32);
}

fpgaSampling adcModelSampling(const std::array<uint8_t, ADC_MODEL_REGISTERS>& regs, const fpgaVideoMode& mode,
                              int idealPhase, int shiftX, int shiftY) {
  fpgaSampling s;
  s.phase = regs[REG_PHASE] >> 3;
  s.bestPhase = idealPhase & 31;
  // The divider is a 12-bit value left-aligned in the big-endian pair 1..2.
  int divider = (regs[REG_PLL_MSB] << 8 | regs[REG_PLL_MSB + 1]) >> 4;
  int samples = divider + 1;
  int band = speedBand(mode.clockKHz);
  if (band == 0) samples /= 2;
  if (band == 3) samples *= 2;
  samples = std::max(samples, 2);  // a PLL that cannot lock still gives some samples
  s.pllDivider = samples == mode.htotal ? 0 : samples - 1;
  s.offsetX = shiftX;
  s.offsetY = shiftY;
  const bool powered = (regs[REG_CLAMP_CTL] & POWER_UP) != 0;
  for (int c = 0; c < 3; c++) {
    int range = GAIN_BASE + regs[REG_GAIN + c];
    int unity = GAIN_BASE + ADC_MODEL_UNITY_GAIN;
    s.gain[c] = powered ? (256 * unity + range / 2) / range : 0;
    s.offset[c] = powered ? ADC_MODEL_BLACK_OFFSET[c] - (regs[REG_OFFSET + c] >> 1) : 0;
  }
  return s;
}

std::array<uint8_t, ADC_MODEL_REGISTERS> adcModelExactRegisters(std::array<uint8_t, ADC_MODEL_REGISTERS> regs,
                                                                const fpgaVideoMode& mode, int idealPhase) {
  int samples = mode.htotal;
  int band = speedBand(mode.clockKHz);
  if (band == 0) samples *= 2;
  if (band == 3) samples /= 2;
  int pair = ((samples - 1) & 0xFFF) << 4 | (regs[REG_PLL_MSB + 1] & 0x0F);
  regs[REG_PLL_MSB] = static_cast<uint8_t>(pair >> 8);
  regs[REG_PLL_MSB + 1] = static_cast<uint8_t>(pair);
  regs[REG_PHASE] = static_cast<uint8_t>((idealPhase & 31) << 3 | (regs[REG_PHASE] & 0x07));
  for (int c = 0; c < 3; c++) {
    regs[REG_GAIN + c] = ADC_MODEL_UNITY_GAIN;
    regs[REG_OFFSET + c] = static_cast<uint8_t>((regs[REG_OFFSET + c] & 0x01) | ADC_MODEL_BLACK_OFFSET[c] << 1);
  }
  regs[REG_CLAMP_CTL] |= POWER_UP;
  return regs;
}
