// Running commands: what a real child sees (arguments, descriptors, signals)
// and the statuses the caller gets back.
#include "common/log.h"
#include "common/util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
namespace fs = std::filesystem;

// Runs fn with the process's standard output going into a pipe; returns
// what was written there.
template <typename Fn>
std::string captureStdout(Fn fn, int* result) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  std::fflush(stdout);
  int saved = dup(1);
  dup2(p[1], 1);
  close(p[1]);
  *result = fn();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  return out;
}

std::string readAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

class UtilRunFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "utilrun.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};
}  // namespace

TEST(UtilRun, SystemXSplitsAtRunsOfBlanks) {
  struct Case {
    const char* command;
    const char* output;  // printf prints each argument in brackets
  };
  const Case cases[] = {
      {"printf [%s] a b c", "[a][b][c]"},
      {"printf   [%s]     a  b    c", "[a][b][c]"},
      {"printf [%s] a b   ", "[a][b]"},  // trailing blanks make no empty word
      {"printf [%s]", "[]"},
      {"printf [%s] $HOME;true `x` 'q'", "[$HOME;true][`x`]['q']"},  // no shell
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    int status = -5;
    EXPECT_EQ(captureStdout([&] { return systemX(c.command); }, &status), c.output);
    EXPECT_EQ(status, 0);
  }
}

TEST(UtilRun, SystemXSpecialTexts) {
  EXPECT_EQ(systemX(nullptr), 1);
  EXPECT_EQ(systemX(""), 127);          // no program name
  EXPECT_EQ(systemX(" true"), 127);     // the first word starts at the first character
  EXPECT_EQ(systemX("false"), 1);
}

TEST_F(UtilRunFiles, SystemXRefusesMoreThan53Words) {
  auto command = [&](int words) {
    std::string text = "touch";
    for (int i = 1; i < words; ++i) text += " " + (dir / ("f" + std::to_string(i))).string();
    return text;
  };
  EXPECT_EQ(systemX(command(54).c_str()), -1);
  EXPECT_TRUE(fs::is_empty(dir)) << "nothing may run";

  EXPECT_EQ(systemX(command(53).c_str()), 0);
  EXPECT_TRUE(fs::exists(dir / "f52"));
}

TEST(UtilRun, SystemXArgvStatuses) {
  struct Case {
    std::vector<const char*> argv;
    int status;
  };
  const Case cases[] = {
      {{"true"}, 0},
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "exit 255"}, 255},
      {{"sh", "-c", "kill -9 $$"}, 127},
      {{"sh", "-c", "kill -TERM $$"}, 127},
      {{"no-such-program-anywhere"}, 127},
      {{"/nonexistent/bin/tool"}, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    std::vector<const char*> argv = c.argv;
    argv.push_back(nullptr);
    EXPECT_EQ(systemXArgv(argv.data(), -1, -1), c.status);
  }
  const char* empty[] = {nullptr};
  EXPECT_EQ(systemXArgv(empty, -1, -1), -1);
  EXPECT_EQ(systemXArgv(nullptr, -1, -1), -1);
}

TEST(UtilRun, SystemXSRunsThroughTheShell) {
  int status = -5;
  EXPECT_EQ(captureStdout([] { return systemXS("echo one two | tr a-z A-Z; exit 4"); }, &status), "ONE TWO\n");
  EXPECT_EQ(status, 4);
}

TEST_F(UtilRunFiles, SystemXArgvConnectsStdinAndStdout) {
  std::string input = (dir / "in").string();
  FILE* f = std::fopen(input.c_str(), "w");
  std::fputs("from the file\n", f);
  std::fclose(f);
  int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);  // close-on-exec must not hide them from the child

  const char* argv[] = {"tr", "a-z", "A-Z", nullptr};
  EXPECT_EQ(systemXArgv(argv, p[1], in), 0);
  close(p[1]);
  EXPECT_EQ(readAll(p[0]), "FROM THE FILE\n");
  close(p[0]);
  close(in);
}

TEST_F(UtilRunFiles, ChildSeesOnlyStandardDescriptors) {
  int file = open((dir / "held").c_str(), O_CREAT | O_RDWR, 0600);
  int p[2];
  ASSERT_EQ(pipe(p), 0);  // without close-on-exec, as old code opens them
  ASSERT_GE(file, 3);

  for (int fd : {file, p[0], p[1]}) {
    std::string test = "[ -e /proc/self/fd/" + std::to_string(fd) + " ]";
    EXPECT_EQ(systemXS(test.c_str()), 1) << "descriptor " << fd << " leaked into the child";
  }
  EXPECT_EQ(systemXS("[ -e /proc/self/fd/2 ]"), 0);

  // A child that keeps running must not hold the pipe: the reader sees EOF.
  const char* argv[] = {"sh", "-c", "true", nullptr};
  EXPECT_EQ(systemXArgv(argv, p[1], -1), 0);
  close(p[1]);
  EXPECT_EQ(readAll(p[0]), "");
  close(p[0]);
  close(file);
}

namespace {
volatile sig_atomic_t reaped = 0;
void reapAll(int) {
  int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) reaped = reaped + 1;
  errno = saved;
}
void onInterrupt(int) {}
}  // namespace

TEST(UtilRun, SignalsDuringAndAfterTheWait) {
  struct sigaction reaper{}, interrupt{}, before{}, after{};
  reaper.sa_handler = reapAll;
  sigemptyset(&reaper.sa_mask);
  interrupt.sa_handler = onInterrupt;
  sigemptyset(&interrupt.sa_mask);
  struct sigaction oldChld{}, oldInt{};
  sigaction(SIGCHLD, &reaper, &oldChld);
  sigaction(SIGINT, &interrupt, &oldInt);

  // A caller's reaping SIGCHLD handler does not take the status away.
  reaped = 0;
  const char* argv[] = {"sh", "-c", "sleep 0.05; exit 6", nullptr};
  EXPECT_EQ(systemXArgv(argv, -1, -1), 6);
  EXPECT_EQ(reaped, 0);

  // The child gets default SIGINT (it was only ignored in the parent).
  const char* selfInterrupt[] = {"sh", "-c", "kill -INT $$; exit 0", nullptr};
  EXPECT_EQ(systemXArgv(selfInterrupt, -1, -1), 127);

  // The caller's handlers are back afterwards.
  sigaction(SIGCHLD, nullptr, &after);
  EXPECT_EQ(after.sa_handler, reapAll);
  sigaction(SIGINT, nullptr, &before);
  EXPECT_EQ(before.sa_handler, onInterrupt);

  sigaction(SIGCHLD, &oldChld, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);
}
