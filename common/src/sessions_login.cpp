// Logging users in and out of the session table: password and
// pre-authenticated logins, slot claims, re-logins, web cookie lookups.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/tf.h"
#include "common/util.h"
#include "sessions_internal.h"

namespace {

// Bounds the user-list scan whatever "numusers" holds.
constexpr uint32_t kMaxListedUsers = 1000;

bool isAdminName(const char* name) {
  return ::strcasecmp(name, "admin") == 0 || ::strcasecmp(name, "administrator") == 0 ||
         ::strcasecmp(name, "root") == 0;
}

// Index of the listed user with exactly this (non-empty) name whose password
// matches (any password when password is null); -1 when none.
int findListedUser(const char* name, const char* password) {
  if (name[0] == '\0') return -1;
  const uint32_t count = cfgGetN("numusers");
  for (uint32_t n = 0; n < count && n < kMaxListedUsers; ++n) {
    char key[MAX_KEY_LEN];
    std::snprintf(key, sizeof key, "user_%u_name", n);
    if (!cfgIsDefined(key) || std::strcmp(cfgGet(key), name) != 0) continue;
    if (password) {
      std::snprintf(key, sizeof key, "user_%u_pass", n);
      if (!usesSecretEqual(cfgGet(key), password)) continue;
    }
    return static_cast<int>(n);
  }
  return -1;
}

const char* listedPrefs(int n) {
  char key[MAX_KEY_LEN];
  std::snprintf(key, sizeof key, "user_%d_prefs", n);
  return cfgGet(key);
}

// The oldest web session of the record's user when that user already holds
// as many web sessions as one user may; null while there is room. Every
// administrator session is named "admin", so administrators share one bound.
session_t* userWebSlotToReplace(const session_t& record) {
  session_t* slots = usesSlots();
  session_t* oldest = nullptr;
  int held = 0;
  for (int i = 0; i < MAX_CONCURRENT_USERS; ++i) {
    session_t* s = &slots[i];
    if (!s->inUse || s->kind != SESSION_WEB || s->admin != record.admin ||
        std::strncmp(s->user, record.user, sizeof s->user) != 0)
      continue;
    ++held;
    if (!oldest || s->loginTime < oldest->loginTime) oldest = s;
  }
  return held >= MAX_WEB_SESSIONS_PER_USER ? oldest : nullptr;
}

// Puts the prepared record into a free slot (or, for an administrator with
// every slot taken, into slot 0 after logging its session out). The record
// is complete before inUse is set, so no other process sees half a session.
session_t* claimSlot(const session_t& record) {
  usesLock lock;
  if (!lock.held()) {
    logIt(LOG_PRIO_LOCAL0_ERR, "Login refused: session table cannot be locked (user %s)",
          usesLogSafe(record.user).text);
    return nullptr;
  }
  session_t* slots = usesSlots();
  session_t* slot = record.kind == SESSION_WEB ? userWebSlotToReplace(record) : nullptr;
  if (slot) usesLogout(slot, 1, "Replaced by a newer web login of the same user");
  for (int i = 0; i < MAX_CONCURRENT_USERS && !slot; ++i)
    if (!slots[i].inUse) slot = &slots[i];
  if (!slot) {
    if (!record.admin) {
      logIt(LOG_PRIO_LOCAL0_ERR, "No login slots free for new login session! (user %s)",
            usesLogSafe(record.user).text);
      return nullptr;
    }
    logIt(LOG_PRIO_LOCAL0_ERR, "No login slots; dumped a user for admin login");
    slot = &slots[0];
    usesLogout(slot, 1, "Dumped for admin login");
  }
  std::memcpy(slot, &record, sizeof record);
  slot->inUse = 0;
  __atomic_store_n(&slot->inUse, uint8_t{1}, __ATOMIC_RELEASE);
  return slot;
}

}  // namespace

session_t* usesLogin(const char* user, const char* password, uint32_t ip, uint16_t port, const char* via,
                     int32_t kind, int authAdmin) {
  const char* name = user ? user : "";
  const usesOrigin origin(ip, port);
  usesHeader();

  if (::strcasecmp(name, "hardwired") == 0 && kind != SESSION_HARDWIRED) {
    usesBadGuess(1);
    logIt(LOG_PRIO_AUTH_NOTICE, "Failed login attempt from %s (illegal port for username: %s)", origin.text,
          usesLogSafe(name).text);
    return nullptr;
  }

  bool admin = false;
  const char* prefs = "";
  if (password) {
    if (usesForcedDelay() < 0) {
      logIt(LOG_PRIO_AUTH_NOTICE, "Login refused: too many login attempts waiting (from %s, username: %s)",
            origin.text, usesLogSafe(name).text);
      return nullptr;
    }
    const int n = findListedUser(name, password);
    if (n >= 0) {
      prefs = listedPrefs(n);
    } else if (isAdminName(name) && usesSecretEqual(cfgGet("passwd"), password)) {
      admin = true;
      prefs = cfgGet("admin_prefs");
    } else {
      logIt(LOG_PRIO_AUTH_NOTICE, "Failed login attempt from %s (username: %s)", origin.text,
            usesLogSafe(name).text);
      usesBadGuess(1);
      return nullptr;
    }
  } else if (authAdmin) {
    admin = true;
    prefs = cfgGet("admin_prefs");
  } else {
    const int n = findListedUser(name, nullptr);
    if (n >= 0) prefs = listedPrefs(n);
  }

  session_t record{};
  record.inUse = 1;
  usesCopyText(record.user, sizeof record.user, admin ? "admin" : name);
  record.admin = admin ? 1 : 0;
  record.reservedWord = -1;
  record.ip = ip;
  record.port = port;
  usesCopyText(record.prefs, sizeof record.prefs, prefs);
  const int64_t now = usesNow();
  record.loginTime = static_cast<uint32_t>(now);
  record.lastActive = static_cast<uint32_t>(now);
  record.kind = kind;
  usesCopyText(record.via, sizeof record.via, via);
  // A guessable cookie would let anyone take the session over: no key, no login.
  if (randomBytes(record.key, sizeof record.key) < 0) {
    logIt(LOG_PRIO_LOCAL0_ERR, "Login refused: no random bytes for a session key (user %s)",
          usesLogSafe(record.user).text);
    return nullptr;
  }
  usesNewOTP(&record);

  // Only an administrator's login ends a run of failures: a guesser who holds
  // an ordinary account must not clear the count with his own logins.
  if (admin) usesBadGuess(0);
  __atomic_fetch_add(&usesHeader()->goodLogins, 1u, __ATOMIC_ACQ_REL);

  session_t* slot = claimSlot(record);
  std::memset(&record, 0, sizeof record);  // no key copies left on the stack
  if (!slot) return nullptr;

  const usesLogSafe shownUser(slot->user);
  const usesLogSafe shownVia(slot->via);
  if (ip == 0)
    logIt(LOG_PRIO_AUTH_NOTICE, "Successful login (user %s) via %s", shownUser.text, shownVia.text);
  else
    logIt(LOG_PRIO_AUTH_NOTICE, "Successful login (user %s) from %s, via %s", shownUser.text, origin.text,
          shownVia.text);
  return slot;
}

session_t* usesLoginSession(session_t* slot, int reLogin, uint32_t ip, uint16_t port, const char* via,
                            int32_t kind) {
  if (!slot) return nullptr;
  if (usesIsIdle(slot)) {
    usesLogout(slot, 0, "Session had timed out");
    return nullptr;
  }
  slot->lastActive = static_cast<uint32_t>(usesNow());
  session_t* target = slot;
  if (reLogin) {
    // Taken before the login: an administrator login may have to reuse this very slot.
    char user[sizeof slot->user + 1] = {};
    std::memcpy(user, slot->user, sizeof slot->user);
    const int32_t word = slot->reservedWord;
    target = usesLogin(user, nullptr, ip, port, via, kind, slot->admin ? 1 : 0);
    if (!target) return nullptr;
    target->reservedWord = word;
  }
  target->ip = ip;
  target->port = port;
  target->kind = kind;
  return target;
}

session_t* usesFindByKey(const uint8_t key[16], uint32_t ip, uint16_t port) {
  session_t* slots = usesSlots();
  for (int i = 0; i < MAX_CONCURRENT_USERS; ++i) {
    session_t* slot = &slots[i];
    if (!slot->inUse || !usesSecretEqual(slot->key, key, sizeof slot->key)) continue;
    if (usesIsIdle(slot)) {
      usesLogout(slot, 0, "Session had timed out");
      return nullptr;
    }
    slot->lastActive = static_cast<uint32_t>(usesNow());
    slot->ip = ip;
    slot->port = port;
    slot->kind = SESSION_WEB;
    return slot;
  }
  return nullptr;
}

void usesLogout(session_t* slot, int log, const char* reason) {
  if (!slot) return;
  if (log) {
    const int64_t connected = usesNow() - int64_t(slot->loginTime);
    int64_t shown = connected;
    const char* unit = "s";
    if (connected > 3600) {
      shown = connected / 3600;
      unit = "h";
    } else if (connected > 60) {
      shown = connected / 60;
      unit = "m";
    }
    char user[sizeof slot->user + 1] = {};
    std::memcpy(user, slot->user, sizeof slot->user);
    logIt(LOG_PRIO_AUTH_NOTICE, "Session logout (user %s from %s, connected %d%s)%s%s", usesLogSafe(user).text,
          usesOrigin(slot->ip, slot->port).text, static_cast<int>(shown), unit, reason ? ": " : "",
          reason ? reason : "");
  }
  // The secrets go before the slot is freed; once free, another login may fill it.
  std::memset(slot->key, 0, sizeof slot->key);
  std::memset(slot->otp, 0, sizeof slot->otp);
  std::memset(slot->otpEnc, 0, sizeof slot->otpEnc);
  __atomic_store_n(&slot->inUse, uint8_t{0}, __ATOMIC_RELEASE);
}
