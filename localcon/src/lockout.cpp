// While a remote user controls the host: the lock-out notice or the watcher
// icon, the blocking of local input, the local user's actions against remote
// users, and the answer to a remote user's request for control.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/clock.h"
#include "common/log.h"
#include "common/sessions.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "hw/config.h"
#include "hw/machine.h"
#include "lightpen.h"
#include "localcon.h"
#include "screens.h"

namespace {
// Decides what the local user sees and may do while someone controls the host remotely. lockoutSet
// records the change and has the notice or icon drawn; closing the OSD or a new video mode leads
// back here for a redraw. A request for control starts in a4cAsk, which marks the session as
// pending and opens its screen. It ends in a4cTick or one of the menu hooks, which write the
// result into that session. All of this shares the state in lo, and session and asking are indexes
// with -1 for none.
constexpr int ASK_SECONDS = 120, GRANT_SECONDS = 5, RELEASED_SECONDS = 30;

struct lockoutState {
  bool active = false;
  bool icon = false;
  bool block = false;
  int32_t session = -1;
  int videoWidth = 1024, videoHeight = 768;
  int32_t asking = -1;
  int64_t askDeadline = 0;  // seconds
  // Set while the set-up button is being held to grant a request; it lets a4cTick tell a release
  // from a button never pressed.
  bool granting = false;
  bool iconShown = false;
} lo;

int64_t nowSeconds() { return clockNowMs() / 1000; }

// The two settings are independent: 1 is notice with blocking, 2 icon without, 3 icon with
// blocking. Other values give the notice and leave local input alone.
void readMode() {
  const uint32_t mode = cfgGetN("localLockout");
  lo.icon = mode == 2 || mode == 3;
  lo.block = mode == 1 || mode == 3;
}

void fullOsd() {
  mtvSetupIconMode(0, 0, 0, 0);
  lo.iconShown = false;
}

void drawNotice() {
  fullOsd();
  mtvClear(0);
  mtvTitleLine(0, "Lock-out", "");
  mtvDraw(0, 2, 2, 7, "A network user has\ncontrol over this system. ");
  // With no session index, or none found for it, the notice is drawn without user and address.
  if (const session_t* s = lo.session >= 0 ? usesGetFromIndex(lo.session) : nullptr) {
    // One byte longer than the field and zeroed, so a name that fills the field completely still
    // ends in a terminator.
    char user[sizeof s->user + 1] = {};
    std::memcpy(user, s->user, sizeof s->user);
    const std::string from = ipToStr(s->ip);
    mtvDraw(0, 2, 5, 7, "User: %s\n\nFrom: %s:%d", user, from.c_str(), s->port);
  }
  mtvOpen(0);
}

void drawIcon() {
  int posX = 80, posY = 81;
  osdGlyph_t first = 0xFC, second = 0xFD;
  bool text = false;
  const char* pos = cfgGet("watcherPos");
  if (*pos && std::sscanf(pos, "%d,%d", &posX, &posY) != 2) {
    logIt(LOG_PRIO_LOCAL0_ERR, "Bad value for %s: got '%s', expect 'x,y'", "watcherPos", pos);
    // Both are reset because a half-good value has already changed one: "50" sets posX and then
    // fails.
    posX = 80;
    posY = 81;
  }
  if (cfgIsDefined("watcherChar")) {
    const char* chars = cfgGet("watcherChar");
    unsigned short a = 0, b = 0;
    if (std::strcmp(chars, "rc") == 0) {
      text = true;
    } else if (std::sscanf(chars, "%hx,%hx", &a, &b) == 2) {
      first = a;
      second = b;
    } else {
      logIt(LOG_PRIO_LOCAL0_ERR, "Bad value for %s: got '%s', expect '0x7c,0x7d'", "watcherChar", chars);
    }
  }
  int x = 0, y = 0;
  // The place depends on the video size, which is why lockoutSetVideo draws the icon again after a
  // mode change.
  mtvCalcXY4Rez(&x, &y, posX, posY, lo.videoWidth, lo.videoHeight);
  mtvSetupIconMode(0, 1, x, y);
  lo.iconShown = true;
  if (text) {
    mtvWriteRowAttr(0, 0, 0);
    mtvDraw(0, 0, 0, 4, "REM");
    mtvDraw(0, 0, 1, 4, "CTRL");
  } else {
    mtvDraw1(0, 0, 0, 4, first);
    if (second) mtvDraw1(0, 2, 0, 4, second);
  }
  mtvOpen(0);
}

// The notice or the icon for the current mode. The icon replaces the full
// OSD, so it is drawn only while the menus are closed; closing them draws it.
void show() {
  // The setting is read again at each drawing, so a changed localLockout shows at the next redraw
  // without the lock-out being switched off and on.
  readConfigUpdate();
  readMode();
  if (!lo.icon) {
    // Open menus are not drawn over; only the overlay mode is set again. The notice follows when
    // osdClose calls lockoutRedraw.
    if (lcOsd.open) mtvOSDEnable(0, 1);
    else drawNotice();
  } else if (!lcOsd.open) {
    drawIcon();
  }
}

void answer(int32_t result) {
  session_t* s = lo.asking >= 0 ? usesGetFromIndex(lo.asking) : nullptr;
  if (!s) {
    logIt(LOG_PRIO_LOCAL0_ERR, "Trying to report a4c result, not ready?!");
    return;
  }
  s->a4cPending = 0;
  s->a4cResult = result;
  // Set last, after the result it announces.
  s->a4cReady = 1;
  lo.asking = -1;
}

// Every outcome decided on the access request screen ends here. The request is answered before the
// OSD closes, and osdClose brings back the notice or icon if a lock-out is active.
void answerAndClose(int32_t result) {
  answer(result);
  lcOsd.loginTimeMs = 0;
  osdMenu.cur = NO_SCREEN;
  lo.granting = false;
  osdClose();
}
}  // namespace

bool lockoutIsActive() { return lo.active; }
bool lockoutBlocksInput() { return lo.active && lo.block; }
bool lockoutNotice() { return lo.active && !lo.icon; }

void lockoutSet(int on, int32_t session) {
  if (!lcOsd.linkUp) return;
  // Only a real change informs the light pen adapter and the input forwarding; a repeated on
  // merely updates the session and redraws.
  if ((on != 0) != lo.active) {
    lo.active = on != 0;
    lpiSetRemote(lo.active, 1);
    // Read before updateForwarding, so that lockoutBlocksInput already answers for the new state.
    readMode();
    updateForwarding();
    if (!lo.active) {
      mtvClose(0, 0);
      // The close above also took away menus that were in use, so they are brought back, out of
      // icon mode.
      if (lcOsd.open) {
        fullOsd();
        osdShowMenus();
      }
      return;
    }
  }
  // An off while none is active (the on came before the OSD link was up)
  // changes nothing: only an on, or an on repeated, draws the notice.
  if (!lo.active) return;
  lo.session = session;
  show();
}

// Only valid during a lock-out; osdClose checks lockoutIsActive before calling.
void lockoutRedraw() {
  my_assert(lo.active);
  show();
}

void lockoutSetVideo(int width, int height) {
  // Stored even when nothing is drawn, so an icon shown later is placed for the current mode.
  lo.videoWidth = width;
  lo.videoHeight = height;
  if (lo.active && lo.icon && !lcOsd.open) drawIcon();
}

void lockoutIconOff() {
  if (lo.iconShown) fullOsd();
}

void a4cAsk(int32_t index) {
  session_t* s = usesGetFromIndex(index);
  if (!s || !s->inUse) {
    logIt(LOG_PRIO_LOCAL0_ERR, "OSD: Unable to find user session from idx");
    return;
  }
  // A newer request from another user does not leave the first one waiting.
  if (lo.asking >= 0 && lo.asking != index) answer(A4C_NO_RESPONSE);
  // Keeps bootOsdAutoClose from closing the request while it waits for an answer.
  lcOsd.bootUntouched = false;
  lo.asking = index;
  char user[sizeof s->user + 1] = {};
  std::memcpy(user, s->user, sizeof s->user);
  logIt(LOG_PRIO_LOCAL0_NOTICE,
        "Asking local OSD user for approval to allow remote control of system (for user: %s).", user);
  // The session is marked as waiting and any result of an earlier request is cleared before the
  // screen appears.
  s->a4cPending = 1;
  s->a4cReady = 0;
  s->a4cResult = 0;
  fullOsd();
  osdMenu.cur = NO_SCREEN;
  osdGoTo(SCR_ACCESS_REQUEST);
  // An OSD already open only needs showing; otherwise osdOpen also sets up video mode, forwarding
  // and key repeat.
  if (lcOsd.open) mtvOpen(0);
  else osdOpen();
  lo.askDeadline = nowSeconds() + ASK_SECONDS;
}

// Counts down to the deadline, with the set-up button as a way to approve. Holding it with 100 s
// left shortens the wait to 5 s, and still holding it at the end grants access. Letting go earlier
// cancels the grant and leaves 30 s to decide.
void a4cTick() {
  const int64_t now = nowSeconds();
  const int64_t remaining = lo.askDeadline - now;
  const bool held = lcOsd.buttonHeld != 0;
  if (remaining > 0) {
    if (held) {
      lo.granting = true;
      // Shortened only when more than 5 s remain, so continued holding does not push the deadline
      // away. A press with 3 s left is granted after those 3 s.
      if (remaining > GRANT_SECONDS) lo.askDeadline = now + GRANT_SECONDS;
      mtvDraw(0, 2, 12, 7, "Access will be granted in %d seconds.   ", static_cast<int>(lo.askDeadline - now));
    } else if (lo.granting) {
      lo.askDeadline = now + RELEASED_SECONDS;
      lo.granting = false;
      mtvDraw(0, 2, 12, 7, "Timeout in %d seconds.   \n               ", RELEASED_SECONDS);
    } else {
      mtvDraw(0, 2, 12, 7, "Timeout in %d seconds.   \n               ", static_cast<int>(remaining));
    }
    return;
  }
  // A release noticed only after the time ran out still counts as a cancelled grant and gets its
  // 30 s, not a final no response.
  if (!held && lo.granting) {
    lo.askDeadline = now + RELEASED_SECONDS;
    lo.granting = false;
    return;
  }
  // Needs a hold seen before the deadline: a button first found pressed after it does not grant
  // access.
  if (held && lo.granting) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "Granted remote access by holding down setup btn.");
    answerAndClose(A4C_APPROVED);
  } else {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "No response from local OSD user regarding control give-up.");
    answerAndClose(A4C_NO_RESPONSE);
  }
}

// The OSD is already closed when this returns, so the caller is told not to draw a screen.
int a4cApproveHook(std::string*, bool* noDraw) {
  logIt(LOG_PRIO_LOCAL0_NOTICE, "Local OSD user approved remote control of system.");
  answerAndClose(A4C_APPROVED);
  *noDraw = true;
  return 0;
}

int a4cRefuseHook(std::string*, bool* noDraw) {
  logIt(LOG_PRIO_LOCAL0_NOTICE, "Local OSD user REFUSED remote control of system.");
  answerAndClose(A4C_REFUSED);
  *noDraw = true;
  return 0;
}

int lockoutDisconnectHook(std::string*, bool* noDraw) {
  // The file is a mark by its existence alone; nothing is written to it. It stays until
  // lockoutAllowHook removes it.
  const int fd = open(unitPath(REMOTE_LOCKOUT_FILE).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  osdMenu.prev[SCR_DISCONNECTED] = SCR_LOCAL_DISABLED;
  mtvClear(0);
  osdTitle("Disconnecting");
  mtvDraw(0, 2, 2, 7, "Disconnecting now...");
  logIt(LOG_PRIO_AUTH_NOTICE, "Remote user(s) disconnected & disabled via local OSD user.");
  systemX(machineProgram("rfbs -b").c_str());
  machineAction("ifconfig eth0 down");
  osdScreenDraw(nullptr);
  *noDraw = true;
  return 0;
}

// Undoes lockoutDisconnectHook: removes the mark and brings the network interface up. noDraw is
// left alone, so drawing the next screen is up to the caller.
int lockoutAllowHook(std::string*, bool*) {
  unlink(unitPath(REMOTE_LOCKOUT_FILE).c_str());
  machineAction("ifconfig eth0 up");
  osdMenu.prev[SCR_ALLOWED] = SCR_LOCAL;
  return 0;
}

// Runs the same command as lockoutDisconnectHook but leaves no mark and keeps the network
// interface up. The OSD is closed and the login ended, so the local user goes straight back to the
// host.
int lockoutTakeBackHook(std::string*, bool* noDraw) {
  osdMenu.prev[SCR_TAKEN_BACK] = osdMenu.mainMenu;
  mtvClear(0);
  osdTitle("Disconnecting");
  mtvDraw(0, 2, 2, 7, "Remote users are now read-only...");
  logIt(LOG_PRIO_AUTH_NOTICE, "Remote user(s) disconnected via local OSD user.");
  systemX(machineProgram("rfbs -b").c_str());
  lcOsd.loginTimeMs = 0;
  osdMenu.cur = NO_SCREEN;
  osdClose();
  *noDraw = true;
  return 0;
}
