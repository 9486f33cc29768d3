// Lockout and ask-for-control requests to the local console.
#include "common/log.h"
#include "common/sessions.h"
#include "indev/indev.h"
#include "indev/lcpipe.h"

int indevLocalLockout(indevState_t* state, int on, const session_t* uses) {
  state->localLockout = on ? 1 : 0;
  return localconSend(localconLockout(on, uses ? usesGetIndex(uses) : LOCALCON_NO_SESSION)) == 0 ? 0 : -1;
}

int indevAskForControl(indevState_t*, const session_t* uses) {
  my_assert(uses);
  const localconMsg_t msg = localconAskForControl(usesGetIndex(uses));
  if (localconSend(msg) == 0 || localconSend(msg) == 0) return 0;
  logIt(LOG_PRIO_LOCAL0_ERR, "Unable to send req for control to OSD?!");
  return -1;
}
