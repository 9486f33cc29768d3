// The modal login window of a viewer that connected without an RFB
// password: local users, or RADIUS. Until it succeeds the session shows no
// picture and the window is the only thing that takes keys and pointer.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/tf.h"
#include "common/util.h"
#include "common/log.h"
#include "common/radius.h"
#include "common/sessions.h"
#include "keymap/keysyms.h"
#include "rfbs/client.h"
#include "rfbs/inview.h"
#include "rfbs/messages.h"
#include "rfbs/screen.h"
#include "rfbs/update.h"

namespace {

constexpr int FAILURE_PAUSE_S = 10;
constexpr const char* INVALID = "Invalid username and/or password.";
constexpr const char* TOO_MANY = "Too many login attempts; try again later.";

winStep_t item(int op, const char* text = nullptr, const char* var = nullptr) {
  winStep_t s{};
  s.op = op;
  s.text = text;
  s.varname = var;
  return s;
}

win_t* lgWin;
winStep_t lgTable[13];
int lgFailures;
radiusState_t* lgRadius;

void buildTable(const char* title) {
  int n = 0;
  lgTable[n++] = item(wsTitle, title);
  lgTable[n] = item(wsMessage, "                  ", "msg");
  lgTable[n].fontSize = 16;
  lgTable[n++].colour = 63;
  lgTable[n] = item(wsNewline);
  lgTable[n++].y = 2;
  lgTable[n++] = item(wsLabel, " Username  ");
  lgTable[n] = item(wsSetX);
  lgTable[n++].x = 80;
  lgTable[n] = item(wsEntry, nullptr, "user");
  lgTable[n++].flags = STEP_FOCUS;
  lgTable[n++] = item(wsNewline);
  lgTable[n++] = item(wsLabel, " Password  ");
  lgTable[n] = item(wsSetX);
  lgTable[n++].x = 80;
  lgTable[n++] = item(wsPassword, nullptr, "pass");
  lgTable[n] = item(wsNewline);
  lgTable[n++].y = 5;
  lgTable[n] = item(wsButton, "Login");
  lgTable[n].doit = lgOkay;
  lgTable[n++].shortcut = KEYSYM_RETURN;
  lgTable[n++] = item(wsNewlineCentre);
}

void setMessage(const char* text) { winSetText(lgWin, 1, "msg", text); }

// Empties a field; the typed characters are wiped, not just cut off.
void clearField(winStep_t* s) {
  explicit_bzero(s->buf, sizeof s->buf);
  winDrawTextField(lgWin, s);
}

void focusUser(winStep_t* user, winStep_t* pass) {
  clearField(user);
  clearField(pass);
  winSetFocus(lgWin, user);
}

// A failed attempt, local or RADIUS: counted for the unit (forced delay of
// later logins) and for this session, which ends at the limit.
void countFailure(vncClient_t* vc) {
  if (++lgFailures < LG_MAX_FAILURES) return;
  logIt(LOG_PRIO_AUTH_NOTICE, "VNC: too many failed logins from %s; closing the connection.", ipToStr(vc->clientIp));
  fflush(nullptr);
  sleep(FAILURE_PAUSE_S);
  vncDisconnect(vc);
}

// 1 when the name ends in ".local" (which is then cut off).
bool stripLocal(char* name) {
  char* dot = strrchr(name, '.');
  if (!dot || strcmp(dot, ".local") != 0) return false;
  *dot = '\0';
  return true;
}

void loggedIn(vncClient_t* vc, session_t* login) {
  winSetExclusive(nullptr);
  winCloseLaterCb(lgWin->closeObj, nullptr);
  lgWin = nullptr;
  vc->user = login;
  my_assert(vc->user);  // "vc->user"
  usesSetServer(login, SESSION_VNC);
  if (screen && vc->slot >= 0) screen->slots[vc->slot].session = usesGetIndex(login);
  vncClaimControlAfterLogin(vc);
  vncApplyPreferences(vc, 1);
  if (usesHasPreference(login, 'm'))
    vc->linkFlags &= ~LINK_AUTOSYNC;
  else
    vc->linkFlags |= LINK_AUTOSYNC;
  // The forced-encryption preference holds for logins made here too.
  if (usesHasPreference(login, 'e') && !vc->tunnel) {
    logIt(LOG_PRIO_AUTH_NOTICE,
          "PROBLEM: User has forced encryption on, but this connection wasn't encrypted! Disconnecting just to be safe.");
    vncDisconnect(vc);
  }
  vc->mode &= ~MODE_LOGIN_PENDING;
  // A user with 's' gets the floater and a frame without the band.
  if (usesHasPreference(login, 's'))
    topbarStartWithFloater(vc);
  else
    tbShow(vc, 1, 1);
  vncResizeIfNeeded(vc);
  vc->wantFull = WANT_FULL;
  if (!usesHasPreference(login, 'w')) vncWelcomeOn(vc);
}

// A login the session table has no room for: the viewer is told and the
// session ends (the table is full of other sessions, nothing to take over).
[[noreturn]] void noRoom(vncClient_t* vc) {
  logIt(LOG_PRIO_LOCAL0_ERR, "No login slots for new VNC user!");
  setMessage("Too many users / no memory for new user.");
  fflush(nullptr);
  vncDisconnect(vc);
}

}  // namespace

void lgStartWindow(vncClient_t* vc) {
  buildTable(cfgGetN("radiusEnable") ? "RADIUS Login" : "Login");
  lgFailures = 0;
  lgWin = winCreateFancy(vc, lgTable, 13);
  lgWin->flags |= WIN_MODAL;
  objSetHandler(lgWin->closeObj, weDoit, lgCancelTimeout);
  objSetHandler(lgWin->closeObj, weKeyUp, lgCancelKey);
  winSetTimer(lgWin, 0, LG_TIMEOUT_MS, lgCancelTimeout);
  winMove(lgWin, lgWin->x, lgWin->y / 2);
  winSetVisible(lgWin, 1, 1);
  winSetExclusive(lgWin);
  tbShow(vc, 0, 0);
}

void lgCancelTimeout(winObj_t* obj, winEvent_t*) {
  logIt(LOG_PRIO_AUTH_NOTICE, "Login prompt cancelled by user or timeout.");
  vncDisconnect(obj->parent ? obj->parent->vc : &vncClient);
}

void lgCancelKey(winObj_t* obj, winEvent_t* ev) {
  if (ev && ev->keysym == KEYSYM_ESCAPE) lgCancelTimeout(obj, ev);
}

void lgOkay(winObj_t* obj, winEvent_t*) {
  if (!lgWin || obj->parent != lgWin) return;
  vncClient_t* vc = lgWin->vc;
  winStep_t* user = winFindStep(lgWin, "user");
  winStep_t* pass = winFindStep(lgWin, "pass");
  my_assert(user);  // "stUser"
  my_assert(pass);  // "stPass"
  if (!pass->buf[0]) {
    if (user->flags & STEP_FOCUS) {
      winSetFocus(lgWin, pass);
      return;
    }
    if (!user->buf[0]) {
      winSetFocus(lgWin, user);
      return;
    }
  }
  setMessage("Checking...");

  bool local = true;
  if (cfgGetN("radiusEnable")) {
    local = stripLocal(user->buf);
    if (local) winDrawTextField(lgWin, user);
  }
  if (!local) {
    if (!lgRadius) lgRadius = static_cast<radiusState_t*>(calloc(1, sizeof(radiusState_t)));
    my_assert(lgRadius);
    // Earlier failures slow RADIUS attempts as they slow local ones.
    if (usesForcedDelay() < 0) {
      setMessage(TOO_MANY);
      return;
    }
    radiusMakeAttempt(lgRadius, user->buf, pass->buf);
    const int32_t status = lgRadius->status;
    if (status == RADIUS_ACCEPTED) {
      // Administrator rights only when the server granted them.
      session_t* login = usesLogin(user->buf, nullptr, vc->clientIp, vc->clientPort, "VNC RADIUS", SESSION_VNC,
                                   lgRadius->admin ? 1 : 0);
      explicit_bzero(pass->buf, sizeof pass->buf);
      if (!login) noRoom(vc);
      loggedIn(vc, login);
      return;
    }
    if (status == RADIUS_REJECTED) {
      focusUser(user, pass);
    } else if (status == RADIUS_CHALLENGED) {
      clearField(pass);
      winSetFocus(lgWin, pass);
    } else {
      clearField(pass);
    }
    const char* msg = lgRadius->message[0] ? lgRadius->message
                      : status == RADIUS_CHALLENGED ? "RADIUS Challenge"
                                                    : INVALID;
    setMessage(msg);
    if (status != RADIUS_CHALLENGED) {
      usesBadGuess(1);
      countFailure(vc);
    }
    return;
  }

  session_t* login = usesLogin(user->buf, pass->buf, vc->clientIp, vc->clientPort, "fancy login", SESSION_VNC, 0);
  explicit_bzero(pass->buf, sizeof pass->buf);
  if (!login) {
    focusUser(user, pass);
    setMessage(INVALID);
    countFailure(vc);
    return;
  }
  loggedIn(vc, login);
}
