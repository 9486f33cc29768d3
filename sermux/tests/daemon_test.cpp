// The sermux program on the simulated bus: discovery, serial input in the
// units' logs, units that go away and come back, and its command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_fixture.h"

namespace {
using Daemon = sermuxtest::Daemon;

// Runs sermux and connect against the simulated bus and judges them by the shared unit table,
// their output and their exit codes. The first two tests add units, start the daemon and wait with
// present() before they read a record. The pointers they keep lead into the table the test process
// has mapped, so later changes by the daemon show through them without a new lookup. The
// command-line test starts no daemon and expects the answers given without one.
TEST_F(Daemon, FindsTheUnitsAndLogsWhatTheirPortsReceive) {
  ctl({"tavlo", "add", "a100000001"});
  ctl({"tavlo", "add", "a100000002"});
  startDaemon();
  unitInfo_t* first = present(0xa100000001);
  unitInfo_t* second = present(0xa100000002);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->nvram.channel, second->nvram.channel);

  ctl({"tavlo", "type", "a100000002", "boot: ok\\r\\nlogin: "});
  EXPECT_TRUE(testsupport::waitFor([&] { return logText(second) == "boot: ok\r\nlogin: "; }, 10)) << logText(second);
  EXPECT_EQ(logText(first), "");

  std::string out;
  ASSERT_EQ(run("connect", {"-l"}, &out), 0);
  EXPECT_NE(out.find("2 active units.\n"), std::string::npos) << out;
  char row[128];
  std::snprintf(row, sizeof row, "%2d: %-32s %s %15s\n", second->nvram.channel, "(none)", "000000a100000002",
                "115200 bps, 8N1");
  EXPECT_NE(out.find(row), std::string::npos) << out;
}

TEST_F(Daemon, AUnitThatGoesAwayIsDroppedAndComesBack) {
  ctl({"tavlo", "add", "b2"});
  startDaemon();
  unitInfo_t* u = present(0xb2);
  ASSERT_NE(u, nullptr);
  ctl({"tavlo", "remove", "b2"});
  // The record stays readable through u while the unit is away; only its state bit changes.
  ASSERT_TRUE(testsupport::waitFor([&] { return (u->state & UNIT_STATE_ABSENT) != 0; }, 30));
  // Events appear only in the text form of the log, hence raw is false here.
  EXPECT_NE(logText(u, false).find("Event: <Communication trouble; seems disconnected.>"), std::string::npos)
      << logText(u, false);

  ctl({"tavlo", "add", "b2"});
  // present() does not accept a record still marked absent, so the same pointer here means the old
  // slot was revived, not merely found.
  EXPECT_EQ(present(0xb2, 40), u) << "it takes its old slot again";
}

TEST_F(Daemon, CommandLine) {
  struct commandCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string output;  // whole output, or a part of it when `part`
    bool part;
  };
  const std::string connectUsage =
      "Use: connect -l       \t(list all units)\n or: connect <name>   \t(connect to unit by name)\n"
      " or: connect <serial#>\t(connect to unit by serial)\n or: connect <chan #> \t(connect to unit by #)\n";
  const std::string usage =
      "Use: sermux \t\t(it's an interactive program)\n\t-C ch#/serial/name\tConnect in interactive terminal mode.\n"
      "\t-I\tInteractive login\n\t-p\tRetry power.\n\t-k\tKill power for 1 second.\n\t-b\tBackground mode.\n"
      "\t-d\tDump status.\n\n";
  const std::vector<commandCase> cases = {
      {"connect", {}, {}, 1, connectUsage, false},
      {"connect", {"-x"}, {}, 1, connectUsage, false},
      {"connect", {"-l"}, {}, 0, "No sermux server running.\nNo units connected.\n", false},
      {"connect", {"3"}, {}, 0, "No sermux server running.\n", false},
      {"sermux", {"-x"}, {}, 1, usage, false},
      {"sermux", {"extra"}, {}, 1, usage, false},
      {"sermux", {"-I"}, {"TERM=xterm"}, 99, "", false},
      {"sermux", {"-k"}, {}, 0, "Power now on/restored.\n", false},
      {"sermux", {"-p"}, {}, 0, "Power now on/restored.\n", false},
      {"sermux", {"-d"}, {}, 0, "powerOkay=1 powerDisabled=0\nrxBacklog=0\nStatistics:\n  rxPackets=", true},
  };
  // The cases share one board, and the last ones expect power to be on, so the power is switched
  // off only after the loop.
  for (const commandCase& c : cases) {
    std::vector<std::string> argv = inUnit(c.name, c.args);
    // The extra assignments have to stand between /usr/bin/env and the command it runs.
    argv.insert(argv.begin() + 1, c.env.begin(), c.env.end());
    std::string out;
    EXPECT_EQ(testsupport::run(argv, &out), c.code) << c.name << " " << (c.args.empty() ? "" : c.args[0]) << "\n" << out;
    if (c.part)
      EXPECT_NE(out.find(c.output), std::string::npos) << out;
    else
      EXPECT_EQ(out, c.output) << c.name << " " << (c.args.empty() ? "" : c.args[0]);
  }
  ctl({"tavlo", "power", "off"});
  std::string out;
  // The exit code is 0 here too; only the text tells that the power did not come back.
  EXPECT_EQ(run("sermux", {"-p"}, &out), 0);
  EXPECT_EQ(out, "Failed to restore power.\n");
}
}  // namespace
