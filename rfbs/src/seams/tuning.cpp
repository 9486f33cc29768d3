// Stand-in for video tuning: ADC set-up per mode, automatic phase and
// centring, the mode memory and the colour presets. Each call says once that
// tuning is not built and changes nothing, so the capture runs with the ADC
// and the capture window as they are; the calls that report success fail.
#include "common/seam.h"
#include "rfbs/tune.h"

namespace {
constexpr const char* TUNING = "video tuning (ADC set-up, auto-phase, centring)";
}  // namespace

void setupADC(adcState_t*, const vmode_t*) { seamNotBuilt(TUNING); }
void videoLoadAdcOffsets() { seamNotBuilt(TUNING); }
void videoRequestCentre(screen_t*) { seamNotBuilt(TUNING); }
void videoModeMemory(screen_t*) { seamNotBuilt(TUNING); }
void videoModeMemorySave(screen_t*) { seamNotBuilt(TUNING); }
int videoAutoPhase(screen_t*) { return seamNotBuilt(TUNING); }
void videoFineTuneXY(screen_t*) { seamNotBuilt(TUNING); }
void videoSetPhase(int) { seamNotBuilt(TUNING); }
void videoStepPhase(int) { seamNotBuilt(TUNING); }
void videoStartAutoPhase(screen_t*) { seamNotBuilt(TUNING); }
int videoLoadPreset(screen_t*, int) { return seamNotBuilt("loading the ADC colour presets"); }
