// Admission of a viewer: the session slot it takes in the screen record and
// the security handshake (no authentication with an empty administrator
// password or through an SSH tunnel, else the DES challenge against the
// administrator password, the one-time passwords and the users' passwords).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/byteorder.h"
#include "common/des.h"
#include "common/log.h"
#include "common/sessions.h"
#include "common/tf.h"
#include "common/util.h"
#include "rfb_start_internal.h"
#include "rfbs/wire.h"
#include "menus/menu_actions.h"

namespace {
constexpr int RESPONSE_MS = 120000;

int sendWord(vncClient_t* cl, uint32_t v) {
  uint8_t b[4];
  storeBe32(b, v);
  return vncWriteAll(cl, b, sizeof b);
}

bool processGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The response a viewer computes for this password (its first 8 characters).
void desResponse(const char* password, size_t len, const uint8_t challenge[RFB_CHALLENGE_BYTES],
                 uint8_t out[RFB_CHALLENGE_BYTES]) {
  uint8_t key[8] = {};
  memcpy(key, password, len < sizeof key ? len : sizeof key);
  deskey(key, DES_MODE_ENCIPHER);
  des(challenge, out);
  des(challenge + 8, out + 8);
  explicit_bzero(key, sizeof key);
}

// Compares without stopping at the first difference.
bool sameResponse(const uint8_t a[RFB_CHALLENGE_BYTES], const uint8_t b[RFB_CHALLENGE_BYTES]) {
  volatile uint8_t diff = 0;
  for (int i = 0; i < RFB_CHALLENGE_BYTES; i++) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

bool matches(const char* password, size_t len, const uint8_t challenge[RFB_CHALLENGE_BYTES],
             const uint8_t response[RFB_CHALLENGE_BYTES]) {
  uint8_t expected[RFB_CHALLENGE_BYTES];
  desResponse(password, len, challenge, expected);
  const bool same = sameResponse(expected, response);
  explicit_bzero(expected, sizeof expected);
  return same;
}

// After a successful login: the session table learns the login is a
// viewer's, and the slot the login's index.
void recordServer(vncClient_t* cl) {
  if (!cl->user) return;
  usesSetServer(cl->user, SESSION_VNC);
  if (cl->slot >= 0 && cl->slot < SCREEN_SLOTS) screen->slots[cl->slot].session = usesGetIndex(cl->user);
}

enum class vncMatch { none, loggedIn, loginFailed };

// The DES challenge and the passwords it is checked against: the
// administrator's, the one-time passwords of the session table, the users'.
int challengeAuth(vncClient_t* cl, const char* adminPassword, uint32_t ip, uint16_t port) {
  if (usesForcedDelay() < 0) {
    logIt(LOG_PRIO_AUTH_NOTICE, "VNC: too many login attempts waiting; connection refused.");
    vncRefuse(cl, "Too many login attempts; try again later.");
    return -1;
  }
  uint8_t challenge[RFB_CHALLENGE_BYTES];
  if (randomBytes(challenge, sizeof challenge) != 0) {
    // A predictable challenge would let a recorded response in again.
    logIt(LOG_PRIO_LOCAL0_ERR, "VNC: no random challenge available; connection refused.");
    vncRefuse(cl, "Authentication is not available right now.");
    return -1;
  }
  if (sendWord(cl, RFB_SECURITY_VNC) != 0 || vncWriteAll(cl, challenge, sizeof challenge) != 0) return -1;
  uint8_t response[RFB_CHALLENGE_BYTES];
  if (readTO(cl->fd, response, sizeof response, RESPONSE_MS, readLimit::wholeRead) < 0) return -1;

  // Any key schedule another part of this process had set stays as it was.
  uint32_t savedKey[32];
  desCopyKey(savedKey);
  vncMatch result = vncMatch::none;

  if (adminPassword[0] && matches(adminPassword, strlen(adminPassword), challenge, response)) {
    cl->user = usesLogin("admin", nullptr, ip, port, "VNC admin", SESSION_VNC, 1);
    result = cl->user ? vncMatch::loggedIn : vncMatch::loginFailed;
  }

  if (result == vncMatch::none) {
    int index = 0;
    session_t* s = nullptr;
    while (usesSessionIter(&index, &s) == 0) {
      static constexpr uint8_t NO_OTP[8] = {};
      if (memcmp(s->otp, NO_OTP, sizeof NO_OTP) == 0) continue;
      uint8_t otp[8];
      memcpy(otp, s->otp, sizeof otp);
      const size_t len = strnlen(reinterpret_cast<const char*>(otp), sizeof otp);
      const bool hit = len > 0 && matches(reinterpret_cast<const char*>(otp), len, challenge, response);
      explicit_bzero(otp, sizeof otp);
      if (!hit) continue;
      session_t* again = usesLoginSession(s, 1, ip, port, "VNC OTP", SESSION_VNC);
      if (!again) continue;
      usesNewOTP(s);
      cl->user = again;
      result = vncMatch::loggedIn;
      break;
    }
  }

  if (result == vncMatch::none) {
    const uint32_t users = cfgGetN("numusers");
    for (uint32_t n = 0; n < users && result == vncMatch::none; n++) {
      char key[MAX_KEY_LEN];
      snprintf(key, sizeof key, "user_%u_pass", n);
      if (!cfgIsDefined(key)) continue;
      const char* pass = cfgGet(key);
      if (!matches(pass, strlen(pass), challenge, response)) continue;
      snprintf(key, sizeof key, "user_%u_name", n);
      cl->user = usesLogin(cfgGet(key), nullptr, ip, port, "VNC password", SESSION_VNC, 0);
      result = cl->user ? vncMatch::loggedIn : vncMatch::loginFailed;
    }
  }
  desUseKey(savedKey);
  explicit_bzero(savedKey, sizeof savedKey);

  if (result == vncMatch::loginFailed) {
    logIt(LOG_PRIO_LOCAL0_ERR, "Failed VNC login; disconnecting would-be user.");
    sendWord(cl, RFB_AUTH_FAILED);
    return -1;
  }
  if (result == vncMatch::none) {
    usesBadGuess(1);
    sendWord(cl, RFB_AUTH_FAILED);
    return -1;
  }
  if (sendWord(cl, RFB_AUTH_OK) != 0) return -1;
  recordServer(cl);
  return 0;
}
}  // namespace

namespace {
// A slot whose process no longer exists is freed.
void freeDeadSlots() {
  const pid_t self = getpid();
  for (screenSlot_t& s : screen->slots) {
    if (s.pid != 0 && s.pid != self && processGone(s.pid)) {
      s.pid = 0;
      s.session = -1;
      s.flags &= ~SLOT_HAS_CONTROL;
    }
  }
}
}  // namespace

bool vncSlotFree() {
  freeDeadSlots();
  for (const screenSlot_t& s : screen->slots)
    if (s.pid == 0) return true;
  return false;
}

int vncClaimSlot(vncClient_t* cl, int* occupied) {
  const pid_t self = getpid();
  cl->slot = -1;
  bool anyControl = false;
  freeDeadSlots();
  for (int i = 0; i < SCREEN_SLOTS; i++) {
    screenSlot_t& s = screen->slots[i];
    if (s.pid == 0 && cl->slot < 0) {
      s.pid = self;
      s.flags &= ~SLOT_HAS_CONTROL;
      s.session = cl->user ? usesGetIndex(cl->user) : -1;
      cl->slot = i;
    }
  }
  int count = 0;
  for (const screenSlot_t& s : screen->slots) {
    count += s.pid != 0;
    anyControl = anyControl || (s.pid != 0 && (s.flags & SLOT_HAS_CONTROL));
  }
  *occupied = count;
  if (cl->slot < 0) return -1;
  // A viewer at the in-view login takes control only once it has logged in.
  if (cfgGetN("osdVeto") == 0 && !anyControl && !(cl->mode & MODE_LOGIN_PENDING) && !vncSlotViewOnlyUser(cl->slot))
    screen->slots[cl->slot].flags |= SLOT_HAS_CONTROL;
  return 0;
}

int vncAuthenticate(vncClient_t* cl, uint32_t ip, uint16_t port) {
  char adminPassword[128];
  strlcpy(adminPassword, cfgGet("passwd"), sizeof adminPassword);
  usesUpdateCheck();
  int rc = -1;

  if (adminPassword[0] == '\0') {
    cl->user = usesLogin("admin", nullptr, ip, port, "VNC bypass", SESSION_VNC, 1);
    if (!cl->user) {
      vncRefuse(cl, "Too many users / no memory for new user.");
      logIt(LOG_PRIO_LOCAL0_ERR, "No login slots for new VNC user! (early)");
    } else if (sendWord(cl, RFB_SECURITY_NONE) == 0) {
      recordServer(cl);
      rc = 0;
    }
  } else if (cfgGetN("sshBypass") != 0 && cl->tunnel && strcmp(cl->tunnel, "SSH tunnel") == 0 && cl->tunnelUser &&
             (cl->user = usesLogin(cl->tunnelUser, nullptr, ip, port, "SSH tunnel", SESSION_VNC,
                                   strcmp(cl->tunnelUser, "admin") == 0)) != nullptr) {
    if (sendWord(cl, RFB_SECURITY_NONE) == 0) {
      recordServer(cl);
      rc = 0;
    }
  } else if (cl->scale == 0 && (cfgGetN("fancyLogin") != 0 || cfgGetN("radiusEnable") != 0)) {
    // The login window checks the user once the session runs.
    cl->user = nullptr;
    cl->mode |= MODE_LOGIN_PENDING;
    if (sendWord(cl, RFB_SECURITY_NONE) == 0) rc = 0;
  } else {
    rc = challengeAuth(cl, adminPassword, ip, port);
  }
  explicit_bzero(adminPassword, sizeof adminPassword);
  return rc;
}
