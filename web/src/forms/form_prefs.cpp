// The session user's preference letters: the preference form and the help
// switch. View-only users change nothing, not even these.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/sessions.h"
#include "common/tf.h"
#include "web/form.h"
#include "web/forms.h"
#include "web/request.h"

namespace {
// Turns posted preference letters, or a help switch, into one sorted string and stores it in both
// the configuration and the running session. doPrefsForm and setHelpPref each build the string and
// compare it with the session's copy; only a difference goes on to saveUserPrefs, which does the
// writing. Both sort before comparing, so the order in which letters arrive doesn't matter and an
// unchanged set causes no save.
constexpr size_t MAX_PREFS = 16;
}  // namespace

int saveUserPrefs(const char* prefs) {
  if (!curSession) return -1;
  // An admin session keeps this default key. For other sessions usesUserKey has to fill in the
  // user's own key, and if it fails nothing is stored.
  char key[40] = "admin_prefs";
  if (!curSession->admin && usesUserKey(curSession, "prefs", key, sizeof key) != 0) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "saveUserPrefs: Bad user num?");
    return -1;
  }
  cfgSet(key, prefs);
  if (!saveConfig().empty()) return -1;
  // The session's copy follows only after a successful save, so a failed one leaves the session
  // with its old letters.
  std::snprintf(curSession->prefs, sizeof curSession->prefs, "%s", prefs);
  return 0;
}

int doPrefsForm(const char* form, std::string& message, std::string& page) {
  std::string letters;
  const char* position = form;
  char* name = nullptr;
  char* value = nullptr;
  int result = 0;
  while (nextFormPair(form, &position, &name, &value) == 0) {
    const std::string n = name ? name : "", v = value ? value : "";
    std::free(name);
    std::free(value);
    name = value = nullptr;
    if (n == "formHandler" || n == FORM_TOKEN_FIELD) continue;
    // Each field gives one letter or digit, and "-" adds nothing. Fields "b", "-" and "a" build
    // "ba", sorted below to "ab"; a seventeenth letter fails the form.
    if (v.size() != 1) result = -1;
    else if (v == "-") continue;
    else if (!std::isalnum(static_cast<unsigned char>(v[0])) || letters.size() >= MAX_PREFS) result = -1;
    else letters += v;
    if (result != 0) break;
  }
  if (result != 0) {
    formError = "Bad preference letters.";
    return -1;
  }
  std::sort(letters.begin(), letters.end());
  page = "delay.html";
  if (letters == curSession->prefs || saveUserPrefs(letters.c_str()) != 0) {
    message = "No change to preferences. Doing nothing.";
    return 0;
  }
  message = "User preferences updated.";
  return 0;
}

void setHelpPref(std::string& page, const std::string& query, int on) {
  if (!curSession) return;
  const webRights rights = sessionRights();
  std::string letters = curSession->prefs;
  const size_t p = letters.find('p');
  // The letter works in reverse: 'p' is present while help is off. Switching on turns "apz" into
  // "az", and switching off turns "az" back into "apz" once sorted. A string already holding 16
  // letters is left as it is.
  if (on && p != std::string::npos) letters.erase(p, 1);
  if (!on && p == std::string::npos && letters.size() < MAX_PREFS) letters += 'p';
  std::sort(letters.begin(), letters.end());
  if (letters != curSession->prefs && rights != webRights::viewOnly) saveUserPrefs(letters.c_str());
  // The page named must stay inside the pages' folder.
  const bool usable = query.find(".html") != std::string::npos && query.find("..") == std::string::npos &&
                      !query.starts_with("/");
  page = usable ? query : "home.html";
}
