// The setup program's command line run as the start-up scripts run it: the
// one-shot modes, their exit statuses and what they leave in the unit root.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "hw/boardio.h"
#include "hw/config.h"
#include "hw/sysfiles.h"
#include "setup.h"
#include "setup_board.h"
#include "testsupport/process.h"

namespace {
using setuptest::SetupBoard;

// Runs the setup binary once per call with the given options and judges it by exit status,
// captured output and the files it leaves. The tests share one simulated board, so SetUp() deletes
// the generated files before each test and TearDown() clears injected EEPROM faults after it.
// Clock and fault conditions are arranged on the board first, then runSetup() is called and the
// results are read from the unit root.
struct SetupRun {
  int status;
  std::string output;
};

SetupRun runSetup(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testsupport::binDir() + "/setup"};
  argv.insert(argv.end(), args.begin(), args.end());
  SetupRun r;
  r.status = testsupport::run(argv, &r.output);
  return r;
}

class SetupOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    SETUP_NEED_BOARD("hostname=unit\nvncPort=5900\n");
    setenv(UNIT_ROOT_ENV, SetupBoard::instance().root().c_str(), 1);
    // With these gone beforehand, a file found after a run must have been written during the test.
    for (const char* f : {MACHINE_RECORD, SYSFILE_SHELL, SYSFILE_PASSWD, VAR_CONFIG_FILE})
      setuptest::fs::remove(path(f), ec_);
  }
  // Runs even when a test fails midway, so a refusing EEPROM is not passed on to the next test.
  void TearDown() override { SetupBoard::instance().ctl({"eeprom", "fault", "clear"}); }
  static std::string path(const std::string& unitPath) { return SetupBoard::instance().path(unitPath); }
  static std::string ctl(const std::vector<std::string>& words) { return SetupBoard::instance().ctl(words); }
  std::error_code ec_;
};

TEST_F(SetupOptions, UnknownOptionsPrintTheUsage) {
  for (const char* option : {"-q", "-h", "-?"}) {
    SetupRun r = runSetup({option});
    EXPECT_EQ(r.status, 1) << option;
    EXPECT_NE(r.output.find("Use: setup \t\t(it's an interactive program)\n\t-x\tSetup config values"), std::string::npos)
        << option << ": " << r.output;
    EXPECT_NE(r.output.find("\t-S\tStart SNMP processing.\n\n"), std::string::npos);
  }
}

TEST_F(SetupOptions, BootApplySetsTheClockAndWritesTheGeneratedFiles) {
  ASSERT_EQ(rtcSetup(), 0);
  // One day in the past, so a time taken from the board's clock can't be mistaken for the system's
  // own time, which would be about 86400 seconds later.
  const time_t set = time(nullptr) - 86400;
  tm when;
  gmtime_r(&set, &when);
  ASSERT_EQ(rtcSetTime(&when), 0);
  SetupRun r = runSetup({"-x", "-i"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(setuptest::fs::exists(path(SYSFILE_SHELL)));
  EXPECT_TRUE(setuptest::fs::exists(path(SYSFILE_PASSWD)));
  EXPECT_NE(setuptest::readFile(path(VAR_CONFIG_FILE)).find("hostname=unit\n"), std::string::npos);
  const std::string actions = setuptest::readFile(path(MACHINE_RECORD));
  ASSERT_EQ(actions.rfind("clock ", 0), 0u) << "the clock is recorded, not set: " << actions;
  // Skips the six characters of "clock " and parses the seconds after them.
  const long long recorded = std::stoll(actions.substr(6));
  EXPECT_GE(recorded, set);
  // The board's clock may move on between setting and reading, so up to a minute of drift is
  // accepted.
  EXPECT_LE(recorded, set + 60);

  // A clock that lost its time leaves the system time alone; the files still come.
  ASSERT_EQ(ctl({"rtc", "lost"}).rfind("error: ", 0), std::string::npos);
  // The first run created both files; they are removed so that the second run is judged by its own
  // output.
  setuptest::fs::remove(path(MACHINE_RECORD), ec_);
  setuptest::fs::remove(path(SYSFILE_SHELL), ec_);
  r = runSetup({"-x"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(setuptest::fs::exists(path(MACHINE_RECORD)));
  EXPECT_TRUE(setuptest::fs::exists(path(SYSFILE_SHELL)));
}

TEST_F(SetupOptions, WipeAndWriteReportFailures) {
  ASSERT_EQ(runSetup({"-W"}).status, 0);
  std::string chip = setuptest::readFile(path("/run/board/eeprom.bin"));
  // The settings may start at the very beginning or after a short header, as long as they begin
  // within the first 64 bytes.
  ASSERT_EQ(chip.rfind("hostname=unit\n", 0) == 0 || chip.find("hostname=unit\n") < 64, true) << chip.substr(0, 64);

  SetupRun r = runSetup({"-Z"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "EEPROM wiped.\n");
  chip = setuptest::readFile(path("/run/board/eeprom.bin"));
  // Only the first 32 bytes are compared, which covers the start of the area that held text after
  // -W.
  EXPECT_EQ(chip.substr(0, 32), std::string(32, '\0'));

  // A control reply starting with "error: " means the fault was not set, and the failures below
  // would then prove nothing.
  ASSERT_EQ(ctl({"eeprom", "fault", "refuse", "1000"}).rfind("error: ", 0), std::string::npos);
  r = runSetup({"-Z"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("EEPROM wipe failed.\n"), std::string::npos) << r.output;
  setuptest::fs::remove(path(SYSFILE_SHELL), ec_);
  r = runSetup({"-W"});
  // A failed save has its own status, 99, distinct from the 1 returned by a failed wipe.
  EXPECT_EQ(r.status, 99) << r.output;
  EXPECT_FALSE(setuptest::fs::exists(path(SYSFILE_SHELL))) << "no file is regenerated after a failed save";
}

}  // namespace
