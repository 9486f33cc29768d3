// The form dispatcher: reads a posted body, performs a web login when the
// form carries a password, checks the form token and the user's rights, and
// hands the form to its handler; then picks the answer (message page,
// redirect back, or the debug page).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/radius.h"
#include "common/sessions.h"
#include "common/tf.h"
#include "web/disk.h"
#include "web/form.h"
#include "web/forms.h"
#include "web/guard.h"
#include "web/request.h"
#include "web/upload.h"

namespace {
// Takes one posted request from its headers to an answer. doFormInput() checks method, type and
// length, reads the body, logs in if a password is sent, and then requires a session before a
// handler is chosen by the formHandler field or else by the page name. Rights are tested before
// the token, and both before a handler runs. The answer travels through page, formMessage and
// redirectURL, while formError holds the reason for a failure; curSession is replaced by a login
// and read by the steps after it.
radiusState_t* radiusState = nullptr;
// Set when a login is refused and read through webLoginFailed().
bool loginFailed = false;

enum class need { user, admin };

// Handlers chosen by the page posted to, first match in this order.
enum class pageForm { frameset, browse, disk, date, network, ident, snmp, ports, tavlo, tipmi, users };
// contains may occur anywhere in the posted page name. rights is the least right needed, but
// doFormInput() raises it to admin for a power command on the frameset.
struct pageRoute_t {
  const char* contains;
  pageForm form;
  need rights;
};
constexpr pageRoute_t pageRoutes[] = {
    {"frameset.html", pageForm::frameset, need::user}, {"browse.html", pageForm::browse, need::user},
    {"disk.html", pageForm::disk, need::user},         {"date.html", pageForm::date, need::admin},
    {"network.html", pageForm::network, need::admin},  {"ident.html", pageForm::ident, need::admin},
    {"snmp.html", pageForm::snmp, need::admin},        {"ports.html", pageForm::ports, need::admin},
    {"tavlo.html", pageForm::tavlo, need::admin},      {"tipmi.html", pageForm::tipmi, need::admin},
    {"users.html", pageForm::users, need::admin},
};

// A user need is met by users and administrators; viewOnly and none meet neither need.
bool allowed(need rights) {
  const webRights have = sessionRights();
  return rights == need::admin ? have == webRights::admin : (have == webRights::admin || have == webRights::user);
}

// Returns 0 because a refusal is a complete answer, shown on the message page.
int permissionRefusal(std::string& page) {
  logIt(LOG_PRIO_AUTH_NOTICE, "CGI: Bad permissions: post to url='%s' by %s\n", page.c_str(),
        curSession ? curSession->user : "?");
  formMessage = PERMISSION_TEXT;
  page = "delay.html";
  return 0;
}

// The posted body is shown on the page, so its secret values are masked first.
int debugAnswer(std::string& page, const std::string& body) {
  page = "debug.html";
  formMessage = formWithoutSecrets(body);
  return 0;
}

// The answer of "cfg" and of the page handlers.
int answer(int result, const std::string& message, std::string& page, const std::string& body) {
  if (result != 0) return debugAnswer(page, body);
  if (!message.empty()) {
    page = "delay.html";
    formMessage = message;
    return 0;
  }
  // Success without a message leads back to the page the form came from. Without a Referer header,
  // page stays as it was and no redirect is set here.
  const char* referer = std::getenv("HTTP_REFERER");
  if (referer && *referer) redirectURL = referer;
  return 0;
}

// Reads the whole body; false when it cannot be had whole.
bool readBody(long length, std::string& body) {
  // The buffer is allocated in one go from the announced length, so the caller must have checked
  // that it is positive and within the limit.
  body.assign(static_cast<size_t>(length), '\0');
  size_t got = 0;
  while (got < body.size()) {
    const size_t n = std::fread(body.data() + got, 1, body.size() - got, stdin);
    // fread() gives 0 at end of input or on an error: fewer bytes came than were announced.
    if (n == 0) return false;
    got += n;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns the new session, or null with the reason in radiusState->message. When the state cannot
// be allocated there is no message either.
session_t* radiusLogin(const std::string& name, const std::string& password, const char* form) {
  if (!radiusState) radiusState = static_cast<radiusState_t*>(std::calloc(1, sizeof(radiusState_t)));
  if (!radiusState) return nullptr;
  // The structure is reused between calls, so the length of an earlier challenge state must not
  // carry over to this attempt.
  radiusState->stateLen = 0;
  if (formHas(form, "login_state")) {
    const std::string hex = formField(form, "login_state");
    int len = 0;
    // Two hex digits make one byte: "0aff" gives 0x0a and 0xff. The loop ends at the size of the
    // buffer, at a character that is not hex, and before an odd last digit.
    for (size_t i = 0; i + 1 < hex.size() && len < static_cast<int>(sizeof radiusState->state); i += 2) {
      const int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
      if (hi < 0 || lo < 0) break;
      radiusState->state[len++] = static_cast<byte_t>(hi << 4 | lo);
    }
    radiusState->stateLen = len;
  }
  radiusState->message[0] = '\0';
  // RADIUS guesses wait their turn and count as failures like local ones.
  if (usesForcedDelay() < 0) {
    std::snprintf(radiusState->message, sizeof radiusState->message, "Too many login attempts; try again later.");
    return nullptr;
  }
  radiusMakeAttempt(radiusState, name.c_str(), password.c_str());
  // Only a rejection counts as a bad guess; a challenge or trouble with the server does not.
  if (radiusState->status == RADIUS_REJECTED) usesBadGuess(1);
  const char* text = nullptr;
  session_t* slot = nullptr;
  switch (radiusState->status) {
    case RADIUS_ACCEPTED:
      // No password is passed, as the RADIUS server has already accepted it. The admin right is
      // also taken from the RADIUS result.
      slot = usesLogin(name.c_str(), nullptr, request.clientIp, request.clientPort, "Web RADIUS", SESSION_WEB,
                       radiusState->admin ? 1 : 0);
      if (slot && radiusState->admin) slot->admin = 1;
      if (!slot) text = "RADIUS login failed";
      break;
    case RADIUS_REJECTED: text = "RADIUS username/password rejected."; break;
    case RADIUS_CHALLENGED: text = "RADIUS challenge"; break;
    default: text = "RADIUS trouble"; break;
  }
  // A message left by the attempt is kept and the general text only fills a gap. Each case that
  // ends without a slot has set text, so it is not null here.
  if (!slot && radiusState->message[0] == '\0')
    std::snprintf(radiusState->message, sizeof radiusState->message, "%s", text);
  return slot;
}

// The login step; false when a login was tried and failed.
bool webLogin(const char* form) {
  // "admin" stands for an absent name field only; a name sent empty stays empty.
  std::string name = formField(form, "login_username", "admin");
  const std::string password = formField(form, "login_password");
  session_t* slot = nullptr;
  const bool radius = cfgGetN("radiusEnable") != 0;
  const size_t dot = name.rfind('.');
  // With RADIUS on, the ending ".local" selects the local password check: "bob.local" logs in as
  // "bob". With RADIUS off, the name is used as typed, ending included.
  if (!radius || (dot != std::string::npos && name.compare(dot, std::string::npos, ".local") == 0)) {
    // dot is a valid position here: with RADIUS on, this branch is reached only when the ending
    // was found.
    if (radius) name.erase(dot);
    slot = usesLogin(name.c_str(), password.c_str(), request.clientIp, request.clientPort, "Web password",
                     SESSION_WEB, 0);
  } else {
    slot = radiusLogin(name, password, form);
  }
  if (!slot) return false;
  curSession = slot;
  return true;
}

}  // namespace

// Null until a RADIUS login has been tried; the structure stays owned by this module.
const radiusState_t* webRadiusState() { return radiusState; }
int webLoginFailed() { return loginFailed ? 1 : 0; }

// Returns 0 once an answer has been chosen. Where its own tests return -1, no answer is set and
// formError holds the text.
int doFormInput(std::string& page, const std::string& query) {
  formError = "Bad form input";
  const char* method = std::getenv("REQUEST_METHOD");
  const char* lengthText = std::getenv("CONTENT_LENGTH");
  const char* type = std::getenv("CONTENT_TYPE");
  if (!method || std::strcmp(method, "POST") != 0 || !lengthText || !type) return -1;
  char* end = nullptr;
  const long length = std::strtol(lengthText, &end, 10);
  // The whole text must be a decimal number above 0, which readBody() relies on for its
  // allocation.
  if (end == lengthText || *end != '\0' || length <= 0) return -1;

  if (std::strstr(type, "multipart")) {
    // An upload needs a session that already exists, because login fields are looked for only in
    // the bodies read further down.
    if (!curSession) {
      page = "../index.html";
      return 0;
    }
    return doUpload(page, query, length);
  }

  // A longer body is refused whole: a cut one would store its last value cut.
  std::string body;
  if (length > (page.find("tavlo.html") != std::string::npos ? TAVLO_FORM_MAX_BODY : FORM_MAX_BODY)) {
    formError = "Form input too long";
    page = "debug.html";
    return 0;
  }
  if (!readBody(length, body)) {
    page = "debug.html";
    return 0;
  }
  // Points into body, so body must stay unchanged until the handlers are done.
  const char* form = body.c_str();
  // A NUL would cut the value it is in: such a form is refused whole.
  if (hasEncodedNul(body)) {
    formMessage = "Bad characters in the form. Nothing changed.";
    page = "delay.html";
    return 0;
  }

  bool loggedIn = false;
  // Has to come before the session test below, since a login form usually arrives without a
  // session.
  if (body.find("login_password=") != std::string::npos) {
    if (!webLogin(form)) {
      loginFailed = true;
      // A failed login also drops the session the request came with.
      curSession = nullptr;
      page = "../index.html";
      return 0;
    }
    loggedIn = true;
  }
  if (!curSession) return -1;
  usesSetServer(curSession, SESSION_WEB);

  // Every form that changes state carries the session's token; a plain
  // login (which has none yet) only ever reaches the pages.
  const bool tokenOk = request.batch || formTokenValid(form);
  // Reads curSession->user without a null test; that holds because the session was checked above.
  auto refuseToken = [&] {
    logIt(LOG_PRIO_AUTH_NOTICE, "CGI: Form without a valid token: post to url='%s' by %s\n", page.c_str(),
          curSession->user);
    formMessage = "This form did not come from a page of this unit, or it has expired. Reload the page and try again.";
    page = "delay.html";
    return 0;
  };

  std::string message;
  // A formHandler field decides alone, whatever page was posted to. Only forms without one go
  // through pageRoutes.
  if (formHas(form, "formHandler")) {
    const std::string handler = formField(form, "formHandler");
    if (handler == "cfg" || handler == "bootstrap" || handler == "action") {
      if (!allowed(need::admin)) return permissionRefusal(page);
      if (!tokenOk) return refuseToken();
      if (handler == "cfg") return answer(doCfgForm(form, message, 0), message, page, body);
      if (handler == "bootstrap") {
        // Actions run first and their message is dropped; then the settings are applied in batch
        // mode, where refused values go to stderr. Neither result changes the return value.
        doActions(form, message, page, 1);
        message.clear();
        doCfgForm(form, message, 1);
        return 0;
      }
      page = "delay.html";
      if (doActions(form, message, page, 0) != 0) return debugAnswer(page, body);
      formMessage = message;
      return 0;
    }
    if (handler == "uaction" || handler == "prefs") {
      if (!allowed(need::user)) return permissionRefusal(page);
      if (!tokenOk) return refuseToken();
      if (handler == "uaction") {
        // A nonzero result here means a missing right, hence the permission text and not the debug
        // page as for the other handlers.
        if (doUserActions(form, message, page) != 0) return permissionRefusal(page);
        formMessage = message;
        return 0;
      }
      if (doPrefsForm(form, message, page) != 0) return debugAnswer(page, body);
      formMessage = message;
      return 0;
    }
    formError = "POST to unexpected page.";
    return debugAnswer(page, body);
  }

  const pageRoute_t* route = nullptr;
  for (const pageRoute_t& r : pageRoutes)
    if (page.find(r.contains) != std::string::npos) {
      route = &r;
      break;
    }
  if (!route) {
    // After a login, a page without a route is not reported as an unexpected post.
    if (loggedIn) return -1;
    formError = "POST to unexpected page.";
    return debugAnswer(page, body);
  }
  // Without powercmd the post changes nothing, so it goes on to the frames before rights and token
  // are tested. This lets a plain login through, which has no token to show.
  if (route->form == pageForm::frameset && !formHas(form, "powercmd")) {
    redirectURL = "frameset.html";
    return 0;
  }
  // Host power changes the host for everybody: administrators only.
  const need rights = route->form == pageForm::frameset ? need::admin : route->rights;
  if (!allowed(rights)) return permissionRefusal(page);
  if (!tokenOk) return refuseToken();

  int result = -1;
  // The frameset and disk cases return by themselves; the others leave result and message to
  // answer().
  switch (route->form) {
    case pageForm::frameset: {
      const int r = doPowerCommand(formField(form, "powercmd").c_str(), message);
      if (r == 0) {
        page = "delay.html";
        formMessage = message;
        return 0;
      }
      return debugAnswer(page, body);
    }
    case pageForm::browse: result = doBrowseForm(form, message); break;
    case pageForm::disk:
      doDiskForm(form, message, page);
      formMessage = message;
      return 0;
    case pageForm::date: result = doTimeForm(form, message); break;
    case pageForm::network: result = doNetworkForm(form, message); break;
    case pageForm::ident: result = doIdentForm(form, message); break;
    case pageForm::snmp: result = doSnmpForm(form, message); break;
    case pageForm::ports: result = doPortsForm(form, message); break;
    case pageForm::tavlo: result = doTavloForm(form, message); break;
    case pageForm::tipmi: result = doTipmiForm(form, message); break;
    case pageForm::users: result = doUserChange(form, message); break;
  }
  return answer(result, message, page, body);
}
