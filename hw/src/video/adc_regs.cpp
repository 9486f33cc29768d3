// The ADC mirror's multi-bit fields and the exact bytes each write sends.
// The PLL divider is a 12-bit value left-aligned in a big-endian register
// pair, so it is loaded and stored byte by byte in that order.
#include <cstring>

#include "common/byteorder.h"
#include "hw/adc.h"

std::array<uint8_t, ADC_REGISTERS + 1> adcWriteBytes(const adcState_t* state) {
  std::array<uint8_t, ADC_REGISTERS + 1> bytes{};
  bytes[0] = 0;  // start register
  memcpy(bytes.data() + 1, state->regs, ADC_REGISTERS);
  return bytes;
}

std::array<uint8_t, 2> adcWriteRegBytes(const adcState_t* state, int reg) {
  return {static_cast<uint8_t>(reg), state->regs[reg]};
}

int adcPllDivider(const adcState_t* state) { return loadBe16(&state->regs[ADC_REG_PLL_MSB]) >> 4; }

void adcSetPllDivider(adcState_t* state, int divider) {
  uint16_t word = static_cast<uint16_t>((divider & 0xFFF) << 4 | (state->regs[ADC_REG_PLL_LSB] & 0x0F));
  storeBe16(&state->regs[ADC_REG_PLL_MSB], word);
}

int adcPhase(const adcState_t* state) { return state->regs[ADC_REG_PHASE] >> 3; }

int adcOffset(const adcState_t* state, int channel) { return state->regs[ADC_REG_OFFSET + channel] >> 1; }

void adcSetOffset(adcState_t* state, int channel, int value) {
  uint8_t& r = state->regs[ADC_REG_OFFSET + channel];
  r = static_cast<uint8_t>((value & 0x7F) << 1 | (r & 1));
}
