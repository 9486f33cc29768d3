// The form handlers of the web interface: the dispatcher and web login, the
// generic settings form, the settings forms with rules of their own, the
// actions, the host power command and the plain-text command URL.
//
// Handler contract: a handler gets the whole (URL-encoded) form body and a
// place for a message; 0 when it handled the form (a refusal is a message),
// nonzero when it did not (formError says why).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/radius.h"
#include "hw/cfgcheck.h"  // the text checks the forms apply

// Bodies longer than this are refused whole, never cut.
inline constexpr long FORM_MAX_BODY = 2048;
// The serial-unit settings form holds seven fields for each of 16 units.
inline constexpr long TAVLO_FORM_MAX_BODY = 8192;
// The hidden field every state-changing form carries.
inline constexpr const char* FORM_TOKEN_FIELD = "formToken";
inline constexpr const char* PERMISSION_TEXT = "You don't have permission to do that. Login as admin and try again.";
inline constexpr int MAX_WEB_USERS = 32;

// What the request's session may do: view-only users (class 1) change
// nothing; users change their own things; administrators everything.
enum class webRights { none, viewOnly, user, admin };
webRights sessionRights();

// The form token of the current session (hexadecimal; "" without a session):
// derived one-way from the session key, so a page on another site cannot
// know it.
std::string formToken();
// 1 when the form carries the current session's token.
int formTokenValid(const char* form);

// The RADIUS state of this process's web login; null before any attempt.
const radiusState_t* webRadiusState();
// 1 when this request tried a login that failed.
int webLoginFailed();

// Copy of a form body fit to show: the values of secret fields replaced.
std::string formWithoutSecrets(const std::string& form);

// Starts "command" (split at blanks, no shell) in a child after `seconds`
// and returns at once; nobody waits for it.
void runLater(const char* command, int seconds);

// The save steps the forms share; each returns "" or the failure to report.
std::string saveConfig();           // updateCfgSave
std::string saveConfigAndFiles();   // updateCfgSave, then updateCfgFiles(0)

int doCfgForm(const char* form, std::string& message, int batch);
int doUserChange(const char* form, std::string& message);
int doSnmpForm(const char* form, std::string& message);
int doIdentForm(const char* form, std::string& message);
int doNetworkForm(const char* form, std::string& message);
int doPortsForm(const char* form, std::string& message);
int doTimeForm(const char* form, std::string& message);
int doPrefsForm(const char* form, std::string& message, std::string& page);
void setHelpPref(std::string& page, const std::string& query, int on);
// Stores the preference letters of the session's user; 0, or -1 (unchanged).
int saveUserPrefs(const char* prefs);

int doActions(const char* form, std::string& message, std::string& page, int batch);
int doUserActions(const char* form, std::string& message, std::string& page);
// The serial-unit settings form (administrators) and the serial-unit IPMI
// form, which this unit does not have (always nonzero).
int doTavloForm(const char* form, std::string& message);
int doTipmiForm(const char* form, std::string& message);
int doPowerCommand(const char* command, std::string& message);
// The whole answer for the page "command".
void doCommandURL(const std::string& page);


// The decoded value of the first field of that name; "" for a bare name;
// `fallback` when the form lacks it.
std::string formField(const char* form, const char* name, const char* fallback = "");
bool formHas(const char* form, const char* name);
