// Process services: the pid file and ending older instances, whole-file reads
// and mappings, serial speed codes, typed lines, hex dumps and the palette.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/procsvc.h"
#include "common/unitroot.h"
#include "testsupport/logcapture.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace {
using testsupport::readFile;

// Gives each test its own temporary folder as unit root, so pid files and data files land there
// and not in the real /var. Processes started by a test are killed and reaped at the end.
class ProcSvc : public ::testing::Test {
 protected:
  std::string root;
  testsupport::LogCapture log;
  // Children started and not yet reaped. endedBy takes a reaped one out, because its pid may be
  // given to another process, which the SIGKILL in TearDown would then hit.
  std::vector<pid_t> children;

  void SetUp() override {
    char tmpl[] = "/tmp/procsvc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    unitRootSet(root);
    ASSERT_EQ(mkdir((root + "/var").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/var/run").c_str(), 0755), 0);
  }
  void TearDown() override {
    for (pid_t pid : children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    unitRootSet("");
    std::system(("rm -rf '" + root + "'").c_str());
  }

  // Starts a copy of /bin/sleep named `name`, waiting until it has exec'd.
  pid_t startNamed(const std::string& name, bool ignoreTerm = false) {
    const std::string program = root + "/" + name;
    // The copy is made once for each name. Linux refuses to open a running program for writing, so
    // a second start reuses the file.
    if (access(program.c_str(), X_OK) != 0) {
      std::ifstream src("/bin/sleep", std::ios::binary);
      std::ofstream(program, std::ios::binary) << src.rdbuf();
      chmod(program.c_str(), 0755);
    }
    const pid_t pid = fork();
    if (pid == 0) {
      if (ignoreTerm) signal(SIGTERM, SIG_IGN);  // stays ignored across exec
      execl(program.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    children.push_back(pid);
    const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    // Until exec the child still carries the test program's name, so a check of its name could go
    // wrong. The kernel keeps 15 characters of the name in comm, followed by a newline.
    testsupport::waitFor([&] { return readFile(comm) == name.substr(0, 15) + "\n"; }, 5);
    return pid;
  }

  void recordPid(const std::string& name, const std::string& text) {
    std::ofstream(unitPath("/var/run/" + name + ".pid")) << text;
  }
  std::string pidFile(const std::string& name) { return readFile(unitPath("/var/run/" + name + ".pid")); }

  // Reaps our child if it has ended; true when it was ended by `signal`.
  bool endedBy(pid_t pid, int sig) {
    int status = 0;
    // Does not wait: a child that is still running gives false. A test that calls this right after
    // pidUpdate thus also checks that the old process was gone by the time pidUpdate returned.
    if (waitpid(pid, &status, WNOHANG) != pid) return false;
    std::erase(children, pid);
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
  }
};

}  // namespace

TEST_F(ProcSvc, PidUpdateEndsAnOlderInstanceOfTheSameProgram) {
  const pid_t old = startNamed("ptdaemon");
  recordPid("ptdaemon", std::to_string(old) + "\n");
  ASSERT_EQ(pidUpdate(1, "ptdaemon"), 0);
  EXPECT_TRUE(endedBy(old, SIGTERM)) << "the older instance was ended with SIGTERM";
  EXPECT_EQ(pidFile("ptdaemon"), std::to_string(getpid()) + "\n");
}

TEST_F(ProcSvc, PidUpdateUsesSigkillWhenSigtermIsIgnored) {
  const pid_t old = startNamed("ptstubborn", true);
  // Recorded without a newline here and with one in the test above; both forms must be read.
  recordPid("ptstubborn", std::to_string(old));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(pidUpdate(1, "ptstubborn"), 0);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(endedBy(old, SIGKILL));
  // The bound lies below the 2 s to leave room for timing, but an immediate SIGKILL would still
  // fail it.
  EXPECT_GE(waited, std::chrono::milliseconds(1500)) << "SIGTERM gets about 2 s first";
}

TEST_F(ProcSvc, PidUpdateLeavesOtherProcessesAlone) {
  const pid_t stranger = startNamed("ptstranger");
  std::string self = readFile("/proc/self/comm");
  // comm ends in a newline, which must not become part of the pid file's name.
  self.pop_back();
  struct Case {
    const char* what;
    std::string name;
    std::string recorded;
  };
  // Acting on these records would do harm: our own pid would end the test, a lenient number parser
  // would read "12abc-" as 12, and kill takes -5 as process group 5. In each case the file must
  // still end up with our pid.
  const Case cases[] = {
      {"a live process of another name", "ptdaemon", std::to_string(stranger)},
      {"ourselves, under our own name", self, std::to_string(getpid())},
      {"init", "ptdaemon", "1"},
      {"garbage", "ptdaemon", "12abc-"},
      {"a negative number", "ptdaemon", "-5"},
      {"an empty file", "ptdaemon", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recordPid(c.name, c.recorded);
    EXPECT_EQ(pidUpdate(1, c.name.c_str()), 0);
    EXPECT_EQ(pidFile(c.name), std::to_string(getpid()) + "\n");
    // Signal 0 just asks whether the pid exists, and a dead child not yet reaped still does, so
    // endedBy is asked as well.
    EXPECT_EQ(kill(stranger, 0), 0);
    EXPECT_FALSE(endedBy(stranger, SIGTERM));
  }

  // Without killOld even an instance of the same program is left running.
  const pid_t same = startNamed("ptdaemon");
  recordPid("ptdaemon", std::to_string(same));
  EXPECT_EQ(pidUpdate(0, "ptdaemon"), 0);
  EXPECT_EQ(kill(same, 0), 0);
  EXPECT_FALSE(endedBy(same, SIGTERM));
  EXPECT_EQ(pidFile("ptdaemon"), std::to_string(getpid()) + "\n");
}

TEST_F(ProcSvc, PidUpdateRefusesUnusableNames) {
  EXPECT_EQ(pidUpdate(0, "../escape"), -1);
  EXPECT_EQ(pidUpdate(0, ""), -1);
  EXPECT_EQ(pidUpdate(0, nullptr), -1);
  // The new root has no var/run folder, so the pid file cannot be created. TearDown deletes by the
  // root member, which keeps the old path.
  unitRootSet(root + "/missing");
  EXPECT_EQ(pidUpdate(0, "ptdaemon"), -1) << "an unwritable pid file is reported";
}

TEST_F(ProcSvc, QreadFileReadsWholeFiles) {
  // The length is given because a plain literal would stop at the inner NUL: 9 + 1 + 6 + 1 = 17
  // bytes.
  const std::string content("line one\n\0binary\xff", 17);
  std::ofstream(unitPath("/var/data.bin"), std::ios::binary) << content;
  size_t length = 99;
  char* buf = qreadFile("/var/data.bin", &length, 0);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(std::string(buf, length), content);
  // A NUL follows the data and is not counted in the length, so text can be used as a C string, as
  // the strstr below does.
  EXPECT_EQ(buf[length], '\0');
  free(buf);

  std::ofstream(unitPath("/var/empty"));
  buf = qreadFile("/var/empty", &length, 0);
  // An empty file gives a buffer of length 0 that the caller frees; null is kept for failure.
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(length, 0u);
  free(buf);

  log.clear();
  EXPECT_EQ(qreadFile("/var/missing", &length, 0), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(qreadFile("/var/missing", nullptr, QREAD_QUIET), nullptr);
  EXPECT_EQ(log.lines().size(), 1u) << "quiet reads do not log";
  EXPECT_EQ(qreadFile("/var", nullptr, QREAD_QUIET), nullptr) << "a folder is not a file";

  // With a root set, the path below would be looked up under the temporary folder and not in the
  // real /proc.
  unitRootSet("");  // files of reported size 0 are read to their end
  buf = qreadFile("/proc/self/status", &length, 0);
  ASSERT_NE(buf, nullptr);
  EXPECT_NE(strstr(buf, "Pid:"), nullptr);
  free(buf);
}

TEST_F(ProcSvc, MmapFileMapsTheWholeFile) {
  // 10003 bytes do not fill whole pages, so this shows that the reported length is the file's and
  // not the mapping's.
  std::string content(10000, 'q');
  content += "end";
  std::ofstream(unitPath("/var/image.sin"), std::ios::binary) << content;
  size_t length = 0;
  void* map = mmapFile("/var/image.sin", &length, 0);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(map), length), content);
  munmap(map, length);

  std::ofstream(unitPath("/var/empty"));
  // mmap refuses a length of 0, so an empty file gives null here, unlike qreadFile.
  EXPECT_EQ(mmapFile("/var/empty", &length, 0), nullptr);
  EXPECT_EQ(mmapFile("/var/missing", &length, 0), nullptr);
  EXPECT_EQ(length, 0u);
}

// A session process checks its slot against its own pid on every pass: the
// remembered pid must be the child's own after a fork, in each generation.
TEST(SelfPid, IsTheCallersOwnPidAfterEachFork) {
  // Makes the parent remember its pid before the fork. A child that went on using the inherited
  // value would report its parent's pid.
  ASSERT_EQ(selfPid(), getpid());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (selfPid() != getpid()) _exit(1);
    const pid_t grandchild = fork();
    // The exit codes tell the steps apart: 1 for the child, 2 for the grandchild, 3 for a failed
    // fork or wait, 4 for a bad grandchild or a changed pid in the child.
    if (grandchild == 0) _exit(selfPid() == getpid() ? 0 : 2);
    int status = 0;
    if (grandchild < 0 || waitpid(grandchild, &status, 0) != grandchild) _exit(3);
    _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 && selfPid() == getpid() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(selfPid(), getpid());
}

TEST(BaudToTermios, StandardSpeedsAndNothingElse) {
  struct Case {
    int bps;
    unsigned code;
  };
  const Case cases[] = {
      {50, B50},         {300, B300},       {1200, B1200},     {2400, B2400},
      {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
      {115200, B115200}, {230400, B230400}, {0, 0},            {-9600, 0},
      {9601, 0},         {14400, 0},        {1000000000, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(baudToTermios(c.bps), c.code) << c.bps << " bit/s";
}

TEST(Readline, TypedLinesWithoutLineEnds) {
  char path[] = "/tmp/readline-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string typed = "hello\nan overlong line\ncrlf\r\n\nlast";
  ASSERT_EQ(write(fd, typed.data(), typed.size()), ssize_t(typed.size()));
  close(fd);
  ASSERT_NE(freopen(path, "r", stdin), nullptr);

  struct Line {
    int length;
    const char* text;
  };
  // At most 5 characters are kept, plus a NUL, which is why buf holds 6. The rest of the long line
  // is thrown away, so the next call starts at "crlf" and not at "erlong line". A last line
  // without a newline still counts.
  const Line expected[] = {{5, "hello"}, {5, "an ov"}, {4, "crlf"}, {0, ""}, {4, "last"}};
  char buf[6];
  for (const Line& l : expected) {
    // The filler makes a missing terminator visible in the string comparison.
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(readline(buf, 5), l.length);
    EXPECT_STREQ(buf, l.text);
  }
  EXPECT_EQ(readline(buf, 5), -1) << "end of input";
  unlink(path);
}

TEST(HexDump, SixteenBytesARow) {
  const char bytes[] = "ABCDEFGHIJKLMNOP\x01\x7f";
  testing::internal::CaptureStderr();
  // 18 leaves out the literal's own NUL. The second row lacks 14 bytes of 3 columns each and the 2
  // columns of the middle dash, hence 14 * 3 + 2 spaces; unprintable bytes show as dots.
  hexDump(bytes, 18, 0);
  const std::string out = testing::internal::GetCapturedStderr();
  // The short last row is padded so its characters line up with the row above.
  EXPECT_EQ(out,
            "000: 41 42 43 44 45 46 47 48 - 49 4a 4b 4c 4d 4e 4f 50 ABCDEFGHIJKLMNOP\n"
            "010: 01 7f " + std::string(14 * 3 + 2, ' ') + "..\n");
}

TEST(Bgr233Palette, FieldsScaleToFullRange) {
  struct Case {
    int value;
    uint8_t r, g, b;
  };
  // Red is bits 0 to 2, green bits 3 to 5, blue bits 6 and 7. A field is scaled by its largest
  // value: 1 * 255 / 7 gives 36, and blue 2 * 255 / 3 gives 170.
  const Case cases[] = {
      {0x00, 0, 0, 0},     {0xff, 255, 255, 255}, {0x07, 255, 0, 0}, {0x38, 0, 255, 0},
      {0xc0, 0, 0, 255},   {0x01, 36, 0, 0},      {0x08, 0, 36, 0},  {0x40, 0, 0, 85},
      {0x80, 0, 0, 170},   {0x3f, 255, 255, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(bgr233Palette[c.value][0], c.r);
    EXPECT_EQ(bgr233Palette[c.value][1], c.g);
    EXPECT_EQ(bgr233Palette[c.value][2], c.b);
  }
}
