/*
 * Runs the logging, fatal-exit, unit-root, shell-quoting and not-built-notice helpers and compares
 * exact text. Tests that look at messages first install a recording sink, then make the call, then
 * read the recorded lines; the file test goes through the default sink and reads the file back.
 * The sink, the environment variables and the unit root belong to the whole process, so a test
 * that changes one puts it back or clears it before it ends.
 */
#include "common/log.h"
#include "common/seam.h"
#include "common/unitroot.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {
struct Captured {
  int priority;
  std::string message;
};

// The installed sink holds a pointer to this object, so it must stay in place while capturing; the
// destructor hands the sink back. Messages are copied because a string_view owns no text.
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
  // If the finished text went through formatting a second time, its %s and %x would read arguments
  // that do not exist and %n would write to memory.
  logIt(LOG_PRIO_LOCAL0_ERR, "%s", "100%s %n %x");
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0].message, "100%s %n %x");
}

// The local time zone is the machine's; these cases pin it to UTC.
struct UtcZone {
  std::string saved;
  // Tells an unset TZ from an empty one, which are different settings: the destructor removes the
  // variable again instead of setting it to "".
  bool had;
  UtcZone() : had(std::getenv("TZ") != nullptr) {
    if (had) saved = std::getenv("TZ");
    setenv("TZ", "UTC", 1);
    // The C library takes up a changed TZ here; localtime_r need not look at the variable by
    // itself.
    tzset();
  }
  ~UtcZone() {
    if (had) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
};

TEST(LogFile, LinesReadAsASyslogDaemonWritesThem) {
  UtcZone utc;
  struct lineCase {
    time_t when;
    const char* program;
    int pid;
    const char* message;
    const char* line;
  };
  // A message that ends in a newline does not get a second one, and an empty message still gives a
  // whole line.
  const lineCase cases[] = {
      {1702749600, "rfbs", 123, "VNC: New connection", "Dec 16 18:00:00 unit rfbs[123]: VNC: New connection\n"},
      {1701820805, "boardsim", 7, "x", "Dec  6 00:00:05 unit boardsim[7]: x\n"},  // the day is padded with a space
      {1702749600, "rfbs", 9, "VNC: Connect failed.\n", "Dec 16 18:00:00 unit rfbs[9]: VNC: Connect failed.\n"},
      {1702749600, "rfbs", 9, "", "Dec 16 18:00:00 unit rfbs[9]: \n"},
  };
  for (const lineCase& c : cases)
    EXPECT_EQ(logFileLine(c.when, c.program, c.pid, c.message), c.line) << c.message;
}

std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Every process of a program started with the variable set (and its
// children) appends to the file, each line naming the program and process.
TEST(LogFile, TheEnvironmentSendsTheDefaultSinkToTheFile) {
  const std::string dir = std::string(UNIT_TEST_OUTPUT) + "/log-file";
  // The sink appends, so lines left by an earlier run would upset the count of three.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/messages";
  setenv(LOG_FILE_ENV, path.c_str(), 1);
  logSink_t previous = logSetSink({});  // the default sink, chosen again
  logIt(LOG_PRIO_AUTH_NOTICE, "first %d", 1);
  pid_t child = fork();
  if (child == 0) {
    logIt(LOG_PRIO_LOCAL0_ERR, "from the child");
    // _exit skips exit handlers and stdio flushing, so the child does not repeat output the parent
    // has buffered.
    _exit(0);
  }
  int status = 0;
  // Waiting here fixes the order: the child's line is in the file before "last" is logged.
  waitpid(child, &status, 0);
  logIt(LOG_PRIO_LOCAL0_NOTICE, "last");
  unsetenv(LOG_FILE_ENV);
  logSetSink(previous);

  const std::vector<std::string> lines = fileLines(path);
  ASSERT_EQ(lines.size(), 3u) << path;
  const std::string self = " unit common_tests[" + std::to_string(getpid()) + "]: ";
  const std::string kid = " unit common_tests[" + std::to_string(child) + "]: ";
  const std::pair<std::string, std::string> want[] = {{self, "first 1"}, {kid, "from the child"}, {self, "last"}};
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_NE(lines[i].find(want[i].first + want[i].second), std::string::npos) << lines[i];
    // The time stamp takes 3 + 1 + 2 + 1 + 8 = 15 characters, so the host part starts at index 15.
    EXPECT_EQ(lines[i].find(want[i].first), 15u) << "\"Mmm dd hh:mm:ss\" comes first: " << lines[i];
  }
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
  // The root's trailing slash is dropped when joining, so the result has one slash before "var".
  unitRootSet("/tmp/unitroot/");
  EXPECT_EQ(unitPath("/var/sessions.bin"), "/tmp/unitroot/var/sessions.bin");
  EXPECT_EQ(unitPath("relative/file"), "relative/file");
  unitRootSet("");
  EXPECT_EQ(unitPath("/var/sessions.bin"), "/var/sessions.bin");
  unitRootSet(saved);
}

TEST(UnitRoot, ShellQuoteSurvivesQuotes) {
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  // A quote inside the text closes the quoted part, adds an escaped quote and opens a new part.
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
