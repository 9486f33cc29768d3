// Stand-in for the touch-screen emulation and the lightpen relay, which are
// not built yet: a unit configured for either says so at start and keeps both
// off, so remote pointer events go to the emulated mice as without them.
#include "common/seam.h"
#include "common/tf.h"
#include "indev/indev.h"
#include "indev/touch.h"

uint8_t touchEnabled = 0;
uint8_t lightpenEnabled = 0;

void touchSetup(indevState_t*) {
  touchEnabled = 0;
  if (cfgIsDefined("touchCal")) seamNotBuilt("touch-screen emulation (touchCal ignored)");
}

void lightpenSetup(indevState_t*) {
  lightpenEnabled = 0;
  if (cfgIsDefined("lightpenCal")) seamNotBuilt("the lightpen relay (lightpenCal ignored)");
}

// Both stay off, so there is nothing to report.
void touchMouseXY(indevState_t*, int, int, int) {}
void lightpenMouseXY(indevState_t*, int, int, int) {}
void touchMouseRel(indevState_t*, int, int, int, int) {}
void lightpenMouseRel(indevState_t*, int, int, int, int) {}
