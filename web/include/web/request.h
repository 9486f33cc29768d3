// The request-wide state of one run of nph-panel (one run serves one HTTP
// request), its main routine, and its own way of dying: an HTTP 500 page.
#pragma once
#include <cstdint>
#include <string>

#include "common/sessions.h"

inline constexpr const char* NPH_VERSION = "12.44.3142048";
inline constexpr const char* WEB_CONTENT = "/web/content";       // unit path; the working directory
inline constexpr const char* REMOTE_LOCKOUT_FILE = "/var/remote-lockout";

extern session_t* curSession;
extern std::string formMessage;  // empty: none
extern std::string formError;
extern std::string redirectURL;
extern std::string refreshURL;
extern std::string backURL;
extern int rebootPending;
extern int headersSent;

struct requestInfo_t {
  std::string page;         // page name, without leading slashes
  std::string query;        // QUERY_STRING
  bool hasQuery = false;
  uint32_t clientIp = 0;    // host order
  uint16_t clientPort = 0;
  std::string tunnel;       // "" for a clear-text connection
  bool noCookie = true;     // the request carried no cookie header
  bool batch = false;
  bool lynx = false;
  bool overTls = false;
};
extern requestInfo_t request;

// The whole request; returns the exit status (0).
int nphMain(int argc, char** argv);
// A session key as the cookie carries it: four hexadecimal words.
std::string sessionKeyText(const uint8_t key[16]);
// The session cookie header for the current session (or the "none" cookie).
std::string cookieHeader();
// The cookie check: sets curSession and request.noCookie.
void checkCookie();
// The fatal-error answer with this message; never returns.
[[noreturn]] void webDie(const char* message);
// Restarts the unit (after the answer): recorded by the simulator.
void remoteReboot();
// The form dispatcher and web login (web/forms.h): -1 when the request
// carries no form, or when only a login took place.
int doFormInput(std::string& page, const std::string& query);
