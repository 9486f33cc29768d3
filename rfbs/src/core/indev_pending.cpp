// The calls into the input library, which is not built yet: the state record
// is kept as the library keeps it; nothing reaches the host's input
// emulations or the local console.
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "rfbs/indev_pending.h"

namespace {
constexpr uint8_t SCAN_SET_AFTER_SETUP = 2;

void notBuilt() {
  static bool said = false;
  if (said) return;
  said = true;
  fprintf(stderr, "rfbs: the input library (host keyboard and mouse, local console) is not built yet\n");
}
}  // namespace

void indevSetup(indevState_t* state, int instance) {
  my_assert(instance == 0);
  memset(state, 0, sizeof *state);
  state->scanSet = SCAN_SET_AFTER_SETUP;
}

int indevSelect(indevState_t*, int index) {
  my_assert(index == 0);
  notBuilt();
  return 0;
}

void indevLocalLockout(indevState_t* state, int on, session_t*) {
  state->lockout = static_cast<uint8_t>(on != 0);
  notBuilt();
}

void indevSetScreenXY(indevState_t* state, const vmode_t* mode, int status) {
  if (status == 0) {
    state->maxX = mode->width - 1;
    state->maxY = mode->height - 1;
  }
  notBuilt();
}

void indevResync(indevState_t*, int) { notBuilt(); }
