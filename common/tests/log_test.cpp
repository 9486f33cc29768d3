#include "common/log.h"
#include "common/seam.h"
#include "common/unitroot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
struct Captured {
  int priority;
  std::string message;
};

struct LogCapture {
  std::vector<Captured> lines;
  logSink_t previous;
  LogCapture() {
    previous = logSetSink([this](int p, std::string_view m) { lines.push_back({p, std::string(m)}); });
  }
  ~LogCapture() { logSetSink(previous); }
};
}  // namespace

TEST(LogIt, FormatsAndHandsPriorityToSink) {
  LogCapture cap;
  logIt(LOG_PRIO_AUTH_NOTICE, "user %s logged in from %d.%d.%d.%d", "admin", 10, 0, 0, 1);
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0].priority, 37);
  EXPECT_EQ(cap.lines[0].message, "user admin logged in from 10.0.0.1");
}

TEST(LogIt, CutsAt1023Characters) {
  LogCapture cap;
  std::string longText(5000, 'x');
  logIt(LOG_PRIO_LOCAL0_NOTICE, "%s", longText.c_str());
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0].message.size(), 1023u);
}

TEST(LogIt, MessageTextIsNeverAFormat) {
  LogCapture cap;
  logIt(LOG_PRIO_LOCAL0_ERR, "%s", "100%s %n %x");
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0].message, "100%s %n %x");
}

TEST(FatalErrors, DieReportsFunctionAndMessage) {
  EXPECT_EXIT(_die("tfSet", "out of memory"), testing::ExitedWithCode(1), "tfSet: out of memory");
  errno = ENOENT;
  EXPECT_EXIT(_pdie("open", "cannot open %s", "/x"), testing::ExitedWithCode(1),
              "open: cannot open /x: No such file or directory");
  EXPECT_EXIT(my_assert(1 + 1 == 3), testing::ExitedWithCode(1), "1 \\+ 1 == 3");
}

TEST(UnitRoot, PrefixesAbsolutePathsOnly) {
  std::string saved = unitRoot();
  unitRootSet("/tmp/unitroot/");
  EXPECT_EQ(unitPath("/var/sessions.bin"), "/tmp/unitroot/var/sessions.bin");
  EXPECT_EQ(unitPath("relative/file"), "relative/file");
  unitRootSet("");
  EXPECT_EQ(unitPath("/var/sessions.bin"), "/var/sessions.bin");
  unitRootSet(saved);
}

TEST(UnitRoot, ShellQuoteSurvivesQuotes) {
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
}

TEST(SeamNotBuilt, SaysSoOncePerFeatureAndFails) {
  LogCapture cap;
  EXPECT_EQ(seamNotBuilt("the test feature"), -1);
  EXPECT_EQ(seamNotBuilt("the test feature"), -1);
  EXPECT_EQ(seamNotBuilt("another test feature"), -1);
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(cap.lines[0].priority, LOG_PRIO_LOCAL0_NOTICE);
  EXPECT_EQ(cap.lines[0].message, "the test feature is not built yet");
  EXPECT_EQ(cap.lines[1].message, "another test feature is not built yet");
}
