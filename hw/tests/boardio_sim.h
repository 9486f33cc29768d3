// Test helpers of libhw: a temporary unit root, a log capture, and one board
// simulator per test process (boardsim on a temporary root, in a private
// mount namespace), shared by every device test.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "boardctl/control.h"
#include "common/log.h"
#include "common/unitroot.h"

namespace hwtest {
namespace fs = std::filesystem;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string makeTempDir(const char* stem) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + ".XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return "";
  return tmpl;
}

// A fresh unit root for one test, made current; the previous root comes back
// and the folder goes away at the end.
class TempRoot {
 public:
  TempRoot() : saved_(unitRoot()), dir_(makeTempDir("hwroot")) {
    for (const char* d : {"etc", "var/run", "setup/brand", "proc"}) fs::create_directories(fs::path(dir_) / d);
    unitRootSet(dir_);
  }
  ~TempRoot() {
    unitRootSet(saved_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& unitPathText) const { return dir_ + unitPathText; }
  void write(const std::string& unitPathText, const std::string& text) const { writeFile(path(unitPathText), text); }
  std::string read(const std::string& unitPathText) const { return readFile(path(unitPathText)); }
  bool exists(const std::string& unitPathText) const { return fs::exists(path(unitPathText)); }

 private:
  std::string saved_;
  std::string dir_;
};

// Collects what logIt sends while it lives.
class LogCapture {
 public:
  LogCapture() {
    previous_ = logSetSink([this](int priority, std::string_view message) {
      lines_.emplace_back(priority, std::string(message));
    });
  }
  ~LogCapture() { logSetSink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  const std::vector<std::pair<int, std::string>>& lines() const { return lines_; }
  bool has(int priority, const std::string& message) const {
    for (const auto& [p, m] : lines_)
      if (p == priority && m == message) return true;
    return false;
  }

 private:
  logSink_t previous_;
  std::vector<std::pair<int, std::string>> lines_;
};

// One boardsim for the whole test process: libhw keeps its I2C descriptor
// for the life of the process, so the board it opened must stay.
class BoardSim {
 public:
  static BoardSim& instance() {
    static BoardSim sim;
    return sim;
  }

  // Why the device tests cannot run here, or "" when they can.
  static std::string missing() {
    if (!fs::exists(binary())) return binary() + " is not built";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing";
    return "";
  }

  // Starts the daemon on first use; false with the reason in error().
  bool start() {
    if (pid_ > 0) return true;
    if (!error_.empty()) return false;
    enterPrivateMounts();
    root_ = makeTempDir("hwboard");
    if (root_.empty()) return fail("cannot make a root folder");
    for (const char* d : {"var/run", "var/log", "run", "dev", "etc", "setup/brand", "proc"})
      fs::create_directories(fs::path(root_) / d);
    std::string log = root_ + "/var/log/boardsim.out";
    pid_ = fork();
    if (pid_ < 0) return fail("fork failed");
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::string bin = binary();
      execl(bin.c_str(), "boardsim", "--root", root_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once the device files are mounted and the daemon has written its
    // pid file (after its control socket listens); generous, since sanitizer builds start slowly.
    for (int i = 0; i < 1500; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return fail("boardsim ended at start; see " + log + ":\n" + readFile(log));
      }
      if (mounted() && fs::exists(root_ + "/run/boardsim.pid")) return true;
      usleep(20000);
    }
    return fail("boardsim did not mount " + root_ + "/dev");
  }

  const std::string& root() const { return root_; }
  const std::string& error() const { return error_; }
  std::string eepromFile() const { return root_ + "/run/board/eeprom.bin"; }

  // One control command; its output, or "error: ..." when refused.
  std::string ctl(const std::vector<std::string>& words) const {
    controlReply r = controlRequest(controlSocketPath(root_), words);
    return r.ok ? r.output : "error: " + r.error;
  }

  bool ok(const std::vector<std::string>& words) const { return ctl(words).rfind("error: ", 0) != 0; }

  ~BoardSim() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    if (!root_.empty()) {
      if (mounted()) umount2((root_ + "/dev").c_str(), MNT_DETACH);
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

 private:
  BoardSim() = default;

  static std::string binary() { return std::string(HW_TEST_BIN_DIR) + "/boardsim"; }

  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  // The FUSE mount then lives and dies with this process and its children,
  // and never shows in the machine's own mount table.
  static void enterPrivateMounts() {
    if (unshare(CLONE_NEWNS) == 0) mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  }

  bool mounted() const {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    const std::string point = " " + root_ + "/dev ";
    while (std::getline(info, line))
      if (line.find(point) != std::string::npos && line.find("fuse") != std::string::npos) return true;
    return false;
  }

  pid_t pid_ = -1;
  std::string root_;
  std::string error_;
};

// In a device test's SetUp: skip when the simulator cannot run here, fail when
// it should but does not start, and make its root the unit root.
#define HWTEST_NEED_BOARD()                                                 \
  do {                                                                      \
    std::string why = ::hwtest::BoardSim::missing();                        \
    if (!why.empty()) GTEST_SKIP() << "no board simulator: " << why;        \
    ASSERT_TRUE(::hwtest::BoardSim::instance().start())                     \
        << ::hwtest::BoardSim::instance().error();                          \
    unitRootSet(::hwtest::BoardSim::instance().root());                     \
  } while (0)

// A control command that must be accepted.
#define HWTEST_CTL(...)                                                     \
  do {                                                                      \
    std::string reply_ = ::hwtest::BoardSim::instance().ctl(__VA_ARGS__);  \
    ASSERT_NE(reply_.rfind("error: ", 0), 0u) << reply_;                    \
  } while (0)

}  // namespace hwtest
