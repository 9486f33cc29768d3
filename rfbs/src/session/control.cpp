// Sharing between the viewers of the five session slots: who controls
// keyboard and pointer, and the view-only state that follows from it.
#include <unistd.h>

#include "common/procsvc.h"
#include "common/sessions.h"
#include "common/tf.h"
#include "rfbs/client.h"
#include "rfbs/messages.h"
#include "menus/menu_actions.h"

namespace {
constexpr uint32_t NO_SHARING_HIDE = 2;  // a viewer without control sees no picture

// Whether this session process still holds its slot. A session whose slot
// was freed (idle logout, a forced take-over) or taken by another process
// controls nothing.
bool holdsSlot(const vncClient_t* cl) {
  return screen && cl->slot >= 0 && cl->slot < SCREEN_SLOTS && screen->slots[cl->slot].pid == selfPid();
}
constexpr uint32_t CLASS_VIEW_ONLY = 1;  // "user_<n>_class"
}  // namespace

int vncSlotViewOnlyUser(int slot) {
  // Without listed users there is no class to look up (nor a session table to map).
  if (!screen || slot < 0 || slot >= SCREEN_SLOTS || cfgGetN("numusers") == 0) return 0;
  const session_t* user = usesGetFromIndex(screen->slots[slot].session);
  if (!user || !user->inUse || user->admin) return 0;
  char key[MAX_KEY_LEN];
  return usesUserKey(user, "class", key, sizeof key) == 0 && cfgGetN(key) == CLASS_VIEW_ONLY ? 1 : 0;
}

int vncIsViewOnly(const vncClient_t* cl) {
  // Until the in-view login succeeds the viewer controls nothing.
  return !holdsSlot(cl) || (cl->mode & MODE_LOGIN_PENDING) || vncSlotViewOnlyUser(cl->slot) ||
                 (cfgGetN("allShared") == 0 && !(screen->slots[cl->slot].flags & SLOT_HAS_CONTROL))
             ? 1
             : 0;
}

int vncUpdateViewOnly(vncClient_t* cl) {
  const bool viewOnly = vncIsViewOnly(cl) != 0;
  const bool was = (cl->mode & MODE_VIEW_ONLY) != 0;
  if (viewOnly == was) return viewOnly;

  if (viewOnly) {
    cl->mode |= MODE_VIEW_ONLY;
    // Control moved away: what this viewer still holds down must not stay
    // held on the host for the next one.
    vncInputRelease(cl);
  } else
    cl->mode &= ~MODE_VIEW_ONLY;
  const uint32_t noSharing = cfgGetN("noSharing");
  if (noSharing == NO_SHARING_HIDE && viewOnly)
    cl->mode |= MODE_HIDDEN;
  else
    cl->mode &= ~MODE_HIDDEN;
  if (noSharing == NO_SHARING_HIDE) cl->wantFull = WANT_FULL;  // hidden fill, or the picture back
  if (cfgGetN("osdVeto") != 0) vctrlRemoteControlFloater(cl, viewOnly ? 0 : 1);
  return viewOnly;
}

void vncClaimControlAfterLogin(vncClient_t* cl) {
  if (!screen || !holdsSlot(cl) || cfgGetN("osdVeto") != 0 || vncSlotViewOnlyUser(cl->slot)) return;
  for (const screenSlot_t& slot : screen->slots)
    if (slot.pid != 0 && (slot.flags & SLOT_HAS_CONTROL)) return;
  screen->slots[cl->slot].flags |= SLOT_HAS_CONTROL;
}

void vncGiveControl(vncClient_t* cl, int toSelf) {
  if (!screen) return;
  // A user who may only watch takes control from nobody.
  if (toSelf && holdsSlot(cl) && vncSlotViewOnlyUser(cl->slot)) return;
  for (screenSlot_t& slot : screen->slots) slot.flags &= ~SLOT_HAS_CONTROL;
  if (toSelf) {
    if (holdsSlot(cl)) screen->slots[cl->slot].flags |= SLOT_HAS_CONTROL;
  } else {
    int other = -1;
    for (int i = 0; i < SCREEN_SLOTS; i++)
      if (i != cl->slot && screen->slots[i].pid != 0 && !vncSlotViewOnlyUser(i)) other = i;
    if (other >= 0) screen->slots[other].flags |= SLOT_HAS_CONTROL;
  }
  vncUpdateViewOnly(cl);
}
