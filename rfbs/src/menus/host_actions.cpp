// The main menu's actions on the host and the session: power and reset
// (through the IPMI client, after a confirmation), the mouse and keyboard
// resets, USB replug, pointer scaling, thumbnails, control and logout.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "common/clock.h"
#include "common/mux.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "indev/indev.h"
#include "keymap/keysyms.h"
#include "menus/menus.h"
#include "rfbs/client.h"
#include "rfbs/inview.h"
#include "rfbs/messages.h"
#include "rfbs/tune.h"
#include "rfbs/update.h"
#include "usbemu/usbemu.h"

namespace {
constexpr int USB_REPLUG_MS = 10000;
constexpr int PS2_SETTLE_MS = 1000;
constexpr int CYCLE_RESTORE_MS = 5000;

// Waits in the session process (the menus' resets are meant to block it).
void pause(int ms) {
  // Under a virtual clock the wait only moves that clock forward, and no real time is spent.
  if (clockIsVirtual())
    clockAdvanceMs(ms);
  else
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// Runs an IPMI power command; a refusal replaces the done message.
void power(win_t* confirmed, int command, const char* failure) {
  // Zero means the command was accepted. The done message is already up by then, so success needs
  // no further text.
  if (ipmiCommand(command) != 0) confirmReport(confirmed, failure);
}
void doReset(win_t* w) { power(w, 'r', "Host reset FAILED."); }
void doOn(win_t* w) { power(w, 'n', "Power on FAILED."); }
void doOff(win_t* w) { power(w, 'f', "Power off FAILED."); }

// Timer callback. The null question makes vctrlConfirm run doOn straight away, and the notice
// changes to "Restoring power." with a fresh time-out.
void restorePower(void* vc) { vctrlConfirm(static_cast<vncClient_t*>(vc), nullptr, doOn, "Restoring power."); }
// A cycle the power service does not acknowledge is done here: power on
// again 5 seconds later (a failure then shows in the window). The session's
// own timer does it, so dismissing the notice or opening another window
// cannot leave the host off; the notice stays up until then.
void doCycle(win_t* w) {
  // Zero means the power service does the whole cycle itself, so no timer is needed.
  if (ipmiCommand('c') == 0) return;
  // confirmDone set the closing time-out just before calling this function; here it is cancelled.
  winSetTimer(w, 0, 0, nullptr);
  // Removes a restore still waiting from an earlier cycle, so that only one is pending. A second
  // cycle 3 seconds after the first gives one power-on at 8 seconds, not two at 5 and 8.
  muxTimerDel(1, restorePower, w->vc);
  muxTimer(CYCLE_RESTORE_MS, 1, restorePower, w->vc);
}

// Resyncs, recovers the devices and resyncs again, with a pause of one second before each round,
// so the session is blocked for about two seconds.
void doPs2Reset(win_t* w) {
  indevState_t* in = w->vc->indev;
  if (!in) return;
  pause(PS2_SETTLE_MS);
  indevResync(in, 0);
  indevRecover(in);
  pause(PS2_SETTLE_MS);
  indevResync(in, 0);
  // Sends a key-up for both sides of the four modifiers, so that none stays held down on the host
  // after the reset.
  for (uint32_t k : {KEYSYM_META_L, KEYSYM_SHIFT_L, KEYSYM_ALT_L, KEYSYM_CONTROL_L, KEYSYM_META_R, KEYSYM_SHIFT_R,
                     KEYSYM_ALT_R, KEYSYM_CONTROL_R})
    indevHandleVNCKey(in, 0, k);
}

void doUsbReplug(win_t* w) {
  // Kept in a variable because both open and perror use its c_str().
  const std::string path = unitPath(USBEMU_DEVICE);
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    perror(path.c_str());
    confirmReport(w, "USB replug FAILED: no USB device.");
    return;
  }
  const bool ok = ioctl(fd, USBEMU_DISCONNECT) == 0;
  pause(USB_REPLUG_MS);
  // Tried even if the disconnect failed, so no path after a successful open skips the reconnect.
  // The ten-second pause before it blocks the session.
  const bool back = ioctl(fd, USBEMU_CONNECT) == 0;
  // Done after the reconnect, when the host has the USB device back.
  if (w->vc->indev) indevResync(w->vc->indev, 0);
  close(fd);
  if (!ok || !back) confirmReport(w, "USB replug FAILED.");
}
}  // namespace

// Gives null for a missing object or one without a window. The handlers call it first and may use
// obj freely once it returns a session.
vncClient_t* objSession(const winObj_t* obj) { return obj && obj->parent ? obj->parent->vc : nullptr; }

// Brings the session's view-only state up to date before testing it. When the result is true,
// vctrlViewOnly has already been called, so callers just return.
bool menuViewOnly(vncClient_t* vc) {
  if (!vncUpdateViewOnly(vc)) return false;
  vctrlViewOnly(vc);
  return true;
}

// Bars and borderless windows stay up after a click; other windows are hidden. obj must not be
// null.
void menuHideWindow(const winObj_t* obj) {
  win_t* win = obj->parent;
  if (win && !(win->flags & (WIN_BAR | WIN_BORDERLESS))) winSetVisible(win, 0, 0);
}

bool itemDimmed(const winObj_t* obj) { return obj->step && obj->step->disabled; }

void vctrlBandwidth(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc || !obj->step) return;
  // There is no view-only check: the setting concerns this session's own link. The main menu and
  // the toolbar are then both updated to match.
  vncLinkSpeed(vc, obj->step->arg);
  vctrlUpdateMain(1);
  tbUpdate(1);
}

void vctrlHardReset(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc || menuViewOnly(vc)) return;
  // Nothing happens to the host yet: doReset is only stored and runs when Yes is chosen. The other
  // power actions work the same way.
  vctrlConfirm(vc, "Are you sure you want to RESET this host?", doReset, "Host reset.");
}
void vctrlPowerOn(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc || menuViewOnly(vc)) return;
  vctrlConfirm(vc, "Are you sure you want to power ON this host?", doOn, "Power turned ON.");
}
void vctrlPowerOff(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc || menuViewOnly(vc)) return;
  vctrlConfirm(vc, "Are you sure you want to power OFF this host?", doOff, "Power turned OFF.");
}
void vctrlPowerCycle(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc || menuViewOnly(vc)) return;
  // The done text is picked when the question is asked, not when it is answered: with the IPMI
  // service available the cycle has started, otherwise doCycle restores the power after 5 seconds.
  vctrlConfirm(vc, "Are you sure you want to POWER CYCLE this host?", doCycle,
               ipmiAvailable() ? "Power cycle started." : "Power off (for 5 seconds).");
}
void vctrlPowerToggle(winObj_t* obj, winEvent_t* ev) {
  vncClient_t* vc = objSession(obj);
  if (!vc) return;
  // A session without an input device state counts as a host that is off, so it is asked about
  // power on. The view-only check is left to the two functions called.
  if (vc->indev && vc->indev->hostAlive)
    vctrlPowerOff(obj, ev);
  else
    vctrlPowerOn(obj, ev);
}

void vctrlMouseResync(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc || menuViewOnly(vc) || !vc->indev) return;
  // A host that runs the USB mouse in absolute mode never drifts.
  if (vc->indev->usbMouseAbsolute) return;
  vncInfo(vc, "Mouse resynchronized.");
  indevResync(vc->indev, 0);
  menuHideWindow(obj);
  // After the resync the viewer's last pointer position is sent again, with no button pressed, so
  // the host's pointer moves back under the viewer's.
  indevHandleVNCMouse(vc->indev, 0, vc->ptrX, vc->ptrY);
}

void vctrlPs2Reset(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc || menuViewOnly(vc)) return;
  vctrlConfirm(vc, "O/S on attached host must support PS/2 hot plug. Continue?", doPs2Reset,
               "All PS/2 devices have been reset.");
}

void vctrlUsbReplug(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc || menuViewOnly(vc)) return;
  vctrlConfirm(vc, "USB will be disconnected and reconnected. Continue?", doUsbReplug, "USB connection replugged.");
}

void vctrlVideoReset(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc || menuViewOnly(vc)) return;
  if (screen) videoRequestInputReset(screen);
  vncInfo(vc, "Video input reset.");
}

void vctrlMouseScaling(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc || !obj->step || menuViewOnly(vc)) return;
  // Any non-zero arg is stored as 1. "mousemac" is then enabled and "mousepc" disabled; an arg of
  // 0 does the reverse.
  vc->macMouse = obj->step->arg ? 1 : 0;
  winButtonEnable(obj->parent, 1, "mousepc", !vc->macMouse);
  winButtonEnable(obj->parent, 1, "mousemac", vc->macMouse != 0);
}

void vctrlThumbnail(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc || !obj->step || itemDimmed(obj)) return;
  // The menu goes away before the switch, since windows are full size and have no room in a
  // thumbnail.
  menuHideWindow(obj);
  vncGoThumbnail(vc, obj->step->arg);
}

void vctrlTakeControl(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc) return;
  // Read before anything below can change control; the rest of the function decides on this one
  // answer.
  const bool viewOnly = vncUpdateViewOnly(vc) != 0;
  if (vncSlotViewOnlyUser(vc->slot)) {  // this user may only watch
    menuHideWindow(obj);
    return;
  }
  // While the local console may veto, a session without control has to ask for it. One that
  // already has control goes on and can give it up.
  if (cfgGetN("osdVeto") != 0 && viewOnly) {
    vncInfoWindow(vc, "Asking local administrator for access...", 300000);
    if (vc->indev && vc->user) indevAskForControl(vc->indev, vc->user);
    menuHideWindow(obj);
    return;
  }
  // With noSharing set, only an administrator can switch control here; for other users, or a
  // session without a user, the click just hides the menu.
  if (cfgGetN("noSharing") == 0 || (vc->user && vc->user->admin)) {
    if (viewOnly) {
      vncInfo(vc, "You now have mouse and keyboard control.");
      vncGiveControl(vc, 1);
    } else {
      vncInfo(vc, "Mouse and keyboard control given up for others.");
      vncGiveControl(vc, 0);
    }
  }
  menuHideWindow(obj);
}

void vctrlLogout(winObj_t* obj, winEvent_t*) {
  // No view-only check and no question: this ends the caller's own session at once.
  if (vncClient_t* vc = objSession(obj)) vncDisconnect(vc);
}
