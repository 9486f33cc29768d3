// The lightpen relay: with a lightpen adapter configured, remote pointer
// positions go to the local console, which drives the adapter's virtual pen.
#include "common/log.h"
#include "common/tf.h"
#include "indev/indev.h"
#include "indev/lcpipe.h"
#include "indev/touch.h"

uint8_t lightpenEnabled = 0;

void lightpenSetup(indevState_t* state) {
  lightpenEnabled = cfgIsDefined("lightpenCal") ? 1 : 0;
  if (!lightpenEnabled) return;
  logIt(LOG_PRIO_LOCAL0_NOTICE, "Lightpen interface support enabled (libindev)");
  if (state->maxX == 0) {
    state->maxX = 800;
    state->maxY = 600;
  }
}

void lightpenMouseXY(indevState_t* state, int buttons, int x, int y) {
  if (x > state->maxX) x = state->maxX;
  if (y > state->maxY) y = state->maxY;
  localconSend(localconLightpen(x, y, buttons));
  state->lastX = x;
  state->lastY = y;
}

void lightpenMouseRel(indevState_t* state, int dx, int dy, int, int buttons) {
  if (!lightpenEnabled) return;
  int x = state->lastX + dx, y = state->lastY + dy;
  x = x < 0 ? 0 : x > state->maxX ? state->maxX : x;
  y = y < 0 ? 0 : y > state->maxY ? state->maxY : y;
  lightpenMouseXY(state, buttons, x, y);
}
