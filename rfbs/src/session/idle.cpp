// The server process's once-a-second look at the session slots: slots of
// dead sessions are freed, idle users are logged out, and control goes to a
// live viewer when nobody has it.
#include <signal.h>
#include <sys/types.h>

#include <cerrno>

#include "common/sessions.h"
#include "common/tf.h"
#include "input_internal.h"
#include "rfbs/messages.h"
#include "rfbs/screen.h"
#include "rfbs/session.h"

namespace {
constexpr const char* IDLE_REASON = "VNC Idle timeout reached.";

void freeSlot(screenSlot_t& slot) {
  slot.flags &= ~SLOT_HAS_CONTROL;
  slot.pid = 0;
  slot.session = -1;
}

bool processGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }
}  // namespace

int vncIdleCheck(int* slotOut) {
  *slotOut = -1;
  screen_t* s = screen;
  if (!s) return 0;
  const int64_t timeout = cfgGetN("vncIdleTimeout");
  int control = -1, first = -1;
  for (int i = 0; i < SCREEN_SLOTS; i++) {
    screenSlot_t& slot = s->slots[i];
    if (slot.pid == 0) continue;
    if (processGone(slot.pid)) {
      freeSlot(slot);
      continue;
    }
    if (timeout != 0) {
      session_t* user = usesGetFromIndex(slot.session);
      if (user && user->inUse && sessionNowSeconds() - static_cast<int64_t>(user->lastActive) >= timeout) {
        usesLogout(user, 1, IDLE_REASON);
        kill(slot.pid, SIGINT);
        freeSlot(slot);
        continue;
      }
    }
    if (slot.flags & SLOT_HAS_CONTROL) control = i;
    // A viewer still at the in-view login has no user yet and never gets
    // control, nor does a user of the view-only class.
    if (first < 0 && slot.session >= 0 && !vncSlotViewOnlyUser(i)) first = i;
  }
  if (control < 0 && first >= 0 && cfgGetN("osdVeto") == 0) {
    s->slots[first].flags |= SLOT_HAS_CONTROL;
    control = first;
  }
  *slotOut = control;
  return control >= 0 ? 1 : 0;
}
