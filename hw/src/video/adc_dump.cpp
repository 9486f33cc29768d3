// The ADC's register fields as adcDump prints them: one line per field in
// register order, the 12-bit PLL divider after its two halves.
#include <cstdio>
#include <string>

#include "hw/adc.h"

namespace {
// Prints the register mirror held in adcState_t field by field. Each ADC_FIELDS row locates one
// field by register, highest bit and width; adcDumpText cuts the fields out in table order and
// line() formats them, and adcDump sends the result to stdout. Nothing here talks to the chip, so
// the text shows the mirror as the last read or setter left it. A new field needs only a new row,
// placed where its line should appear.
struct adcField {
  const char* name;
  uint8_t reg;
  uint8_t high;   // highest bit of the field
  uint8_t width;  // bits
};

// name, register, highest bit, width
constexpr adcField ADC_FIELDS[] = {
    {"revision", 0, 7, 8},
    {"pllMSB", 1, 7, 8},
    {"pllLSB", 2, 7, 4},
    {"vcornge", 3, 7, 2},
    {"current", 3, 5, 3},
    {"phase", 4, 7, 5},
    {"clampPlacement", 5, 7, 8},
    {"clampDuration", 6, 7, 8},
    {"hsyncWidth", 7, 7, 8},
    {"rGain", 8, 7, 8},
    {"gGain", 9, 7, 8},
    {"bGain", 10, 7, 8},
    {"rOffset", 11, 7, 7},
    {"gOffset", 12, 7, 7},
    {"bOffset", 13, 7, 7},
    {"hsyncPolOverride", 14, 7, 1},
    {"hsyncInPol", 14, 6, 1},
    {"hsyncOutPol", 14, 5, 1},
    {"hsyncActiveOverride", 14, 4, 1},
    {"hsyncActiveSelect", 14, 3, 1},
    {"vsyncOutInvert", 14, 2, 1},
    {"vsyncActiveOverride", 14, 1, 1},
    {"vsyncActiveSelect", 14, 0, 1},
    {"clampInputSource", 15, 7, 1},
    {"clampInputPol", 15, 6, 1},
    {"coastSelect", 15, 5, 1},
    {"coastInputPolOveride", 15, 4, 1},
    {"coastInputPol", 15, 3, 1},
    {"seekModeOverride", 15, 2, 1},
    {"powerUp", 15, 1, 1},
    {"sogThreshold", 16, 7, 5},
    {"rClampSel", 16, 2, 1},
    {"bClampSel", 16, 1, 1},
    {"syncSepThreshold", 17, 7, 8},
    {"preCoast", 18, 7, 8},
    {"postCoast", 19, 7, 8},
    {"hsyncDetect", 20, 7, 1},
    {"AHS", 20, 6, 1},
    {"detectedHSyncInPol", 20, 5, 1},
    {"vsyncDetect", 20, 4, 1},
    {"AVS", 20, 3, 1},
    {"detectedVSyncOutPol", 20, 2, 1},
    {"sogDetect", 20, 1, 1},
    {"detectedCoastPol", 20, 0, 1},
    {"channelMode", 21, 7, 1},
    {"outputMode", 21, 6, 1},
    {"outputPortPhase", 21, 5, 1},
    {"outputMode422", 21, 4, 1},
    {"inputMux", 21, 3, 1},
    {"analogBWControl", 21, 2, 2},
    {"extClockSel", 21, 0, 1},
    {"test1", 22, 7, 8},
    {"test2", 23, 7, 8},
    {"test3", 24, 7, 8},
    {"test4", 25, 7, 8},
};

// Shows the value in decimal and hex; a line longer than the buffer would be cut, losing its
// newline.
void line(std::string& out, const char* name, int value) {
  char text[80];
  snprintf(text, sizeof text, "%s = %d = 0x%x\n", name, value, value);
  out += text;
}
}  // namespace

std::string adcDumpText(const adcState_t* state) {
  std::string out;
  for (const adcField& f : ADC_FIELDS) {
    // Moves the field's lowest bit to bit 0, then masks off its upper neighbours. For "current"
    // (register 3, high 5, width 3) the shift is 3 and the mask 7, so 0x28 gives 5.
    int value = state->regs[f.reg] >> (f.high + 1 - f.width) & ((1 << f.width) - 1);
    line(out, f.name, value);
    // The divider spans two registers, so it follows the row of its low half: 0x69 and 0xD0
    // combine to 0x69D, printed as 1693.
    if (f.reg == ADC_REG_PLL_LSB) line(out, "-> PLL", adcPllDivider(state));
  }
  return out;
}

int adcDump(const adcState_t* state) {
  fputs(adcDumpText(state).c_str(), stdout);
  return 0;
}
