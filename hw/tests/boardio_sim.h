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
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/unitroot.h"
#include "testsupport/e2e.h"
#include "testsupport/files.h"
#include "testsupport/logcapture.h"
#include "testsupport/process_board.h"

namespace hwtest {
namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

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

using LogCapture = ::testsupport::LogCapture;

// One boardsim for the whole test process, with the folders the device
// tests use.
using BoardSim = ::testsupport::ProcessBoard;
inline std::string prepareBoard(::testsupport::Board& board) {
  for (const char* d : {"/var/run", "/var/log", "/run", "/dev", "/etc", "/setup/brand", "/proc"})
    fs::create_directories(board.path(d));
  return "";
}
inline std::string eepromFile() { return BoardSim::instance().root() + "/run/board/eeprom.bin"; }

// In a device test's SetUp: skip when this machine cannot run the simulator
// (fail under CI), fail when it should but does not start, and make its root
// the unit root.
#define HWTEST_NEED_BOARD()                                                 \
  do {                                                                      \
    MACHINE_CANNOT_IF(::hwtest::BoardSim::missing());                       \
    ASSERT_TRUE(::hwtest::BoardSim::instance().start(::hwtest::prepareBoard)) \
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
