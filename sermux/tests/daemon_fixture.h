// The sermux program against the simulated bus: the board of
// sermuxtest::Bus, the program started with the board's root as the unit
// root (in a network namespace of its own with an eth0, where the unit's
// identity is read), and the serial-unit table mapped as a client.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "common/unitroot.h"
#include "hw/unittable.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace sermuxtest {

class Daemon : public Bus {
 protected:
  void SetUp() override {
    Bus::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    board_->write("/proc/cmdline", "console=ttyS0 TYPE=R\n");
    mkdir(board_->path("/var/run").c_str(), 0755);
    mkdir(board_->path("/var/log").c_str(), 0755);
    unitRootSet(board_->root());
    unlink(board_->path(UNIT_TABLE_PATH).c_str());  // a daemon of an earlier test in this process
  }
  void TearDown() override {
    testsupport::terminate(daemon_, 10);
    unitRootSet("");
    Bus::TearDown();
  }

  // A command line of this build's program `name` run in the unit's setting.
  std::vector<std::string> inUnit(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "UNIT_ROOT=" + board_->root(),
                                  "UNIT_LOG_FILE=" + board_->path("/var/log/messages"), "unshare", "-n", "sh", "-c",
                                  "ip link add eth0 type veth peer name lan0 && exec \"$@\"", "sh",
                                  testsupport::binDir() + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Runs a one-shot command to its end; its exit code and output.
  int run(const std::string& name, const std::vector<std::string>& args, std::string* out) {
    return testsupport::run(inUnit(name, args), out);
  }
  // Starts the daemon and waits until it claimed the table.
  void startDaemon() {
    daemon_ = testsupport::spawn(inUnit("sermux", {}), -1);
    ASSERT_GT(daemon_, 0);
    const std::string table = board_->path(UNIT_TABLE_PATH);
    ASSERT_TRUE(testsupport::waitFor([&] { return access(table.c_str(), R_OK) == 0 && unitSetup(1) == 0; }, 20))
        << "the daemon did not claim the table";
  }
  // The record of a unit, present and with valid settings, within `seconds`.
  unitInfo_t* present(uint64_t serial, double seconds = 20) {
    const uint32_t s[2] = {static_cast<uint32_t>(serial >> 32), static_cast<uint32_t>(serial)};
    unitInfo_t* found = nullptr;
    testsupport::waitFor([&] {
      found = unitFind(s);
      return found && !(found->state & UNIT_STATE_ABSENT) && found->nvValid;
    }, seconds);
    return found && !(found->state & UNIT_STATE_ABSENT) && found->nvValid ? found : nullptr;
  }
  // The unit's log: its serial bytes alone (raw), or as text with events.
  static std::string logText(const unitInfo_t* u, bool raw = true) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    unitDumpLog(u, -1, raw ? 1 : 0, 0, f);
    std::fclose(f);
    std::string s(text, size);
    std::free(text);
    return s;
  }
  static std::string hex(uint64_t serial) {
    char s[17];
    std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(serial));
    return s;
  }

  pid_t daemon_ = -1;
};

}  // namespace sermuxtest
