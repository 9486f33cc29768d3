// The ADC side of tuning: set-up per mode, offsets, gains, phase, PLL
// divider and the colour presets. All go through the screen record's ADC
// shadow, one register at a time where only one changes.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/log.h"
#include "common/tf.h"
#include "fpga_regs.h"
#include "hw/config.h"
#include "rfbs/tune.h"

namespace {
// Keeps the ADC's settings in the shadow registers of the shared screen record and writes them out
// to the chip. setupADC derives the speed-dependent fields from a video mode, while the adjust,
// step and preset functions change offsets, gains, phase or PLL divider on top of that. They reach
// the shadow through the global screen pointer, so the record must exist first. Presets are stored
// as configuration text and loaded through the same adjust functions.
constexpr int PHASE_STEPS = 32;

int speedRate(const vmode_t* mode) {
  int rate = mode->clock / 1000;
  // The same doubling and halving is applied to the samples per line in setupADC, so rate and
  // divider stay in step.
  if (mode->speedMode == 0) rate *= 2;
  if (mode->speedMode == 3) rate /= 2;
  return rate;
}

uint8_t setBits(uint8_t reg, int shift, int width, int value) {
  // For shift 3 and width 3 the mask is 0x38; a value too large for the field is cut off rather
  // than spilling into its neighbours.
  const uint8_t mask = static_cast<uint8_t>(((1 << width) - 1) << shift);
  return static_cast<uint8_t>((reg & ~mask) | ((value << shift) & mask));
}

adcState_t* shadow() {
  my_assert(screen);
  return &screen->adc;
}

// Relative or absolute change of three channel values in registers first..first+2.
void adjustChannels(int values[3], const int in[3], int absolute, int reset, int hi) {
  // Absolute values are taken as they are, so a 0 means 0 here and not a reset.
  if (absolute) {
    for (int c = 0; c < 3; c++) values[c] = std::clamp(in[c], 0, hi);
    return;
  }
  // A relative change of zero in all three channels asks for the default in all three.
  if (in[0] == 0 && in[1] == 0 && in[2] == 0) {
    for (int c = 0; c < 3; c++) values[c] = reset;
    return;
  }
  for (int c = 0; c < 3; c++)
    if (in[c] == ADC_RESET_CHANNEL) {
      values[c] = reset;
      return;
    }
  for (int c = 0; c < 3; c++) values[c] = std::clamp(values[c] + in[c], 0, hi);
}

void writeRegs(adcState_t* adc, int first, int count) {
  for (int r = first; r < first + count; r++) _adcWriteReg(adc, r);
}

void setGains(adcState_t* adc, const int g[3]) {
  for (int c = 0; c < 3; c++) adc->regs[ADC_REG_GAIN + c] = static_cast<uint8_t>(g[c]);
}
void setOffsets(adcState_t* adc, const int o[3]) {
  for (int c = 0; c < 3; c++) adcSetOffset(adc, c, o[c]);
}

void presetKey(char* key, size_t size, int n) { snprintf(key, size, "adcPreset%d", n); }
}  // namespace

void setupADC(adcState_t* adc, const vmode_t* mode) {
  if (mode->speedMode < 0 || mode->speedMode > 3) __my_assert("speedMode", __FILE__, __func__, __LINE__);
  const int rate = speedRate(mode);
  uint8_t* r = adc->regs;
  // A rate of 65 selects 1 here, 2 in the mode register and 4 in the next field. The two VCO
  // writes touch separate bits, 6 to 7 and 3 to 5.
  r[ADC_REG_VCO] = setBits(r[ADC_REG_VCO], 6, 2, rate < 45 ? 0 : rate < 90 ? 1 : rate < 150 ? 2 : 3);
  r[ADC_REG_MODE] = setBits(r[ADC_REG_MODE], 1, 2, rate < 26 ? 0 : rate < 51 ? 1 : rate < 101 ? 2 : 3);
  r[ADC_REG_VCO] = setBits(r[ADC_REG_VCO], 3, 3, rate < 36 ? 2 : 4);
  int samples = mode->htotal;
  if (mode->speedMode == 0) samples *= 2;
  if (mode->speedMode == 3) samples /= 2;
  // The divider is set to one less than the samples per line: an htotal of 1344 in speed mode 0
  // gives 2 * 1344 - 1 = 2687.
  adcSetPllDivider(adc, samples - 1);
  r[ADC_REG_MODE] |= ADC_OUTPUT_MODE;
  if (mode->speedMode >= 2)
    r[ADC_REG_MODE] |= ADC_CHANNEL_MODE;
  else
    r[ADC_REG_MODE] &= static_cast<uint8_t>(~ADC_CHANNEL_MODE);
  r[ADC_REG_CLAMP_CTL] |= ADC_COAST_SELECT | ADC_POWER_UP;
  r[ADC_REG_SOG] |= 0x01;
  r[ADC_REG_TEST1] = 0xFE;
  adcWrite(adc);
}

void videoAdjustOffsets(int r, int g, int b, int absolute) {
  adcState_t* adc = shadow();
  int values[3] = {adcOffset(adc, 0), adcOffset(adc, 1), adcOffset(adc, 2)};
  const int in[3] = {r, g, b};
  // Offsets stop at 127, whereas gains use the full byte up to 255.
  adjustChannels(values, in, absolute, ADC_RESET_OFFSET, 127);
  setOffsets(adc, values);
  writeRegs(adc, ADC_REG_OFFSET, 3);
}

void videoAdjustGains(int r, int g, int b, int absolute) {
  adcState_t* adc = shadow();
  int values[3] = {adc->regs[ADC_REG_GAIN], adc->regs[ADC_REG_GAIN + 1], adc->regs[ADC_REG_GAIN + 2]};
  const int in[3] = {r, g, b};
  adjustChannels(values, in, absolute, ADC_DEFAULT_GAIN, 255);
  setGains(adc, values);
  writeRegs(adc, ADC_REG_GAIN, 3);
}

void videoLoadAdcOffsets() {
  adcState_t* adc = shadow();
  int o[3] = {ADC_DEFAULT_OFFSETS[0], ADC_DEFAULT_OFFSETS[1], ADC_DEFAULT_OFFSETS[2]};
  int gain = ADC_DEFAULT_GAIN;
  const char* value = cfgGet("adcOffsets");
  int v[4];
  // All four numbers must be present, or the defaults stay for everything. The first three are
  // offsets; the fourth is one gain shared by the three channels.
  if (value && *value && sscanf(value, "%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3]) == 4) {
    for (int c = 0; c < 3; c++) o[c] = std::clamp(v[c], 0, 127);
    gain = std::clamp(v[3], 0, 255);
  }
  const int g[3] = {gain, gain, gain};
  setOffsets(adc, o);
  setGains(adc, g);
  writeRegs(adc, ADC_REG_OFFSET, 3);
  writeRegs(adc, ADC_REG_GAIN, 3);
}

void videoSetPhase(int phase) { adcSetPhase(shadow(), phase); }

void videoStepPhase(int step) {
  if (screen->vmode.speedMode == 3) step *= 2;
  // The remainder can be negative in C++, hence the second addition: phase 2 with step -5 gives -3
  // and then 29, and phase 30 with step 5 gives 3.
  const int phase = ((adcPhase(shadow()) + step) % PHASE_STEPS + PHASE_STEPS) % PHASE_STEPS;
  adcSetPhase(shadow(), phase);
}

void videoAdjustPll(int step) {
  screen_t* s = screen;
  adcState_t* adc = shadow();
  adcSetPllDivider(adc, adcPllDivider(adc) + 8 * step);
  adcWrite(adc);
  // Marks the position as the user's, which keeps videoPollPowerIn from starting a pending
  // centring.
  s->tuneFlags |= TUNE_USER_FIXED | TUNE_CENTRED;
  s->centreTries = 0;
  // Step 0 leaves the divider value alone and puts the window back at the mode's own position.
  if (step == 0) {
    s->adjX = s->adjY = 0;
    videoWriteWindow(s);
  } else {
    // The line changed by 8 samples per step, so the window moves by half of that.
    videoSetAdjustXY(s, 4 * step, 0);
  }
}

int videoSavePreset(int n) {
  adcState_t* adc = shadow();
  readConfigUpdate();
  char key[32], value[64];
  presetKey(key, sizeof key, n);
  // Phase, three offsets, three gains: videoLoadPreset parses this same order.
  snprintf(value, sizeof value, "%d, %d,%d,%d, %d,%d,%d", adcPhase(adc), adcOffset(adc, 0), adcOffset(adc, 1),
           adcOffset(adc, 2), adc->regs[ADC_REG_GAIN], adc->regs[ADC_REG_GAIN + 1], adc->regs[ADC_REG_GAIN + 2]);
  cfgSet(key, value);
  return updateCfgSave();
}

int videoLoadPreset(int n, int wait) {
  readConfigUpdate();
  char key[32];
  presetKey(key, sizeof key, n);
  const char* value = cfgGet(key);
  int v[7];
  // Checked before a register is touched, so a missing or incomplete preset leaves the picture as
  // it was.
  if (!value || !*value || sscanf(value, "%d, %d,%d,%d, %d,%d,%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) != 7)
    return -1;
  videoSetPhase(v[0]);
  videoAdjustOffsets(v[1], v[2], v[3], 1);
  videoAdjustGains(v[4], v[5], v[6], 1);
  if (wait) {
    usleep(20 * 1000);
    // Waits for a new frame for a limited time; the result is 0 even if none arrives.
    videoRequestRefresh(screen, 1);
  }
  return 0;
}
