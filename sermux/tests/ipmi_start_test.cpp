// Starting a unit's IPMI program: the arguments it gets, the password on its
// standard input and never among its arguments, and the failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/unitroot.h"
#include "sermux/hub.h"
#include "testsupport/files.h"
#include "testsupport/logcapture.h"

namespace {

// A stand-in `ipmi` on the PATH: it records its arguments and what came on
// its standard input, and ends with the status the test asks for.
class IpmiStart : public ::testing::Test {
 protected:
  // The PATH and unit root from before the test belong to the whole process, so TearDown() puts
  // them back for the tests that follow.
  std::string dir, oldPath, oldRoot;
  testsupport::LogCapture log;

  void SetUp() override {
    char tmpl[] = "/tmp/sermux-ipmi-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::filesystem::create_directories(dir + "/bin");
    std::filesystem::create_directories(dir + "/root/var/run");
    // The quoted "$@" writes each argument on a line of its own, blanks included. The cat ends
    // only when its input is closed, so the starter must close the pipe after the password. The
    // exit status is 0 unless IPMI_STUB_STATUS says otherwise.
    testsupport::writeFile(dir + "/bin/ipmi",
                           "#!/bin/sh\n"
                           "printf '%s\\n' \"$@\" > \"$IPMI_STUB_DIR/args\"\n"
                           "cat > \"$IPMI_STUB_DIR/stdin\"\n"
                           "exit ${IPMI_STUB_STATUS:-0}\n");
    chmod((dir + "/bin/ipmi").c_str(), 0755);
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir + "/bin:" + oldPath).c_str(), 1);
    setenv("IPMI_STUB_DIR", dir.c_str(), 1);
    unsetenv("IPMI_STUB_STATUS");
    oldRoot = unitRoot();
    unitRootSet(dir + "/root");
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("IPMI_STUB_DIR");
    unsetenv("IPMI_STUB_STATUS");
    unitRootSet(oldRoot);
    // With an error code passed in, remove_all() reports a failure there instead of throwing out
    // of the clean-up.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  bool ran() const { return std::filesystem::exists(dir + "/args"); }

  static unitInfo_t ipmiUnit(const char* password, size_t length) {
    unitInfo_t u{};
    u.inUse = 1;
    u.serialHigh = 0x00c0ffee;
    u.serialLow = 0x12345678;
    u.nvValid = 1;
    u.nvram.mode = UNIT_MODE_IPMI;
    // Copies exactly the given bytes and no terminator. A shorter password ends at the zeros of
    // the cleared structure, while one of 16 bytes fills the field and ends without a zero. The
    // length must not exceed the field.
    std::memcpy(u.nvram.ipmiPassword, password, length);
    return u;
  }
};

TEST_F(IpmiStart, ThePasswordGoesThroughStandardInputOnly) {
  // The serial number appears as sixteen hexadecimal digits, high half first, both as an argument
  // and in the file name. The password's own place holds only "-".
  const std::string args = "-R\n00c0ffee12345678\n-1\n" + dir + "/root/var/run/tipmi.00c0ffee12345678\n-p\n-\n";
  const struct {
    const char* what;
    std::string password;
    std::string stdinText;
  } cases[] = {
      {"blanks stay inside one password", "my  pass word", "my  pass word\n"},
      {"an empty password is an empty line", "", "\n"},
      {"a password that fills its field has no terminator", "0123456789abcdef", "0123456789abcdef\n"},
      {"quotes and dashes are only bytes", "\"\" -x;$(id)", "\"\" -x;$(id)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the record of the previous case could satisfy the check although the program
    // had not run.
    std::filesystem::remove(dir + "/args");
    unitInfo_t u = ipmiUnit(c.password.data(), c.password.size());
    // Reading past the sixteen bytes would add the letter A, which is 0x41, to the recorded input.
    u.commFailures = 0x41414141;  // the bytes after a full password field
    ASSERT_EQ(unitStartIpmi(&u), 0);
    EXPECT_EQ(testsupport::readFile(dir + "/args"), args);
    EXPECT_EQ(testsupport::readFile(dir + "/stdin"), c.stdinText);
    EXPECT_FALSE(log.mentions("Unable"));
  }
}

TEST_F(IpmiStart, OnlyUnitsInIpmiModeWithSettingsStartAndAFailureIsLogged) {
  unitInfo_t terminal = ipmiUnit("pw", 2);
  terminal.nvram.mode = 0;
  EXPECT_EQ(unitStartIpmi(&terminal), -1);
  unitInfo_t unread = ipmiUnit("pw", 2);
  unread.nvValid = 0;
  EXPECT_EQ(unitStartIpmi(&unread), -1);
  EXPECT_FALSE(ran());

  // Here the program does run, but its exit status of 3 makes the start count as failed.
  setenv("IPMI_STUB_STATUS", "3", 1);
  unitInfo_t u = ipmiUnit("pw", 2);
  EXPECT_EQ(unitStartIpmi(&u), -1);
  EXPECT_TRUE(ran());
  EXPECT_TRUE(log.has(LOG_PRIO_LOCAL0_NOTICE, "Unable to start an IPMI process."));

  // No program at all.
  setenv("PATH", (dir + "/nothing").c_str(), 1);
  // The previous failure logged the same text, so it is cleared to make sure that the next check
  // sees a new message.
  log.lines().clear();
  EXPECT_EQ(unitStartIpmi(&u), -1);
  EXPECT_TRUE(log.has(LOG_PRIO_LOCAL0_NOTICE, "Unable to start an IPMI process."));
}

}  // namespace
