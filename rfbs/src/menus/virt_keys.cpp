// "VirtKeys" and the key buttons of the toolbar: single keys, combinations,
// latching modifier toggles and the external KVM switch's hot-key, all
// typed into the host for a session with control.
#include <unistd.h>

#include "common/clock.h"
#include "common/tf.h"
#include "keymap/keysyms.h"
#include "keymap/keytables.h"
#include "menus/menus.h"
#include "rfbs/client.h"
#include "rfbs/messages.h"

namespace {
winStep_t virtTable[VIRT_KEYS_ITEMS];

void tap(vncClient_t* vc, uint32_t k) {
  vncHostKey(vc, 1, k);
  vncHostKey(vc, 0, k);
}
// Modifiers around a key.
void around(vncClient_t* vc, std::initializer_list<uint32_t> mods, uint32_t k) {
  for (uint32_t m : mods) vncHostKey(vc, 1, m);
  tap(vc, k);
  for (auto m = std::rbegin(mods); m != std::rend(mods); ++m) vncHostKey(vc, 0, *m);
}
// Under a virtual clock the time is advanced instead of slept; otherwise this blocks the calling
// process.
void waitMs(int ms) {
  if (clockIsVirtual())
    clockAdvanceMs(ms);
  else
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// The VK_ codes stand for whole sequences; any other arg is itself the keysym to tap, such as
// 0xFF13 for Pause.
void sendKey(vncClient_t* vc, int32_t arg) {
  switch (arg) {
    case VK_CTRL_ALT_DEL: around(vc, {KEYSYM_CONTROL_L, KEYSYM_ALT_L}, KEYSYM_DELETE); break;
    case VK_SHIFT_PRTSCN: around(vc, {KEYSYM_SHIFT_L}, KS_PRINT_MODIFIED); break;
    case VK_KVM_MENU:
      tap(vc, KEYSYM_SCROLL_LOCK), tap(vc, KEYSYM_SCROLL_LOCK), tap(vc, KEYSYM_SPACE);
      break;
    case VK_SHIFT_ALT_TAB: around(vc, {KEYSYM_SHIFT_L, KEYSYM_ALT_L}, KEYSYM_TAB); break;
    case VK_CTRL_PRTSCN: around(vc, {KEYSYM_CONTROL_L}, KS_PRINT_MODIFIED); break;
    case VK_ALT_PRTSCN: around(vc, {KEYSYM_ALT_L}, KS_SYSRQ); break;
    default: tap(vc, static_cast<uint32_t>(arg)); break;
  }
}

// Toggles are recognised by their handler alone, so a new toggle row in the table is released with
// the others without a change here.
bool isToggle(const winStep_t& s) { return s.doit == vctrlToggleKey && s.op != wsHidden; }
}  // namespace

void diVirtKeys(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc || menuViewOnly(vc)) return;
  // Built on first use and then reused. The table must outlive this call, because its items also
  // hold the latch state that vctrlReleaseToggles reads through holder.
  if (!holder.virtKeys) {
    const int n = virtKeysBuildTable(virtTable);
    // Adding or removing a table item means changing VIRT_KEYS_ITEMS as well.
    my_assert(n == VIRT_KEYS_ITEMS);
    holder.virtKeys = winCreateFancy(vc, virtTable, n);
    my_assert(holder.virtKeys);  // "holder.virtKeys"
    holder.virtKeyTable = virtTable;
    holder.virtKeyCount = n;
  }
  winShowOnly(holder.virtKeys);
}

void vctrlSendVirtKey(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc || !obj->step || menuViewOnly(vc)) return;
  sendKey(vc, obj->step->arg);
  // Latched modifiers last for one key: with L-Ctrl latched, F5 is tapped while Ctrl is down, then
  // Ctrl goes up. The toggles belong to the VirtKeys window, so it is passed even when the button
  // pressed sits in another window.
  vctrlReleaseToggles(holder.virtKeys);
}

// Alt stays down across the whole call: for Alt-F4 the host gets Alt down, F4 down and up, the
// release of latched toggles, then Alt up.
void vctrlAltKey(winObj_t* obj, winEvent_t* ev) {
  vncClient_t* vc = objSession(obj);
  if (!vc || menuViewOnly(vc)) return;
  vncHostKey(vc, 1, KEYSYM_ALT_L);
  vctrlSendVirtKey(obj, ev);
  vncHostKey(vc, 0, KEYSYM_ALT_L);
}

void vctrlCtrlKey(winObj_t* obj, winEvent_t* ev) {
  vncClient_t* vc = objSession(obj);
  if (!vc || menuViewOnly(vc)) return;
  vncHostKey(vc, 1, KEYSYM_CONTROL_L);
  vctrlSendVirtKey(obj, ev);
  vncHostKey(vc, 0, KEYSYM_CONTROL_L);
}

// A latched toggle is shown dimmed while its key is held on the host.
void vctrlToggleKey(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc || !obj->step || menuViewOnly(vc)) return;
  winStep_t* item = obj->step;
  // The item's disabled flag is the only record of the latch. The first press sends key down and
  // passes state 0, which dims the button; the second sends key up and passes 1.
  const bool latched = item->disabled != 0;
  vncHostKey(vc, latched ? 0 : 1, static_cast<uint32_t>(item->arg));
  winButtonSetState(obj->parent, item, 1, latched ? 1 : 0);
}

void vctrlReleaseToggles(win_t* win) {
  if (!win || !holder.virtKeyTable) return;
  vncClient_t* vc = win->vc;
  // Without control nothing is sent and the latches stay as they are.
  if (!vc || vncUpdateViewOnly(vc)) return;
  for (int i = 0; i < holder.virtKeyCount; i++) {
    winStep_t& item = holder.virtKeyTable[i];
    if (!isToggle(item) || !item.disabled) continue;
    vncHostKey(vc, 0, static_cast<uint32_t>(item.arg));
    winButtonSetState(holder.virtKeys, &item, 1, 1);
  }
}

void vctrlReleaseTogglesCb(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc || menuViewOnly(vc)) return;
  vctrlReleaseToggles(obj->parent);
}

void vctrlKvmMenuKey(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc || menuViewOnly(vc)) return;
  // The setting selects the hot-key sequence; a value outside 1 to 7 sends nothing, yet the window
  // is still hidden.
  switch (cfgGetN("externalKvm")) {
    case 1:
    case 2: tap(vc, KEYSYM_SCROLL_LOCK), tap(vc, KEYSYM_SCROLL_LOCK); break;
    case 3: tap(vc, KEYSYM_SCROLL_LOCK), tap(vc, KEYSYM_SCROLL_LOCK), tap(vc, KEYSYM_SPACE); break;
    case 4:
    case 5:
      // The pauses separate the three Ctrl taps and add up to 350 ms.
      tap(vc, KEYSYM_CONTROL_L), waitMs(100), tap(vc, KEYSYM_CONTROL_L), waitMs(250), tap(vc, KEYSYM_CONTROL_L);
      break;
    case 6:
      tap(vc, KEYSYM_SCROLL_LOCK), waitMs(100), tap(vc, KEYSYM_SCROLL_LOCK), waitMs(100), tap(vc, KEYSYM_SPACE);
      break;
    case 7: tap(vc, KEYSYM_PRINT); break;
    default: break;
  }
  menuHideWindow(obj);
}
