// Logins, logouts and the file layout of the session table: the user list and
// administrator password, explicit administrator grants, slot bytes, failed
// login counting and its delay, clean log lines and the admin take-over.
#include "sessions_testenv.h"

#include <sys/stat.h>

using namespace sessions_test;

namespace {

// Drives the login functions against a session table file, a virtual clock and captured log lines,
// and checks after each call the returned slot, the failure count and the exact log text. Several
// tests walk a table of cases, one login per row, and log the session out before the next. The
// failure count lives in the table, so within a test the order of logins matters: failures add up
// until an administrator's login clears them. Elapsed times are read from the virtual clock, which
// both the tests and the forced delay move forward.
class SessionLogin : public SessionEnv {};

// One password attempt and its outcome. The last three fields are read only when ok is true, so
// rows that must fail leave them out and they become null or zero.
struct passwordCase {
  const char* user;
  const char* password;
  bool ok;
  const char* storedUser;
  int admin;
  const char* prefs;
};

// The order of the rows counts. An ordinary user's success does not clear earlier failures, so the
// row for the listed "admin" can expect a count of 0 only because administrator logins come before
// it.
TEST_F(SessionLogin, PasswordLoginsAgainstUserListAndAdminPassword) {
  const passwordCase cases[] = {
      {"alice", "wonderland", true, "alice", 0, "ms"},
      {"alice", "wonderlan", false},
      {"alice", "wonderland!", false},
      {"ALICE", "wonderland", false},       // names compare exactly
      {"bob", "wonderland", false},         // another user's password
      {"ROOT", "s3cret", true, "admin", 1, "cel"},
      {"Administrator", "s3cret", true, "admin", 1, "cel"},
      {"admin", "own", true, "admin", 0, "w"},  // the listed "admin" comes first
      {"admin", "s3cret", true, "admin", 1, "cel"},
      {"root", "S3CRET", false},
      {"guest", "s3cret", false},           // not an administrator name
      {"ghost", "boo", false},              // listed beyond numusers
      {"bob", "", false},
  };
  for (const passwordCase& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    logged.clear();
    // Failures carry over from row to row, so a refused row is checked as one more than this
    // reading, not against a fixed number.
    const uint32_t failedBefore = failedLogins();
    session_t* s = usesLogin(c.user, c.password, kClientIp, kClientPort, "Web password", SESSION_WEB, 0);
    if (!c.ok) {
      EXPECT_EQ(s, nullptr);
      // A refusal logs the name as it was typed, while a success logs the stored name: "ROOT"
      // appears as "admin" once it is accepted.
      EXPECT_TRUE(loggedExactly(LOG_PRIO_AUTH_NOTICE,
                                std::string("Failed login attempt from 10.1.2.3:4455 (username: ") + c.user + ")"))
          << allLogged();
      EXPECT_EQ(failedLogins(), failedBefore + 1);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->user, c.storedUser);
    EXPECT_EQ(s->admin, c.admin);
    EXPECT_STREQ(s->prefs, c.prefs);
    EXPECT_EQ(s->kind, SESSION_WEB);
    EXPECT_EQ(failedLogins(), 0u);
    EXPECT_TRUE(loggedExactly(LOG_PRIO_AUTH_NOTICE, std::string("Successful login (user ") + c.storedUser +
                                                        ") from 10.1.2.3:4455, via Web password"))
        << allLogged();
    usesLogout(s, 0, nullptr);
  }
  // Five rows succeed: alice, ROOT, Administrator and "admin" with each of its two passwords.
  // Refused attempts and logouts leave this counter alone.
  EXPECT_EQ(usesGetGoodLoginCount(), 5u);
}

// One login without a password. The value of authAdmin is passed as the last argument of
// usesLogin; with 1, the stored user becomes "admin" whatever name was given.
struct trustedCase {
  const char* user;
  int authAdmin;
  const char* storedUser;
  int admin;
  const char* prefs;
};

// Without a password the caller vouches for the user; only its explicit
// grant makes an administrator, and each user keeps his own preferences.
TEST_F(SessionLogin, PreAuthenticatedLoginUsesOwnEntryAndExplicitGrant) {
  const trustedCase cases[] = {
      {"bob", 0, "bob", 0, "a"},         // his own prefs, not the first user's
      {"Admin", 0, "Admin", 0, ""},      // the name alone grants nothing
      {"carol", 0, "carol", 0, ""},      // not listed: no preferences
      {"radius-op", 1, "admin", 1, "cel"},
      {"bob", 1, "admin", 1, "cel"},
  };
  for (const trustedCase& c : cases) {
    SCOPED_TRACE(c.user);
    // With address and port 0 the success line has no "from" part at all, unlike failure and
    // logout lines, which say "(unknown)".
    session_t* s = usesLogin(c.user, nullptr, 0, 0, "Web RADIUS", SESSION_WEB, c.authAdmin);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->user, c.storedUser);
    EXPECT_EQ(s->admin, c.admin);
    EXPECT_STREQ(s->prefs, c.prefs);
    EXPECT_TRUE(loggedExactly(LOG_PRIO_AUTH_NOTICE,
                              std::string("Successful login (user ") + c.storedUser + ") via Web RADIUS"));
    usesLogout(s, 0, nullptr);
  }
}

TEST_F(SessionLogin, HardwiredOnlyOnItsOwnKindAndLocalOrigins) {
  // Neither the missing password nor the administrator grant helps here: the name is recognised in
  // any case, refused for a VNC session and counted as a failed login.
  EXPECT_EQ(usesLogin("HardWired", nullptr, SESSION_LOCAL_IP, 0, "console", SESSION_VNC, 1), nullptr);
  EXPECT_TRUE(loggedExactly(LOG_PRIO_AUTH_NOTICE,
                            "Failed login attempt from (Local VGA) (illegal port for username: HardWired)"));
  EXPECT_EQ(failedLogins(), 1u);

  // For the local address the port picks the label in the log: 0 gives "(Local VGA)" above, 2
  // gives "(User2 port)".
  session_t* s = usesLogin("hardwired", nullptr, SESSION_LOCAL_IP, 2, "serial", SESSION_HARDWIRED, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(loggedExactly(LOG_PRIO_AUTH_NOTICE, "Successful login (user hardwired) from (User2 port), via serial"));
  // With a null reason the line ends after the connected time; a reason such as "gone" below
  // follows a colon.
  usesLogout(s, 1, nullptr);
  EXPECT_TRUE(loggedExactly(LOG_PRIO_AUTH_NOTICE, "Session logout (user hardwired from (User2 port), connected 0s)"));

  s = usesLogin("bob", "builder", 0, 0, "disk", SESSION_DISK, 0);
  ASSERT_NE(s, nullptr);
  usesLogout(s, 1, "gone");
  EXPECT_TRUE(loggedExactly(LOG_PRIO_AUTH_NOTICE, "Session logout (user bob from (unknown), connected 0s): gone"));
}

TEST_F(SessionLogin, FreshFileIsEmptyAndPrivate) {
  // This call maps the table, so the file exists by the time stat looks at it.
  EXPECT_EQ(usesGetGoodLoginCount(), 0u);
  struct stat st {};
  ASSERT_EQ(stat(tablePath().c_str(), &st), 0);
  // Two 4-byte counters and 64 slots of 140 bytes: 8 + 64 * 140 = 8968. Any change to the slot's
  // size or the number of slots shows up here.
  EXPECT_EQ(st.st_size, 8968);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(rawTable(), std::string(8968, '\0'));
  int index = 0;
  session_t* slot = nullptr;
  EXPECT_EQ(usesSessionIter(&index, &slot), -1);
  // Valid indexes run from 0 to 63; either side of that range gives null instead of a pointer
  // outside the table.
  EXPECT_EQ(usesGetFromIndex(-1), nullptr);
  EXPECT_EQ(usesGetFromIndex(64), nullptr);
  EXPECT_EQ(usesGetIndex(usesGetFromIndex(63)), 63);
}

// The bytes other programs read: header counters and slot fields at their
// fixed offsets, checked in the file itself.
TEST_F(SessionLogin, SlotLayoutInTheFile) {
  session_t* first = usesLogin("alice", "wonderland", kClientIp, kClientPort, "Web password", SESSION_WEB, 0);
  ASSERT_NE(first, nullptr);
  // Both texts are longer than their fields, to show that they are cut and still end in a zero
  // byte: 31 of the 40 name characters fit in 32 bytes, and 15 characters of the via text fit in
  // 16.
  session_t* second = usesLogin("a-name-of-exactly-forty-characters-long!", nullptr, 0, 0,
                                "a via text that is too long", SESSION_VNC, 0);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(usesGetIndex(first), 0);
  ASSERT_EQ(usesGetIndex(second), 1);
  // Replaces the kind given at login and records the calling process as the server, which the
  // checks at offsets 124 and 128 of slot 1 rely on.
  usesSetServer(second, SESSION_DISK);

  const std::string raw = rawTable();
  ASSERT_EQ(raw.size(), 8968u);
  EXPECT_EQ(rawAt<uint32_t>(raw, 0), 0u);  // failedLogins
  EXPECT_EQ(rawAt<uint32_t>(raw, 4), 2u);  // goodLogins

  const size_t a = slotOffset(0);
  EXPECT_EQ(raw[a + 0], 1);
  // The explicit length keeps the zero byte in the expected string, so the terminator is compared
  // too.
  EXPECT_EQ(raw.substr(a + 1, 6), std::string("alice\0", 6));
  EXPECT_EQ(raw[a + 33], 0);
  EXPECT_EQ(rawAt<uint32_t>(raw, a + 36), kClientIp);
  EXPECT_EQ(rawAt<uint16_t>(raw, a + 40), kClientPort);
  // Both time fields hold whole seconds, and they are equal because the virtual clock has not
  // moved since the login.
  EXPECT_EQ(rawAt<uint32_t>(raw, a + 44), uint32_t(kNowMs / 1000));
  EXPECT_EQ(rawAt<uint32_t>(raw, a + 48), uint32_t(kNowMs / 1000));
  EXPECT_EQ(raw.substr(a + 52, 3), std::string("ms\0", 3));
  EXPECT_EQ(rawAt<int32_t>(raw, a + 72), -1);
  EXPECT_EQ(raw.substr(a + 76, 16), std::string(reinterpret_cast<const char*>(first->key), 16));
  // Comparing the file with memory would also pass for a key that was never filled in, so an
  // all-zero key is ruled out separately.
  EXPECT_NE(raw.substr(a + 76, 16), std::string(16, '\0'));
  // All eight bytes are in use and the via text starts right after them, so this field has no
  // terminator and must not be read as a C string.
  EXPECT_EQ(raw.substr(a + 100, 8).find('\0'), std::string::npos);  // otp
  EXPECT_EQ(raw.substr(a + 108, 13), std::string("Web password\0", 13));
  EXPECT_EQ(rawAt<int32_t>(raw, a + 124), SESSION_WEB);
  // No server was set for the first session, so its process id is still 0.
  EXPECT_EQ(rawAt<int32_t>(raw, a + 128), 0);
  EXPECT_EQ(rawAt<int32_t>(raw, a + 136), 0);

  const size_t b = slotOffset(1);
  EXPECT_EQ(raw[b], 1);
  EXPECT_EQ(raw.substr(b + 1, 32), std::string("a-name-of-exactly-forty-charact") + '\0');
  EXPECT_EQ(raw.substr(b + 108, 16), std::string("a via text that") + '\0');
  EXPECT_EQ(rawAt<int32_t>(raw, b + 124), SESSION_DISK);
  EXPECT_EQ(rawAt<int32_t>(raw, b + 128), int32_t(getpid()));
  EXPECT_EQ(raw[slotOffset(2)], 0);

  usesLogout(first, 0, nullptr);
  // The earlier string is a copy taken before the logout, so the file has to be read again.
  const std::string after = rawTable();
  EXPECT_EQ(after[a], 0);
  EXPECT_EQ(after.substr(a + 76, 16), std::string(16, '\0')) << "a logged-out key must not linger";
}

TEST_F(SessionLogin, IterationAndPreferenceQueries) {
  session_t* a = loginAs("alice");
  session_t* b = loginAs("bob");
  session_t* c = loginAs("carol");
  ASSERT_TRUE(a && b && c);
  usesLogout(b, 0, nullptr);
  std::vector<int> seen;
  // The iterator keeps its place in index and skips free slots: with bob's slot 1 logged out it
  // yields 0 and 2, then returns nonzero.
  int index = 0;
  session_t* slot = nullptr;
  while (usesSessionIter(&index, &slot) == 0) seen.push_back(usesGetIndex(slot));
  EXPECT_EQ(seen, (std::vector<int>{0, 2}));

  EXPECT_EQ(usesHasPreference(a, 'm'), 1);
  EXPECT_EQ(usesHasPreference(a, 'a'), 0);
  EXPECT_EQ(usesHasPreference(nullptr, 'm'), 0);
  char key[MAX_KEY_LEN];
  // The number in the key is the user's place in the user list, so carol, who is not listed, gets
  // -1.
  EXPECT_EQ(usesUserKey(a, "prefs", key, sizeof key), 0);
  EXPECT_STREQ(key, "user_0_prefs");
  EXPECT_EQ(usesUserKey(c, "prefs", key, sizeof key), -1);
  // "user_0_prefs" needs 13 bytes with its terminator; a buffer too small for it is an error,
  // since a shortened key could name another setting.
  char tiny[8];
  EXPECT_EQ(usesUserKey(a, "prefs", tiny, sizeof tiny), -1);
}

struct durationCase {
  int seconds;
  const char* shown;
};

TEST_F(SessionLogin, LogoutLineShowsConnectedTime) {
  // The unit changes only past the boundary, so 3600 seconds is still "60m" and 3601 is "1h". Only
  // whole units are shown: 7300 seconds gives "2h".
  const durationCase cases[] = {{3601, "1h"}, {3600, "60m"}, {61, "1m"}, {60, "60s"}, {7300, "2h"}};
  for (const durationCase& c : cases) {
    SCOPED_TRACE(c.seconds);
    session_t* s = loginAs("alice");
    ASSERT_NE(s, nullptr);
    clockAdvanceMs(int64_t(c.seconds) * 1000);
    usesLogout(s, 1, "Logout page");
    EXPECT_EQ(logged.back().second,
              std::string("Session logout (user alice from 10.1.2.3:4455, connected ") + c.shown + "): Logout page");
    EXPECT_EQ(logged.back().first, LOG_PRIO_AUTH_NOTICE);
    EXPECT_EQ(s->inUse, 0);
  }
}

// Each failure since the last administrator login costs the next password
// attempt a second, up to eight; the virtual clock shows the wait. An ordinary
// user's success leaves the count.
TEST_F(SessionLogin, FailedLoginsSlowDownTheNextAttempt) {
  // These failures wait as well, so the start time for the measurement below is taken only after
  // the loop.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(usesLogin("alice", "guess", kClientIp, 1, "Web", SESSION_WEB, 0), nullptr);
  EXPECT_EQ(failedLogins(), 3u);

  int64_t before = clockNowMs();
  ASSERT_NE(usesLogin("alice", "wonderland", kClientIp, 1, "Web", SESSION_WEB, 0), nullptr);
  EXPECT_EQ(clockNowMs() - before, 3000);
  EXPECT_EQ(failedLogins(), 3u);
  ASSERT_NE(loginAs("bob"), nullptr);
  EXPECT_EQ(failedLogins(), 3u);

  // Reports failures directly, without a login and its wait: 3 + 12 = 15, well past the
  // eight-second limit.
  for (int i = 0; i < 12; ++i) usesBadGuess(1);
  EXPECT_EQ(failedLogins(), 15u);
  EXPECT_EQ(usesForcedDelaySeconds(), 8u);
  before = clockNowMs();
  EXPECT_EQ(usesLogin("root", "nope", kClientIp, 1, "Web", SESSION_WEB, 0), nullptr);
  EXPECT_EQ(clockNowMs() - before, 8000);
  EXPECT_EQ(failedLogins(), 16u);

  before = clockNowMs();
  ASSERT_NE(loginAs("carol"), nullptr);  // already authenticated: no delay
  EXPECT_EQ(clockNowMs() - before, 0);
  EXPECT_EQ(failedLogins(), 16u);
  clockAdvanceMs(8000);
  ASSERT_NE(usesLogin("root", "s3cret", kClientIp, 1, "Web", SESSION_WEB, 0), nullptr);
  EXPECT_EQ(failedLogins(), 0u);

  // An argument of 1 adds a failure and 0 clears the count, so the pair ends at 0.
  usesBadGuess(1);
  usesBadGuess(0);
  EXPECT_EQ(failedLogins(), 0u);
}

TEST_F(SessionLogin, TypedNamesAreCleanedAndSecretsNeverLogged) {
  // Each byte outside printable ASCII becomes one question mark, so the two-byte accented letter
  // gives two. The harmless "[31m" after the escape byte stays.
  const char* typed = "evil\nFake line\x1b[31m\x7f\xc3\xa9";
  EXPECT_EQ(usesLogin(typed, "s3cret-guess", kClientIp, kClientPort, "Web", SESSION_WEB, 0), nullptr);
  EXPECT_TRUE(loggedExactly(LOG_PRIO_AUTH_NOTICE,
                            "Failed login attempt from 10.1.2.3:4455 (username: evil?Fake line?[31m\?\?\?)"))
      << allLogged();
  session_t* s = usesLogin("x\ty", nullptr, 0, 0, "VNC\rRADIUS", SESSION_VNC, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(loggedExactly(LOG_PRIO_AUTH_NOTICE, "Successful login (user x?y) via VNC?RADIUS")) << allLogged();
  usesLogout(s, 1, nullptr);
  EXPECT_TRUE(loggedExactly(LOG_PRIO_AUTH_NOTICE, "Session logout (user x?y from (unknown), connected 0s)"));

  // Only the first 64 characters of a typed name reach the log, which bounds the length of the
  // line.
  const std::string longName(300, 'n');
  EXPECT_EQ(usesLogin(longName.c_str(), "pw", 0, 0, "Web", SESSION_WEB, 0), nullptr);
  EXPECT_TRUE(loggedExactly(LOG_PRIO_AUTH_NOTICE,
                            "Failed login attempt from (unknown) (username: " + std::string(64, 'n') + ")"));

  // Adds a successful login, so the search below covers a correct password as well as wrong ones.
  // Looking for "s3cret" also catches the longer "s3cret-guess".
  ASSERT_NE(usesLogin("alice", "wonderland", kClientIp, 1, "Web", SESSION_WEB, 0), nullptr);
  const std::string all = allLogged();
  for (const char* secret : {"s3cret", "wonderland", "pw"}) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// With every slot taken an ordinary login fails; an administrator login first
// logs the session in slot 0 out, with its line, and only then takes the slot.
TEST_F(SessionLogin, AdminTakeOverLogsThePreviousOwnerOut) {
  // Every login uses a different name; with a single name the limit on web sessions per user would
  // replace old ones and the table would never fill.
  for (int i = 0; i < MAX_CONCURRENT_USERS; ++i)
    ASSERT_NE(loginAs(("u" + std::to_string(i)).c_str()), nullptr) << i;
  uint8_t oldKey[16];
  // The key is copied now because slot 0 is about to be reused and will then hold the
  // administrator's key.
  std::memcpy(oldKey, usesGetFromIndex(0)->key, sizeof oldKey);

  logged.clear();
  EXPECT_EQ(loginAs("late"), nullptr);
  EXPECT_TRUE(loggedExactly(LOG_PRIO_LOCAL0_ERR, "No login slots free for new login session! (user late)"));

  logged.clear();
  // Ninety seconds appear as "1m" in the logout line, since minutes are rounded down.
  clockAdvanceMs(90000);
  session_t* admin = usesLogin("root", "s3cret", kClientIp, 7, "Web password", SESSION_WEB, 0);
  ASSERT_NE(admin, nullptr);
  EXPECT_EQ(usesGetIndex(admin), 0);
  EXPECT_STREQ(admin->user, "admin");
  ASSERT_EQ(logged.size(), 3u) << allLogged();
  EXPECT_EQ(logged[0],
            std::make_pair(LOG_PRIO_LOCAL0_ERR, std::string("No login slots; dumped a user for admin login")));
  EXPECT_EQ(logged[1], std::make_pair(LOG_PRIO_AUTH_NOTICE,
                                      std::string("Session logout (user u0 from 10.1.2.3:4455, connected 1m): "
                                                  "Dumped for admin login")));
  EXPECT_EQ(logged[2].second, "Successful login (user admin) from 10.1.2.3:7, via Web password");
  EXPECT_EQ(usesFindByKey(oldKey, kClientIp, kClientPort), nullptr) << "the dumped session's cookie still works";
  // One session left and one came in, so the table is exactly full again.
  EXPECT_EQ(inUseCount(), MAX_CONCURRENT_USERS);
}

// An idle slot is not refreshed; a re-login makes a second slot for the same
// user and rank and takes the reserved word along.
TEST_F(SessionLogin, LoginSessionRefreshesOrReLogs) {
  cfgSet("idleTimeout", "300");
  session_t* admin = usesLogin("root", "s3cret", kClientIp, kClientPort, "Web password", SESSION_WEB, 0);
  ASSERT_NE(admin, nullptr);
  admin->reservedWord = 3;
  // 200 seconds is within the 300-second limit, so the session can still be refreshed.
  clockAdvanceMs(200 * 1000);

  // With 0 as the second argument the same slot is kept and its kind, address and last active time
  // are overwritten; with 1, below, a new slot with its own key is made and the old one stays in
  // use.
  session_t* same = usesLoginSession(admin, 0, 0x0A000001, 5901, "VNC", SESSION_VNC);
  EXPECT_EQ(same, admin);
  EXPECT_EQ(admin->kind, SESSION_VNC);
  EXPECT_EQ(admin->ip, 0x0A000001u);
  EXPECT_EQ(admin->lastActive, uint32_t(kNowMs / 1000 + 200));

  session_t* again = usesLoginSession(admin, 1, 0x0A000002, 5902, "VNC OTP", SESSION_VNC);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, admin);
  EXPECT_EQ(admin->inUse, 1);
  EXPECT_STREQ(again->user, "admin");
  EXPECT_EQ(again->admin, 1);
  EXPECT_EQ(again->reservedWord, 3);
  EXPECT_EQ(again->port, 5902);
  EXPECT_NE(std::memcmp(again->key, admin->key, 16), 0);

  session_t* user = loginAs("bob");
  ASSERT_NE(user, nullptr);
  // The rank comes from the session passed in, so an ordinary user's second session stays ordinary
  // and keeps his own preferences.
  session_t* userAgain = usesLoginSession(user, 1, 0, 0, "VNC OTP", SESSION_VNC);
  ASSERT_NE(userAgain, nullptr);
  EXPECT_STREQ(userAgain->user, "bob");
  EXPECT_EQ(userAgain->admin, 0);
  EXPECT_STREQ(userAgain->prefs, "a");

  // One second past the limit: the refresh now returns null and frees the slot without writing a
  // logout line.
  clockAdvanceMs(301 * 1000);
  logged.clear();
  EXPECT_EQ(usesLoginSession(user, 0, 0, 0, "VNC", SESSION_VNC), nullptr);
  EXPECT_EQ(user->inUse, 0);
  EXPECT_TRUE(logged.empty()) << allLogged();
}

}  // namespace
