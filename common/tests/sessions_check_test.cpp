// The periodic clean-up and the web cookie lookup: idle sessions by kind on
// the virtual clock, sessions whose serving process died, and processes that
// are alive but belong to another user.
#include "sessions_testenv.h"
#include "testsupport/skip.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

using namespace sessions_test;

namespace {

class SessionCheck : public SessionEnv {
 protected:
  std::vector<std::string> remainingUsers() const {
    std::vector<std::string> users;
    int index = 0;
    session_t* slot = nullptr;
    while (usesSessionIter(&index, &slot) == 0) users.emplace_back(slot->user);
    return users;
  }
};

struct idleCase {
  const char* what;
  const char* idleTimeout;
  int64_t startMs;
  int advanceSeconds;
  std::vector<std::string> remaining;
};

// Idle web and disk sessions end; VNC sessions are never ended for idleness
// here, nor are wired consoles.
TEST_F(SessionCheck, IdleSessionsByKindAndClock) {
  const std::vector<std::string> all = {"web", "vnc", "disk", "wired"};
  const idleCase cases[] = {
      {"exactly the time-out", "60", kNowMs, 60, all},
      {"one second more", "60", kNowMs, 61, {"vnc", "wired"}},
      {"no time-out", "0", kNowMs, 100000, all},
      {"clock not set", "60", 50000 * 1000, 1000, all},
  };
  for (const idleCase& c : cases) {
    SCOPED_TRACE(c.what);
    clockUseVirtual(c.startMs);
    cfgSet("idleTimeout", c.idleTimeout);
    session_t* web = loginAs("web", SESSION_WEB);
    session_t* vnc = loginAs("vnc", SESSION_VNC);
    session_t* disk = loginAs("disk", SESSION_DISK);
    session_t* wired = usesLogin("wired", nullptr, SESSION_LOCAL_IP, 0, "console", SESSION_HARDWIRED, 0);
    ASSERT_TRUE(web && vnc && disk && wired);
    usesSetServer(vnc, SESSION_VNC);  // a live server: only idleness could end it
    usesSetServer(disk, SESSION_DISK);
    logged.clear();
    clockAdvanceMs(int64_t(c.advanceSeconds) * 1000);
    EXPECT_EQ(usesIsIdle(web), c.remaining.size() == all.size() ? 0 : 1);
    usesUpdateCheck();
    EXPECT_EQ(remainingUsers(), c.remaining);
    if (c.remaining.size() != all.size()) {
      EXPECT_TRUE(loggedExactly(LOG_PRIO_AUTH_NOTICE,
                                "Session logout (user web from 10.1.2.3:4455, connected 1m): Idle time out"))
          << allLogged();
      EXPECT_EQ(linesWith("Idle time out").size(), 2u);
    } else {
      EXPECT_TRUE(logged.empty()) << allLogged();
    }
    for (session_t* s : {web, vnc, disk, wired}) usesLogout(s, 0, nullptr);
  }
}

TEST_F(SessionCheck, DeadServerIsLoggedOutButNotWebSessions) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);  // reaped: the pid is gone, not a zombie

  session_t* vnc = loginAs("viewer", SESSION_VNC);
  session_t* web = loginAs("browser", SESSION_WEB);
  session_t* live = loginAs("alive", SESSION_DISK);
  session_t* none = loginAs("unserved", SESSION_VNC);
  ASSERT_TRUE(vnc && web && live && none);
  vnc->pid = child;
  web->pid = child;
  usesSetServer(live, SESSION_DISK);
  clockAdvanceMs(5000);
  logged.clear();

  usesUpdateCheck();
  EXPECT_EQ(vnc->inUse, 0);
  EXPECT_EQ(remainingUsers(), (std::vector<std::string>{"browser", "alive", "unserved"}));
  EXPECT_EQ(logged.size(), 1u) << allLogged();
  EXPECT_TRUE(loggedExactly(LOG_PRIO_AUTH_NOTICE,
                            "Session logout (user viewer from 10.1.2.3:4455, connected 5s): Dead process"));
}

// A null signal to a live process of another user fails with EPERM: that
// process is alive and its session must stay.
TEST_F(SessionCheck, LiveProcessOfAnotherUserIsNotDead) {
  pid_t owner = getpid();
  if (geteuid() != 0) {
    owner = 1;
    if (kill(owner, 0) == 0 || errno != EPERM) MACHINE_CANNOT("no process of another user to test with");
  }
  session_t* vnc = loginAs("viewer", SESSION_VNC);
  ASSERT_NE(vnc, nullptr);
  vnc->pid = owner;

  const pid_t checker = fork();
  ASSERT_GE(checker, 0);
  if (checker == 0) {
    // As root, become an unprivileged user that may not signal the owner.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    if (kill(owner, 0) == 0 || errno != EPERM) _exit(2);
    usesUpdateCheck();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(checker, &status, 0), checker);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the checker could not be set up";
  EXPECT_EQ(vnc->inUse, 1) << "a live process was taken for dead";
}

TEST_F(SessionCheck, FindByKeyRefreshesAsWebSession) {
  cfgSet("idleTimeout", "600");
  session_t* s = loginAs("alice", SESSION_VNC);
  ASSERT_NE(s, nullptr);
  uint8_t key[16];
  std::memcpy(key, s->key, sizeof key);

  clockAdvanceMs(500 * 1000);
  EXPECT_EQ(usesFindByKey(key, 0x0A000009, 8080), s);
  EXPECT_EQ(s->kind, SESSION_WEB);
  EXPECT_EQ(s->ip, 0x0A000009u);
  EXPECT_EQ(s->port, 8080);
  EXPECT_EQ(s->lastActive, uint32_t(kNowMs / 1000 + 500));

  for (int bit = 0; bit < 128; bit += 37) {
    uint8_t wrong[16];
    std::memcpy(wrong, key, sizeof wrong);
    wrong[bit / 8] ^= uint8_t(1u << (bit % 8));
    EXPECT_EQ(usesFindByKey(wrong, 0, 0), nullptr) << bit;
  }

  clockAdvanceMs(601 * 1000);
  logged.clear();
  EXPECT_EQ(usesFindByKey(key, 0, 0), nullptr);
  EXPECT_EQ(s->inUse, 0);
  EXPECT_TRUE(logged.empty()) << allLogged();
}

}  // namespace
