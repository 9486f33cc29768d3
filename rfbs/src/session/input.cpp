// The viewer's keys and pointer on their way to the host: the in-view menu
// key (F7 twice), the slow-link key filter, AltGr emulation with modifier
// tracking, pointer coalescing, Mac pointer scaling and M-AutoSync, which
// resynchronises the host's mouse when its pointer drifts from the viewer's.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "common/clock.h"
#include "common/sessions.h"
#include "indev/indev.h"
#include "input_internal.h"
#include "keymap/keysyms.h"
#include "keymap/keytables.h"
#include "rfbs/client.h"
#include "rfbs/messages.h"
#include "rfbs/update.h"
#include "menus/menu_actions.h"

namespace {
constexpr int MENU_KEY_SECONDS = 2;

// The six modifiers whose state is tracked, in the order they are restored.
constexpr uint32_t MODIFIERS[VNC_MODIFIER_COUNT] = {KEYSYM_SHIFT_R,   KEYSYM_SHIFT_L, KEYSYM_CONTROL_R,
                                                    KEYSYM_CONTROL_L, KEYSYM_ALT_R,   KEYSYM_ALT_L};
constexpr int MOD_CONTROL_L = 3, MOD_ALT_R = 4;

// Keys that pass the slow-link filter unchanged: locks, print, pause and modifiers.
constexpr uint32_t FILTER_PASS[] = {KEYSYM_NUM_LOCK,  KEYSYM_CAPS_LOCK, KEYSYM_SCROLL_LOCK, KEYSYM_PRINT,
                                    KEYSYM_PAUSE,     KEYSYM_SHIFT_R,   KEYSYM_SHIFT_L,     KEYSYM_CONTROL_R,
                                    KEYSYM_CONTROL_L, KEYSYM_ALT_R,     KEYSYM_ALT_L,       KEYSYM_META_R,
                                    KEYSYM_META_L};

// Mac pointer scaling: 64/75 about the centre.
constexpr int MAC_NUM = 64, MAC_DEN = 75;
// Pointer events held back before one is sent anyway.
constexpr int MAX_POINTER_HELD = 10;

// M-AutoSync.
constexpr int SYNC_STILL_EVENTS = 10;
constexpr int SYNC_MOVE_LIMIT = 9;
constexpr int SYNC_JUMP_LIMIT = 64;
constexpr int SYNC_NEAR = 32;
constexpr int SYNC_FALSE_LIMIT = 10;
constexpr int64_t SYNC_FALSE_WINDOW_S = 119;
constexpr const char* SYNC_OFF_TEXT = "Too many false positives? Turning off M-AutoSync feature.";

// A session ended by a signal lets go of what it holds before it dies,
// unless the signal came in the middle of a host call (the record is then
// half changed and the port may carry half a key's bytes).
volatile sig_atomic_t inHostCall = 0;
vncClient_t* releaseOnSignal = nullptr;

struct hostCall_t {
  hostCall_t() {
    inHostCall = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~hostCall_t() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    inHostCall = 0;
  }
};

void onSessionSignal(int sig) {
  if (!inHostCall && releaseOnSignal) vncInputRelease(releaseOnSignal);
  signal(sig, SIG_DFL);
  raise(sig);
}

void hostKey(vncClient_t* cl, int down, uint32_t keysym) {
  hostCall_t call;
  indevHandleVNCKey(cl->indev, down, keysym);
  vncHostHeld_t& held = cl->held;
  int at = 0;
  while (at < held.count && held.keys[at] != keysym) at++;
  if (down && at == held.count && held.count < VNC_MAX_HELD) held.keys[held.count++] = keysym;
  if (!down && at < held.count) {
    for (int i = at + 1; i < held.count; i++) held.keys[i - 1] = held.keys[i];
    held.count--;
  }
}

void hostPointer(vncClient_t* cl, int buttons, int x, int y) {
  hostCall_t call;
  indevHandleVNCMouse(cl->indev, buttons, x, y);
  vncHostHeld_t& held = cl->held;
  held.buttons = buttons & (RFB_BUTTON_LEFT | RFB_BUTTON_MIDDLE | RFB_BUTTON_RIGHT);
  held.x = x;
  held.y = y;
}

int64_t nowSeconds() { return clockNowMs() / 1000; }

int modifierIndex(uint32_t keysym) {
  for (int i = 0; i < VNC_MODIFIER_COUNT; i++)
    if (MODIFIERS[i] == keysym) return i;
  return -1;
}

bool passesFilter(uint32_t keysym) {
  for (uint32_t k : FILTER_PASS)
    if (k == keysym) return true;
  return false;
}

void touchActivity(vncClient_t* cl) {
  if (cl->user) cl->user->lastActive = static_cast<uint32_t>(sessionNowSeconds());
}

void pointerToHost(vncClient_t* cl, int buttons, int x, int y) {
  hostPointer(cl, buttons, x, y);
  vncAutoSync(cl, buttons, x, y);
}

// Keys pressed under emulated AltGr and not yet released: a second press of
// one of them is the viewer's auto-repeat, a press of another is typed too.
int altGrHeldAt(const vncKeyState_t& keys, uint32_t keysym) {
  for (int i = 0; i < keys.altGrCount; i++)
    if (keys.altGrHeld[i] == keysym) return i;
  return -1;
}
}  // namespace

void vncHostKey(vncClient_t* cl, int down, uint32_t keysym) { hostKey(cl, down, keysym); }

int64_t sessionNowSeconds() {
  if (clockIsVirtual()) return clockNowMs() / 1000;
  return static_cast<int64_t>(time(nullptr));
}

void vncInputStateReset(vncClient_t* cl) {
  cl->keys = vncKeyState_t{};
  cl->autoSync = vncAutoSync_t{};
  cl->held = vncHostHeld_t{};
}

void vncInputRelease(vncClient_t* cl) {
  if (!cl->indev) return;
  indevState_t* state = cl->indev;
  vncHostHeld_t& held = cl->held;
  hostCall_t call;
  // Keys first, then the modifiers that went with them, each newest first.
  for (bool modifiers : {false, true})
    for (int i = held.count - 1; i >= 0; i--) {
      const uint32_t k = held.keys[i];
      if ((modifierIndex(k) >= 0) == modifiers) indevHandleVNCKey(state, 0, k);
    }
  if (held.buttons) indevHandleVNCMouse(state, 0, held.x, held.y);
  held = vncHostHeld_t{};
  // Nothing is held back or emulated any more; the held menu key is forgotten.
  cl->keys = vncKeyState_t{};
}

void vncInputReleaseOnSignals(vncClient_t* cl) {
  releaseOnSignal = cl;
  struct sigaction sa {};
  sa.sa_handler = onSessionSignal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

void vncHandlePointer(vncClient_t* cl, int x, int y, int buttons) {
  const int previous = cl->ptrButtons;
  cl->ptrX = x;
  cl->ptrY = y;
  cl->ptrButtons = static_cast<uint8_t>(buttons);
  if (buttons != 0) touchActivity(cl);

  if (cl->mode & MODE_THUMBNAIL) {
    if (buttons == 0 && previous != 0) vncGoThumbnail(cl, 0);
    return;
  }
  if (cl->scale) return;
  if (winPointerEvent(cl, buttons, x, y) || (cl->mode & MODE_LOGIN_PENDING)) return;
  if (vncUpdateViewOnly(cl)) {
    if (buttons == 0 && previous != 0) vctrlViewOnly(cl);
    return;
  }
  if (cl->inputReadViewOnly) return;  // sent while another viewer had control
  if (cl->macMouse && screen) {
    const int w = screen->width, h = screen->height;
    x = (x - w / 2) * MAC_NUM / MAC_DEN + w / 2;
    y = (y - h / 2) * MAC_NUM / MAC_DEN + h / 2;
    cl->ptrX = x;
    cl->ptrY = y;
  }
  if (buttons == previous && cl->ptrPending <= MAX_POINTER_HELD) {
    cl->ptrPending++;  // the main loop sends the last position
    return;
  }
  if (cl->ptrPending == 0 || buttons == previous) {
    cl->ptrPending = 0;
    pointerToHost(cl, buttons, x, y);
    return;
  }
  // The buttons changed while motion was held: the new position first, under
  // the old buttons; the main loop then sends the new buttons.
  hostPointer(cl, previous, x, y);
  cl->ptrPending = 1;
}

void vncFlushPointer(vncClient_t* cl) {
  if (cl->ptrPending == 0) return;
  cl->ptrPending = 0;
  // Control may have moved to another viewer since the motion was held.
  if (cl->scale || (cl->mode & MODE_LOGIN_PENDING) || vncUpdateViewOnly(cl)) return;
  pointerToHost(cl, cl->ptrButtons, cl->ptrX, cl->ptrY);
}

void vncAutoSync(vncClient_t* cl, int buttons, int x, int y) {
  vncAutoSync_t& autoSync = cl->autoSync;
  if (!(cl->linkFlags & LINK_AUTOSYNC) || cl->indev->usbMouseAbsolute || !screen) return;
  if (buttons != 0) {
    autoSync.still = 0;
    return;
  }
  const int moved = abs(x - autoSync.lastX) + abs(y - autoSync.lastY);
  autoSync.lastX = x;
  autoSync.lastY = y;
  if (moved >= SYNC_MOVE_LIMIT) {
    autoSync.still = 0;
    return;
  }
  if (++autoSync.still < SYNC_STILL_EVENTS) return;

  const int32_t moves = screen->pointerMoves;
  if (moves == autoSync.movesUsed || moves == 0 || abs(screen->pointerDx) > SYNC_JUMP_LIMIT ||
      abs(screen->pointerDy) > SYNC_JUMP_LIMIT)
    return;
  autoSync.movesUsed = moves;
  if (abs(x - screen->pointerX) <= SYNC_NEAR && abs(y - screen->pointerY) <= SYNC_NEAR) return;

  autoSync.still = 0;
  indevResync(cl->indev, 1);
  tbMarkAutoSync(cl);

  if (!cl->user || usesHasPreference(cl->user, 'M') || autoSync.falsePositives == -1) return;
  const int64_t now = nowSeconds();
  if (now - autoSync.falseStart > SYNC_FALSE_WINDOW_S) {
    autoSync.falsePositives = 1;
    autoSync.falseStart = now;
  } else if (++autoSync.falsePositives >= SYNC_FALSE_LIMIT) {
    cl->linkFlags &= ~LINK_AUTOSYNC;
    autoSync.falsePositives = -1;
    vncInfoWindow(cl, SYNC_OFF_TEXT, VNC_INFO_MS);
  }
}

void vncHandleKey(vncClient_t* cl, int down, uint32_t keysym) {
  if (cl->scale) return;
  touchActivity(cl);
  if (winKeyEvent(cl, down, keysym) || (cl->mode & MODE_LOGIN_PENDING)) return;
  // A key sent while another viewer had control reaches no host, even when
  // control came to this one before it was handled.
  bool viewOnly = vncUpdateViewOnly(cl) || cl->inputReadViewOnly;
  vncKeyState_t& keys = cl->keys;

  // F7 press, release, press, release in turn: held back; the second
  // release within 2 s opens the in-view menu.
  if (keysym == KEYSYM_F7 && (keys.f7Held % 2 == 0) == (down != 0)) {
    if (++keys.f7Held == 2) keys.f7Time = nowSeconds();
    if (keys.f7Held == 4) {
      if (nowSeconds() - keys.f7Time < MENU_KEY_SECONDS) {
        keys.f7Held = 0;
        vctrlMainMenu(cl);
      } else {
        if (!viewOnly) {
          vncKeyToHost(cl, 1, KEYSYM_F7);
          vncKeyToHost(cl, 0, KEYSYM_F7);
        }
        keys.f7Held = 2;
        keys.f7Time = nowSeconds();
      }
    }
    return;
  }

  keys.f7Time = 0;
  if (keys.f7Held && !viewOnly)
    for (int i = 0; i < keys.f7Held; i++) vncKeyToHost(cl, i % 2 == 0, KEYSYM_F7);
  keys.f7Held = 0;
  if (vncUpdateViewOnly(cl)) {
    vctrlViewOnly(cl);
    return;
  }
  if (cl->inputReadViewOnly) return;

  if ((cl->linkFlags & LINK_KEY_FILTER) && !passesFilter(keysym)) {
    // Slow link: a key never repeats on the host for want of its release.
    if (down) {
      vncKeyToHost(cl, 1, keysym);
      vncKeyToHost(cl, 0, keysym);
    }
    return;
  }
  vncKeyToHost(cl, down, keysym);
}

void vncKeyToHost(vncClient_t* cl, int down, uint32_t keysym) {
  vncKeyState_t& keys = cl->keys;
  uint8_t shift = 0, altgr = 0, numlock = 0;
  if (!keysymToKey(keysym, &shift, &altgr, &numlock)) {
    hostKey(cl, down, keysym);
    return;
  }
  bool send = true;
  const int m = modifierIndex(keysym);
  if (m >= 0) {
    keys.wanted[m] = down != 0;
    if (!down && keys.altGr)
      send = false;  // restored once the AltGr key is released
    else
      keys.sent[m] = down != 0;
  } else if (altgr) {
    if (down && !keys.altGr && !keys.sent[MOD_CONTROL_L] && !keys.sent[MOD_ALT_R]) {
      hostKey(cl, 1, MODIFIERS[MOD_CONTROL_L]);
      hostKey(cl, 1, MODIFIERS[MOD_ALT_R]);
      keys.sent[MOD_CONTROL_L] = keys.sent[MOD_ALT_R] = true;
      keys.altGr = true;
      keys.altGrCount = 0;
    }
    if (keys.altGr) {
      const int at = altGrHeldAt(keys, keysym);
      if (down && at >= 0) {
        send = false;  // auto-repeat under emulation: one press is enough
      } else if (down) {
        if (keys.altGrCount < VNC_ALTGR_HELD) keys.altGrHeld[keys.altGrCount++] = keysym;
      } else {
        if (at >= 0) {
          for (int i = at + 1; i < keys.altGrCount; i++) keys.altGrHeld[i - 1] = keys.altGrHeld[i];
          keys.altGrCount--;
        }
        if (keys.altGrCount == 0) keys.altGr = false;  // the last AltGr key is up
      }
    }
  }
  if (send) hostKey(cl, down, keysym);
  if (keys.altGr) return;
  for (int i = 0; i < VNC_MODIFIER_COUNT; i++)
    if (keys.sent[i] != keys.wanted[i]) {
      hostKey(cl, keys.wanted[i], MODIFIERS[i]);
      keys.sent[i] = keys.wanted[i];
    }
}

void vncTakePopup(vncClient_t* cl) {
  if (!screen || screen->popupReq == 0 || vncUpdateViewOnly(cl)) return;
  const int key = screen->popupReq;
  screen->popupReq = 0;
  vctrlDebugKey(cl, key);
}
