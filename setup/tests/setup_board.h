// Shared by the setup tests: one board simulator per test process (libhw
// keeps its I2C descriptor for the life of the process), its root made the
// unit root, with the files the unit's configuration needs.
#pragma once
#include <gtest/gtest.h>

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/tf.h"
#include "common/unitroot.h"
#include "testsupport/board.h"
#include "testsupport/files.h"
#include "testsupport/namespace.h"
#include "testsupport/process.h"
#include "testsupport/process_board.h"
#include "testsupport/skip.h"

namespace setuptest {
namespace fs = std::filesystem;

// The MAC address of the test unit's eth0.
inline constexpr const char* UNIT_TEST_MAC = "02:00:00:12:34:56";

using testsupport::readFile;
using testsupport::writeFile;

// One boardsim for the whole test process, in a network of the process's
// own with the unit's eth0 (the programs read their MAC address from it) and
// loopback for the SNMP agent.
using SetupBoard = ::testsupport::ProcessBoard;
inline std::string prepareBoard(::testsupport::Board& board) {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"ip", "link", "add", "eth0", "address", UNIT_TEST_MAC, "type", "veth", "peer", "name", "lan0"},
        std::vector<std::string>{"ip", "link", "set", "eth0", "up"}, std::vector<std::string>{"ip", "link", "set", "lo", "up"}}) {
    std::vector<std::string> argv = command;
    argv[0] = "/usr/sbin/ip";
    std::string out;
    if (::testsupport::run(argv, &out) != 0) return "ip failed: " + out;
  }
  for (const char* d : {"/var/run", "/var/log", "/run", "/dev", "/etc/ppp", "/setup/brand", "/proc", "/bin"})
    fs::create_directories(board.path(d));
  board.write("/proc/cmdline", "console=ttyS0 TYPE=R\n");
  return "";
}

// In SetUp: the board runs, its root is the unit root, the EEPROM is blank
// and the configuration defaults are `defaults`.
#define SETUP_NEED_BOARD(defaults)                                                        \
  do {                                                                                    \
    MACHINE_CANNOT_IF(::setuptest::SetupBoard::missing());                                \
    auto& board_ = ::setuptest::SetupBoard::instance();                                   \
    ASSERT_TRUE(board_.start(::setuptest::prepareBoard)) << board_.error();               \
    unitRootSet(board_.root());                                                           \
    ASSERT_EQ(board_.ctl({"eeprom", "fault", "clear"}).rfind("error: ", 0), std::string::npos); \
    ASSERT_EQ(board_.ctl({"eeprom", "erase"}).rfind("error: ", 0), std::string::npos);    \
    std::error_code macroEc_;                                                               \
    ::setuptest::fs::remove(board_.path("/var/cur-config.txt"), macroEc_);                                  \
    ::setuptest::writeFile(board_.path("/etc/default-config.cfg"), (defaults));           \
    cfgResetAll();                                                                        \
  } while (0)

}  // namespace setuptest
