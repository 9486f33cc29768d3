// Shared by the setup tests: one board simulator per test process (libhw
// keeps its I2C descriptor for the life of the process), its root made the
// unit root, with the files the unit's configuration needs.
#pragma once
#include <gtest/gtest.h>

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/tf.h"
#include "common/unitroot.h"
#include "testsupport/board.h"
#include "testsupport/namespace.h"
#include "testsupport/process.h"
#include "testsupport/skip.h"

namespace setuptest {
namespace fs = std::filesystem;

// The MAC address of the test unit's eth0.
inline constexpr const char* UNIT_TEST_MAC = "02:00:00:12:34:56";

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

class SetupBoard {
 public:
  static SetupBoard& instance() {
    static SetupBoard board;
    return board;
  }
  static std::string missing() { return ::testsupport::privateNamespace(); }
  bool start() {
    if (board_.pid() > 0) return true;
    if (!error_.empty()) return false;
    // A network of the test process's own with the unit's eth0 (the programs
    // read their MAC address from it) and loopback for the SNMP agent.
    if (unshare(CLONE_NEWNET) != 0) {
      error_ = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
      return false;
    }
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"ip", "link", "add", "eth0", "address", UNIT_TEST_MAC, "type", "veth", "peer", "name", "lan0"},
          std::vector<std::string>{"ip", "link", "set", "eth0", "up"}, std::vector<std::string>{"ip", "link", "set", "lo", "up"}}) {
      std::vector<std::string> argv = command;
      argv[0] = "/usr/sbin/ip";
      std::string out;
      if (::testsupport::run(argv, &out) != 0) {
        error_ = "ip failed: " + out;
        return false;
      }
    }
    for (const char* d : {"/var/run", "/var/log", "/run", "/dev", "/etc/ppp", "/setup/brand", "/proc", "/bin"})
      fs::create_directories(board_.path(d));
    board_.write("/proc/cmdline", "console=ttyS0 TYPE=R\n");
    error_ = board_.start();
    return error_.empty();
  }
  const std::string& root() { return board_.root(); }
  std::string path(const std::string& unitPath) { return root() + unitPath; }
  const std::string& error() const { return error_; }
  std::string ctl(const std::vector<std::string>& words) const { return board_.ctl(words); }
  ::testsupport::Board& board() { return board_; }

 private:
  SetupBoard() : board_("setupboard") {}
  ::testsupport::Board board_;
  std::string error_;
};

// In SetUp: the board runs, its root is the unit root, the EEPROM is blank
// and the configuration defaults are `defaults`.
#define SETUP_NEED_BOARD(defaults)                                                        \
  do {                                                                                    \
    MACHINE_CANNOT_IF(::setuptest::SetupBoard::missing());                                \
    auto& board_ = ::setuptest::SetupBoard::instance();                                   \
    ASSERT_TRUE(board_.start()) << board_.error();                                        \
    unitRootSet(board_.root());                                                           \
    ASSERT_EQ(board_.ctl({"eeprom", "fault", "clear"}).rfind("error: ", 0), std::string::npos); \
    ASSERT_EQ(board_.ctl({"eeprom", "erase"}).rfind("error: ", 0), std::string::npos);    \
    std::error_code macroEc_;                                                               \
    ::setuptest::fs::remove(board_.path("/var/cur-config.txt"), macroEc_);                                  \
    ::setuptest::writeFile(board_.path("/etc/default-config.cfg"), (defaults));           \
    cfgResetAll();                                                                        \
  } while (0)

}  // namespace setuptest
