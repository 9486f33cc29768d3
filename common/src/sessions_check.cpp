// The periodic clean-up of the session table: the idle rule, and logouts of
// idle sessions and of sessions whose serving process is gone.
#include <signal.h>

#include <cerrno>

#include "common/tf.h"
#include "sessions_internal.h"

namespace {

// Below this the unit's clock has not been set since power-up.
constexpr int64_t kClockSetAfter = 100000;

// Only "no such process" means gone: EPERM is a live process of another user.
bool processGone(int32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) < 0 && errno == ESRCH; }

}  // namespace

int usesIsIdle(const session_t* slot) {
  const int64_t timeout = cfgGetN("idleTimeout");
  if (!slot || timeout <= 0) return 0;
  const int64_t now = usesNow();
  if (now <= kClockSetAfter) return 0;
  return now - int64_t(slot->lastActive) > timeout ? 1 : 0;
}

void usesUpdateCheck() {
  session_t* slots = usesSlots();
  // Locked so that a slot freed and claimed again meanwhile is not ended by a
  // decision taken on its previous session.
  usesLock lock;
  for (int i = 0; i < MAX_CONCURRENT_USERS; ++i) {
    session_t* slot = &slots[i];
    if (!slot->inUse || slot->kind == SESSION_HARDWIRED) continue;
    if (slot->kind != SESSION_VNC && usesIsIdle(slot)) {
      usesLogout(slot, 1, "Idle time out");
    } else if (slot->kind != SESSION_WEB && slot->pid > 0 && processGone(slot->pid)) {
      usesLogout(slot, 1, "Dead process");
    }
  }
}
