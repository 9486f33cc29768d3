// Password guesses sent in parallel wait in line for their turns: the unit
// checks them no faster than the forced delay allows, refuses what would wait
// too long, and the administrator's own login goes through after a burst.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "sessions_testenv.h"

using namespace sessions_test;

namespace {

class SessionGuess : public SessionEnv {};

// Forty guesses arriving at one instant get turns a second or more apart,
// and those that would wait beyond twenty seconds are refused unchecked.
// Once the failures are in, one guess is checked per eight seconds.
TEST_F(SessionGuess, SimultaneousGuessesGetTurnsApart) {
  std::vector<int64_t> waits;
  for (int i = 0; i < 40; ++i) waits.push_back(usesTakeGuessTurn());
  for (int i = 0; i <= 20; ++i) EXPECT_EQ(waits[i], 1000 * i) << i;
  for (int i = 21; i < 40; ++i) EXPECT_EQ(waits[i], -1) << i;
  for (int i = 0; i <= 20; ++i) usesBadGuess(1);

  // A steady attack: guesses keep coming, each one as soon as it may.
  clockAdvanceMs(30000);
  const int64_t start = clockNowMs();
  int checked = 0;
  while (clockNowMs() - start < 600000) {
    if (usesForcedDelay() == 0) {
      ++checked;
      usesBadGuess(1);
    }
  }
  EXPECT_LE(checked, 600 / 8 + 1);
  EXPECT_GE(checked, 600 / 8 - 1);
}

// The turns are shared by every process that logs users in.
TEST_F(SessionGuess, ParallelAttackIsCheckedAtTheDesignedRateAndAdminGetsIn) {
  clockUseReal();
  usesGetGoodLoginCount();  // map before forking, as a daemon does
  constexpr int kGuessers = 30;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < kGuessers; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(gate[1]);
      char byte;
      (void)!read(gate[0], &byte, 1);
      const std::string guess = "guess" + std::to_string(c);
      _exit(usesLogin("root", guess.c_str(), kClientIp, uint16_t(c), "Web", SESSION_WEB, 0) ? 1 : 0);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  const auto burst = std::chrono::steady_clock::now();
  close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - burst).count();
  const uint32_t checked = failedLogins();
  std::printf("%u of %d parallel guesses checked in %.1f s (%.2f guesses/s)\n", checked, kGuessers, seconds,
              checked / seconds);
  // Every guess was checked and failed, or refused unchecked; turns come at
  // least a second apart and reach at most twenty seconds ahead.
  EXPECT_LE(checked, 21u);
  EXPECT_GE(seconds, checked - 1.0);

  // The burst is over: the administrator's own password gets in within the
  // longest forced delay.
  const auto adminStart = std::chrono::steady_clock::now();
  session_t* admin = usesLogin("root", "s3cret", kClientIp, 9, "Web", SESSION_WEB, 0);
  ASSERT_NE(admin, nullptr) << allLogged();
  EXPECT_LE(std::chrono::duration<double>(std::chrono::steady_clock::now() - adminStart).count(), 8.0 + 5.0);
  EXPECT_EQ(failedLogins(), 0u);
}

}  // namespace
