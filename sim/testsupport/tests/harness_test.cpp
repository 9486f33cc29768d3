// The harness itself: waits end at the condition or at the deadline, and a
// machine-capability skip becomes a failure under CI.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "testsupport/logcapture.h"
#include "testsupport/process.h"
#include "testsupport/skip.h"
#include "testsupport/wait.h"

namespace {

TEST(WaitFor, ReturnsAsSoonAsTheConditionHoldsAndFalseAtTheDeadline) {
  int calls = 0;
  EXPECT_TRUE(testsupport::waitFor([&] { return ++calls == 3; }, 10));
  EXPECT_EQ(calls, 3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(testsupport::waitFor([] { return false; }, 0.05));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

// Restores the environment's CI after a case that sets it.
struct CiEnvironment {
  std::string saved;
  bool had;
  explicit CiEnvironment(const char* value) {
    const char* ci = std::getenv("CI");
    had = ci != nullptr;
    if (had) saved = ci;
    if (value)
      setenv("CI", value, 1);
    else
      unsetenv("CI");
  }
  ~CiEnvironment() {
    if (had)
      setenv("CI", saved.c_str(), 1);
    else
      unsetenv("CI");
  }
};

TEST(UnderCi, FollowsTheEnvironment) {
  const struct {
    const char* value;
    bool ci;
  } cases[] = {{nullptr, false}, {"", false}, {"false", false}, {"true", true}, {"1", true}};
  for (const auto& c : cases) {
    CiEnvironment env(c.value);
    EXPECT_EQ(testsupport::underCi(), c.ci) << (c.value ? c.value : "(unset)");
  }
}

void machineCannot() { MACHINE_CANNOT("no such device here"); }

TEST(MachineCannot, FailsUnderCi) {
  CiEnvironment env("true");
  EXPECT_FATAL_FAILURE(machineCannot(), "this machine cannot: no such device here");
}

// Run only by the case below, in a child of its own (so that the skip it
// makes is not this program's): a machine-capability skip, nothing else.
// Disabled, so that neither CTest nor a plain run of the program runs it.
TEST(MachineCannot, DISABLED_SkipsInTheChild) { machineCannot(); }

// The skip as GoogleTest reports it to CTest: skipped outside CI, failed under it.
TEST(MachineCannot, SkipsOutsideCiAndFailsUnderIt) {
  const struct {
    const char* ci;
    int exitCode;
    const char* shows;
  } cases[] = {{nullptr, 0, "[  SKIPPED ] MachineCannot.DISABLED_SkipsInTheChild"},
               {"true", 1, "[  FAILED  ] MachineCannot.DISABLED_SkipsInTheChild"}};
  for (const auto& c : cases) {
    CiEnvironment env(c.ci);
    std::string out;
    EXPECT_EQ(testsupport::run({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                "--gtest_filter=MachineCannot.DISABLED_SkipsInTheChild"},
                               &out),
              c.exitCode)
        << out;
    EXPECT_NE(out.find(c.shows), std::string::npos) << out;
  }
}

TEST(LogCapture, CollectsWhileItLivesAndGivesThePreviousSinkBack) {
  testsupport::LogCapture outer;
  {
    testsupport::LogCapture inner;
    logIt(LOG_PRIO_LOCAL0_ERR, "inner %d", 1);
    ASSERT_EQ(inner.lines().size(), 1u);
    EXPECT_TRUE(inner.has(LOG_PRIO_LOCAL0_ERR, "inner 1"));
  }
  logIt(LOG_PRIO_LOCAL0_NOTICE, "outer");
  EXPECT_EQ(outer.messages(), std::vector<std::string>{"outer"});
}

TEST(Run, GivesTheExitCodeAndWhatTheProgramPrinted) {
  std::string out;
  EXPECT_EQ(testsupport::run({"/bin/sh", "-c", "echo hello; exit 3"}, &out), 3);
  EXPECT_EQ(out, "hello\n");
}

}  // namespace
