// Video tuning is not built yet: ADC set-up per mode, automatic phase and
// centring and the mode memory. Each call says so once and changes nothing,
// so the capture runs with the ADC and the window as they are.
#include <cstdio>

#include "rfbs/tune.h"

namespace {
void notBuilt() {
  static bool said = false;
  if (said) return;
  said = true;
  fprintf(stderr, "rfbs: video tuning (ADC set-up, auto-phase, centring) is not built yet\n");
}
}  // namespace

void setupADC(adcState_t*, const vmode_t*) { notBuilt(); }
void videoLoadAdcOffsets() { notBuilt(); }
void videoRequestCentre(screen_t*) { notBuilt(); }
void videoModeMemory(screen_t*) { notBuilt(); }
void videoModeMemorySave(screen_t*) { notBuilt(); }
int videoAutoPhase(screen_t*) {
  notBuilt();
  return -1;
}
void videoFineTuneXY(screen_t*) { notBuilt(); }
void videoSetPhase(int) { notBuilt(); }
void videoStepPhase(int) { notBuilt(); }
void videoStartAutoPhase(screen_t*) { notBuilt(); }
