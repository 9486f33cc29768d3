// The session table: 64 login slots in one file that every process logging
// users in maps shared, plus the lookup of the real client behind a loopback
// connection (TLS tunnel or SSH port forward).
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr int MAX_CONCURRENT_USERS = 64;
// Web sessions one user name may hold at once: a further web login of that
// user takes the place of the user's oldest web session, so that one account's
// logins can never fill the table for everyone else.
inline constexpr int MAX_WEB_SESSIONS_PER_USER = 8;
inline constexpr const char* SESSIONS_PATH = "/var/sessions.bin";  // unit path
inline constexpr const char* OTP_KEY_PATH = "/var/otp.key";        // unit path, mode 0600

// Origin address of the unit's own local ports; port then names the local
// user port, 0 for the local VGA console.
inline constexpr uint32_t SESSION_LOCAL_IP = 0x0AFFFFFF;

enum sessionKind_t : int32_t {
  SESSION_VNC = 1,
  SESSION_WEB = 2,
  SESSION_DISK = 3,
  SESSION_HARDWIRED = 4,
};

// Answers in session_t.a4cResult.
inline constexpr int32_t A4C_NO_RESPONSE = 1;
inline constexpr int32_t A4C_APPROVED = 2;
inline constexpr int32_t A4C_REFUSED = 3;

// The file is machine-local: native byte order, these exact offsets.
struct sessionsHeader_t {
  uint32_t failedLogins;  // failed logins since the last successful one
  uint32_t goodLogins;    // successful logins since the file was created
};

struct session_t {
  uint8_t inUse;          // 1 while the slot holds a session
  char user[32];          // "admin" for every administrator session
  uint8_t admin;
  uint8_t reserved34[2];
  uint32_t ip;            // origin, host order; 0 unknown; SESSION_LOCAL_IP
  uint16_t port;
  uint8_t reserved42[2];
  uint32_t loginTime;     // seconds since 1970
  uint32_t lastActive;    // seconds since 1970; reference of the idle rule
  char prefs[17];         // preference letters
  uint8_t reserved69[3];
  int32_t reservedWord;   // -1 at login; copied by a re-login
  uint8_t key[16];        // session key (the web cookie)
  uint8_t otpEnc[8];      // otp enciphered under the one-time-password key
  uint8_t otp[8];         // no zero byte; all zero: no one-time password
  char via[16];           // how the user came
  int32_t kind;           // sessionKind_t
  int32_t pid;            // serving process, 0 when none recorded
  uint8_t reserved132;
  uint8_t a4cPending;     // written by the local console
  uint8_t a4cReady;
  uint8_t reserved135;
  int32_t a4cResult;
};

static_assert(sizeof(sessionsHeader_t) == 8);
static_assert(offsetof(sessionsHeader_t, failedLogins) == 0);
static_assert(offsetof(sessionsHeader_t, goodLogins) == 4);
static_assert(sizeof(session_t) == 140);
static_assert(offsetof(session_t, inUse) == 0);
static_assert(offsetof(session_t, user) == 1);
static_assert(offsetof(session_t, admin) == 33);
static_assert(offsetof(session_t, reserved34) == 34);
static_assert(offsetof(session_t, ip) == 36);
static_assert(offsetof(session_t, port) == 40);
static_assert(offsetof(session_t, reserved42) == 42);
static_assert(offsetof(session_t, loginTime) == 44);
static_assert(offsetof(session_t, lastActive) == 48);
static_assert(offsetof(session_t, prefs) == 52);
static_assert(offsetof(session_t, reserved69) == 69);
static_assert(offsetof(session_t, reservedWord) == 72);
static_assert(offsetof(session_t, key) == 76);
static_assert(offsetof(session_t, otpEnc) == 92);
static_assert(offsetof(session_t, otp) == 100);
static_assert(offsetof(session_t, via) == 108);
static_assert(offsetof(session_t, kind) == 124);
static_assert(offsetof(session_t, pid) == 128);
static_assert(offsetof(session_t, reserved132) == 132);
static_assert(offsetof(session_t, a4cPending) == 133);
static_assert(offsetof(session_t, a4cReady) == 134);
static_assert(offsetof(session_t, reserved135) == 135);
static_assert(offsetof(session_t, a4cResult) == 136);

inline constexpr size_t SESSIONS_FILE_SIZE = sizeof(sessionsHeader_t) + MAX_CONCURRENT_USERS * sizeof(session_t);
static_assert(SESSIONS_FILE_SIZE == 8968);

// The first call of any operation below maps unitPath(SESSIONS_PATH) (created
// 0600, failure ends the process) and drops stale sessions. Slot pointers
// point into the shared mapping. Times are seconds since 1970; while the
// virtual clock (common/clock.h) is on, its value is taken as milliseconds
// since 1970 and the forced delay advances it instead of sleeping.

// Logs a user in and logs the outcome (names are cleaned of control
// characters before they are logged; passwords never are).
// - password non-null: checked against the user list ("user_<n>_name" and
//   "user_<n>_pass" for n below "numusers") and then, for "admin",
//   "administrator" or "root" in any case, against "passwd". authAdmin is
//   ignored. Costs the forced delay first (a guess refused there is logged
//   and gives null).
// - password null: the caller has authenticated the user itself. authAdmin 1
//   (the caller's authentication granted administrator rights: RADIUS
//   Administrative service, an empty administrator password, re-login of an
//   administrator session) makes an administrator session named "admin" with
//   "admin_prefs"; authAdmin 0 an ordinary session under the given name with
//   that user's own "user_<n>_prefs" (none when the user is not listed). The
//   name alone never grants administrator rights.
// "hardwired" (any case) is accepted only with kind SESSION_HARDWIRED.
// Slot allocation is locked against other processes. A web login of a user who
// already holds MAX_WEB_SESSIONS_PER_USER web sessions logs the oldest of them
// out (with its logout line) and takes its slot. With all slots taken an
// ordinary login fails; an administrator login logs the session in slot 0 out
// (with its logout line) and takes that slot.
// Returns the new slot, or null.
session_t* usesLogin(const char* user, const char* password, uint32_t ip, uint16_t port, const char* via,
                     int32_t kind, int authAdmin);
// Refreshes a slot for a new connection (null when it had gone idle: it is then
// logged out silently). With reLogin a new slot is logged in for the slot's
// user (administrator when the slot is one), taking over the reserved word.
session_t* usesLoginSession(session_t* slot, int reLogin, uint32_t ip, uint16_t port, const char* via,
                            int32_t kind);
// The in-use slot with that 16-byte key, refreshed as a web session from
// ip:port; null when none or idle (an idle one is logged out silently).
session_t* usesFindByKey(const uint8_t key[16], uint32_t ip, uint16_t port);
// Frees the slot; with log nonzero writes "Session logout (...)" with the
// reason (may be null). The slot's key and one-time password are wiped.
void usesLogout(session_t* slot, int log, const char* reason);
// Logs out idle sessions (not VNC) and sessions whose serving process is gone
// (not web; a process we may not signal is alive).
void usesUpdateCheck();
// 0 with *slot the next in-use slot at or after *index (which moves past it);
// -1 when none is left.
int usesSessionIter(int* index, session_t** slot);
session_t* usesGetFromIndex(int index);   // null outside 0..63
int usesGetIndex(const session_t* slot);  // 0..63
uint32_t usesGetGoodLoginCount();
// The forced delay before a password guess is checked. Guesses take turns
// across the unit: each waits for the next free turn, and the turn after it
// comes failedLogins + 1 seconds later (at most 8), a failed login pushing it
// to failedLogins seconds after the failure. However many guesses are sent at
// once, one is checked per turn. 0 once this guess's turn has come; -1 at once
// when the line of waiting guesses already reaches 20 seconds ahead (the guess
// is then refused unchecked, and not counted).
int usesForcedDelay();
// The reservation part of usesForcedDelay: the milliseconds until this guess's
// turn, or -1 when refused.
int64_t usesTakeGuessTurn();
// failedLogins seconds, at most 8, for a caller that must not block.
uint32_t usesForcedDelaySeconds();
// bad nonzero counts one more failed login; 0 clears the count. Password
// logins clear it only when an administrator logs in: an ordinary user's
// success, maybe the guesser's own account, leaves the count as it is.
void usesBadGuess(int bad);
// New one-time password and its enciphered form. The key is a per-unit secret
// made on first use and kept in unitPath(OTP_KEY_PATH); when no key can be had
// the slot gets no one-time password (otp and otpEnc all zero). The caller's
// DES key schedule is left as it was.
void usesNewOTP(session_t* slot);
// The unit's one-time-password key (for the viewer side that deciphers
// otpEnc). 0, or -1 when none can be had.
int usesOTPKey(uint8_t key[8]);
// Records the calling process as the slot's server with that kind; returns our pid.
int usesSetServer(session_t* slot, int32_t kind);
// 1 when letter is among the slot's preference letters (0 for a null slot).
int usesHasPreference(const session_t* slot, char letter);
// Writes the configuration key "user_<n>_<suffix>" of the slot's user into
// out (size bytes) and gives 0; -1 when the user is not listed or the key
// does not fit.
int usesUserKey(const session_t* slot, const char* suffix, char* out, size_t size);
// 1 when the idle rule holds: "idleTimeout" above 0, the clock set, and more
// than that many seconds since lastActive.
int usesIsIdle(const session_t* slot);

// Forgets this process's mapping, so that the next call maps the file under
// the current unit root again (tests). Slot pointers held become invalid.
void usesDetach();

// Real client of an accepted connection.
inline constexpr size_t TUNNEL_HOW_MAX = 64;
inline constexpr size_t TUNNEL_USER_MAX = 32;
// 0 with the client's IPv4 address (host order) and port; how gets the tunnel
// ("" for a clear-text connection, "<cipher> (<n> bit key)" for the TLS tunnel,
// "SSH tunnel"), user the SSH user ("" when none or unknown). For a loopback
// peer the TLS tunnel's file unitPath("/var/stunnel/conn.<ip>:<port>") is read,
// else the kernel's /proc is searched for the SSH server's other socket (ip and
// port stay 0 when it cannot be found). -1 when the peer cannot be read.
int tunnelConnInfo(int fd, uint32_t* ip, uint16_t* port, char (&how)[TUNNEL_HOW_MAX],
                   char (&user)[TUNNEL_USER_MAX]);
// The SSH part of that lookup, reading procRoot instead of "/proc" (tests pass
// a fixture tree). Names of user ids come from unitPath("/etc/passwd"), id 0
// is "admin". 0 with ip, port and user filled; -1 when not found.
int tunnelSshPeer(const char* procRoot, uint32_t peerIp, uint16_t peerPort, uint32_t* ip, uint16_t* port,
                  char (&user)[TUNNEL_USER_MAX]);
