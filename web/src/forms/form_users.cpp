// The user list form: add, update and delete the unit's users (at most 32),
// then save and rewrite the password file.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "common/sessions.h"
#include "common/tf.h"
#include "hw/config.h"
#include "hw/sysfiles.h"
#include "web/forms.h"
#include "web/request.h"

namespace {
// Keeps users as numbered sets of configuration keys, such as "user_3_name", with numusers one
// past the highest number in use. doUserChange deletes a slot when "deluser" is posted, adds or
// updates by name when idx is "-1", and otherwise edits the selected user. Paths that change a
// user end in finish, which saves the configuration and then rewrites the password file. Deleting
// can leave holes in the numbering, so a slot below numusers need not hold a user.
std::string userKey(int n, const char* what) { return "user_" + std::to_string(n) + "_" + what; }

// The cap keeps a stored count above the limit from lengthening the search.
int listed() { return static_cast<int>(std::min<uint32_t>(cfgGetN("numusers"), MAX_WEB_USERS)); }

int findUserByName(const std::string& name) {
  // Holes are passed over, the comparison is exact including case, and the lowest matching slot
  // wins. The result is -1 when no slot matches.
  for (int n = 0; n < listed(); n++) {
    const std::string key = userKey(n, "name");
    if (cfgIsDefined(key.c_str()) && name == cfgGet(key.c_str())) return n;
  }
  return -1;
}

std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Names end up in the password file, the session table and the log.
bool nameOk(const std::string& name) {
  // The length must stay below the session field's size to leave room for the terminator, and ":"
  // separates fields in a password file. An empty name passes, so callers test for that
  // themselves.
  return name.size() < sizeof(session_t::user) && name.find(':') == std::string::npos && !cfgTextHasControl(name);
}

// A deleted user keeps no session.
void endSessionsOf(const std::string& name) {
  // Admin sessions are passed over even if the name matches, and so is the session making this
  // request, which is still needed to answer it.
  session_t* slot = nullptr;
  for (int index = 0; usesSessionIter(&index, &slot) == 0;)
    if (!slot->admin && name == slot->user && slot != curSession) usesLogout(slot, 1, "User deleted");
}

std::string finish(const std::string& name, const char* what, std::string& message) {
  std::string failure = saveConfig();
  // The password file is written only after a successful save, so it isn't rebuilt from a list
  // that failed to be stored.
  if (failure.empty() && updateCfgPasswd() != 0) failure = "The user list was saved, but the password file could not be written.";
  if (!failure.empty()) return message = failure;
  char text[200];
  std::snprintf(text, sizeof text, "User `%s' %s successfully.", name.c_str(), what);
  return message = text;
}
}  // namespace

int doUserChange(const char* form, std::string& message) {
  const std::string idxText = formField(form, "idx", "-1");
  const int numusers = static_cast<int>(cfgGetN("numusers"));
  char* end = nullptr;
  const long idx = std::strtol(idxText.c_str(), &end, 10);
  // strtol gives 0 for "abc" just as for "0"; the end pointer tells them apart and also refuses
  // "3x".
  const bool idxNumber = !idxText.empty() && *end == '\0';

  if (formHas(form, "deluser")) {
    if (!idxNumber || idx < 0 || idx >= numusers) {
      formError = "doUserChange failed";
      return -1;
    }
    const int n = static_cast<int>(idx);
    // The name is copied before its key is deleted, because ending the sessions and the final
    // message still need it.
    const std::string name = cfgGet(userKey(n, "name").c_str());
    for (const char* what : {"name", "pass", "class", "acl", "prefs"}) cfgDelete(userKey(n, what).c_str());
    // Deleting the highest slot also drops any holes directly below it. With numusers 5 and slot 3
    // already empty, deleting slot 4 stops the search at 2 and stores 3. Deleting a lower slot
    // leaves the count alone, and removing the last user stores 0.
    if (n == numusers - 1) {
      int top = n - 1;
      while (top >= 0 && !cfgIsDefined(userKey(top, "name").c_str())) top--;
      cfgSetN("numusers", static_cast<uint32_t>(top + 1));
    }
    endSessionsOf(name);
    finish(name, "deleted", message);
    return 0;
  }

  const long classNumber = std::strtol(formField(form, "clss", "0").c_str(), nullptr, 10);
  // A class other than 0 or 1, or one that isn't a number, becomes 0.
  const int userClass = classNumber == 0 || classNumber == 1 ? static_cast<int>(classNumber) : 0;
  if (!formHas(form, "name") || !formHas(form, "pass1") || !formHas(form, "pass2")) {
    formError = "doUserChange failed";
    return -1;
  }
  const std::string pass1 = formField(form, "pass1"), pass2 = formField(form, "pass2");
  const std::string acl = formField(form, "acl");
  if (cfgTextHasControl(acl) || cfgTextHasControl(pass1)) {
    message = "Bad characters in the form. Did nothing.";
    return 0;
  }

  // A form without idx also comes here, since the default above is "-1".
  if (idxText == "-1") {
    if (pass1 != pass2) {
      message = "The two passwords provided do not match (did nothing).";
      return 0;
    }
    const std::string name = trim(formField(form, "name"));
    if (name.empty()) {
      message = "No user name given.";
      return 0;
    }
    if (!nameOk(name)) {
      message = "User names cannot hold \":\" or control characters, nor be longer than 31 characters.";
      return 0;
    }
    // An existing name turns the add into an update: the password changes only if one was typed,
    // but acl and class are overwritten either way.
    int n = findUserByName(name);
    const char* what = "updated";
    if (n < 0) {
      if (numusers >= MAX_WEB_USERS) {
        message = "The unit holds at most 32 users. Delete one first.";
        return 0;
      }
      // A new user goes at the end; holes lower down are not filled.
      n = numusers;
      cfgSetN("numusers", static_cast<uint32_t>(numusers + 1));
      cfgSet(userKey(n, "name").c_str(), name.c_str());
      cfgSet(userKey(n, "pass").c_str(), pass1.c_str());
      // Clears letters that may be left under this number, so that the new user doesn't inherit
      // them.
      cfgDelete(userKey(n, "prefs").c_str());
      what = "added";
    } else if (!pass1.empty()) {
      cfgSet(userKey(n, "pass").c_str(), pass1.c_str());
    }
    cfgSet(userKey(n, "acl").c_str(), acl.c_str());
    cfgSetN(userKey(n, "class").c_str(), static_cast<uint32_t>(userClass));
    finish(name, what, message);
    return 0;
  }

  const std::string name = formField(form, "name");
  if (!nameOk(name) || trim(name).empty()) {
    message = "User names cannot hold \":\" or control characters, nor be longer than 31 characters.";
    return 0;
  }
  // An idx that is not a number or lies outside the list falls back to a search by the posted
  // name.
  int n = idxNumber && idx >= 0 && idx < numusers && idx < MAX_WEB_USERS ? static_cast<int>(idx) : findUserByName(name);
  if (n < 0) {
    message = "Cannot find user. Try selecting from the list on the page.";
    return 0;
  }
  // Finding the name in the slot being edited is normal when the user isn't renamed; only another
  // slot is a clash.
  const int other = findUserByName(name);
  if (other >= 0 && other != n) {
    message = "A user by that name already exists. Delete other user first.";
    return 0;
  }
  // An empty first password keeps the stored one, and the second is then not compared. A mismatch
  // returns before any key is set.
  if (!pass1.empty()) {
    if (pass1 != pass2) {
      message = "Two passwords provided do NOT match. Did nothing.";
      return 0;
    }
    cfgSet(userKey(n, "pass").c_str(), pass1.c_str());
  }
  // Read before the next line overwrites it, because the rename test below compares the old name
  // with the new.
  const std::string oldName = cfgGet(userKey(n, "name").c_str());
  cfgSet(userKey(n, "name").c_str(), name.c_str());
  cfgSetN(userKey(n, "class").c_str(), static_cast<uint32_t>(userClass));
  cfgSet(userKey(n, "acl").c_str(), acl.c_str());
  // A renamed user's sessions ran under the old name.
  if (oldName != name) endSessionsOf(oldName);
  finish(name, "updated", message);
  return 0;
}
