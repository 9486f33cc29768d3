// Lockout and ask-for-control requests to the local console.
#include "common/log.h"
#include "common/sessions.h"
#include "indev/indev.h"
#include "indev/lcpipe.h"

int indevLocalLockout(indevState_t* state, int on, const session_t* uses) {
  // Recorded once the console has it: a change lost with a broken link (the
  // console restarted) differs from the state at the next check and is sent
  // again, instead of leaving the console locked out for good.
  if (localconSend(localconLockout(on, uses ? usesGetIndex(uses) : LOCALCON_NO_SESSION)) != 0) return -1;
  state->localLockout = on ? 1 : 0;
  return 0;
}

int indevAskForControl(indevState_t*, const session_t* uses) {
  my_assert(uses);
  const localconMsg_t msg = localconAskForControl(usesGetIndex(uses));
  if (localconSend(msg) == 0 || localconSend(msg) == 0) return 0;
  logIt(LOG_PRIO_LOCAL0_ERR, "Unable to send req for control to OSD?!");
  return -1;
}
