// The network menu at a terminal: screens, address and name prompts, the
// admin-password guard of the root shell and of the password change, undo
// and commit with the saved configuration and the network script run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <initializer_list>
#include <string>

#include "common/tf.h"
#include "hw/config.h"
#include "hw/netcfg.h"
#include "hw/sysfiles.h"
#include "pty_program.h"
#include "setup.h"
#include "setup_board.h"
#include "testsupport/process.h"

namespace {
using setuptest::PtyProgram;
using setuptest::SetupBoard;

// Drives the real setup program over a pseudo-terminal and checks both what it prints and what it
// leaves on disk. Each test calls startWith() once, which launches the program and waits for the
// first prompt, then alternates typed lines with expected text through type(). Matching moves
// forward through one output buffer, so steps must be listed in the order the program prints them.
// Disk checks reread the saved configuration and the machine record under the board's shared root.
// Destroying menu_ kills a program that is still running, so a failed test leaves no menu behind.
class NetworkMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    SETUP_NEED_BOARD("hostname=unit\nvncPort=5900\nhttpPort=80\nip=167838211\nnetmask=4294967040\n");
    setenv(UNIT_ROOT_ENV, SetupBoard::instance().root().c_str(), 1);
    setuptest::writeFile(path(RC_NETWORK), "#!/bin/sh\necho rc.network >>\"$UNIT_ROOT" + std::string(MACHINE_RECORD) + "\"\n");
    chmod(path(RC_NETWORK).c_str(), 0755);
    // The root is shared between tests, so a record left by an earlier one would look like a
    // script run in this one.
    setuptest::fs::remove(path(MACHINE_RECORD), ec_);
  }
  static std::string path(const std::string& unitPath) { return SetupBoard::instance().path(unitPath); }
  // Settings passed here are appended to the same base defaults, and must be in place before the
  // program starts. A failed ASSERT returns from this helper only, so the calling test carries on.
  void startWith(const std::string& extraDefaults = "") {
    if (!extraDefaults.empty()) {
      cfgResetAll();
      setuptest::writeFile(path("/etc/default-config.cfg"),
                           "hostname=unit\nvncPort=5900\nhttpPort=80\nip=167838211\nnetmask=4294967040\n" + extraDefaults);
    }
    ASSERT_TRUE(menu_.start(testsupport::binDir() + "/setup", {"setup"}));
    // Waiting for the prompt means the whole first screen is already in output() when a test
    // searches it.
    ASSERT_TRUE(menu_.expect("\nChoice: ")) << menu_.output();
  }
  // Types a line and waits for the text that should follow.
  // (The terminal turns each line end into CR LF.)
  void type(const std::string& line, const std::string& text) {
    // The expected text is written with plain \n and converted here: "\nChoice: " is searched for
    // as "\r\nChoice: ".
    std::string then;
    for (char c : text) then += c == '\n' ? std::string("\r\n") : std::string(1, c);
    menu_.send(line + "\r");
    ASSERT_TRUE(menu_.expect(then)) << "after '" << line << "' expected '" << then << "'; got:\n" << menu_.unconsumed();
  }
  static std::string saved() { return setuptest::readFile(path(VAR_CONFIG_FILE)); }
  PtyProgram menu_;
  std::error_code ec_;
};

TEST_F(NetworkMenu, TheScreenShowsTheUnit) {
  startWith();
  const std::string& screen = menu_.output();
  // Cursor home followed by erase to the end of the screen: the menu clears the terminal before
  // drawing.
  EXPECT_NE(screen.find("\033[H\033[J\r"), std::string::npos);
  EXPECT_NE(screen.find(" Network Setup\r\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Primary Ethernet Port (LAN)     (02:00:00:12:34:56)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("    D.H.C.P.: Disabled"), std::string::npos);
  EXPECT_NE(screen.find("  IP Address: 10.1.2.3"), std::string::npos);
  EXPECT_NE(screen.find("     Netmask: 255.255.255.0"), std::string::npos);
  EXPECT_NE(screen.find("     Gateway: Disabled"), std::string::npos);
  EXPECT_NE(screen.find("   Machine name: unit"), std::string::npos);
  EXPECT_NE(screen.find("Default Gateway: <none>"), std::string::npos);
  EXPECT_NE(screen.find("    W - Commit changes to configuration."), std::string::npos);
  type("?", "vnc     VNC/RFB Protocol Server     5900    5900");
  ASSERT_TRUE(menu_.expect("Press Enter to continue..."));
  type("", "\nChoice: ");
  type("x", "Unknown command. Try again");
  type("", "\nChoice: ");
  type("q", "q");
  // A timeout would give -1 and death by a signal 128 or more, so 0 means the menu ended by
  // itself.
  EXPECT_EQ(menu_.waitExit(10), 0);
}

TEST_F(NetworkMenu, WithDhcpTheLeasedRouterFollowsTheDefaultGateway) {
  setuptest::writeFile(path(DHCP_LEASE_ETH0), "ip=10.1.2.3\nsubnet=255.255.255.0\nrouter=10.1.2.1\n");
  startWith("dhcpEnable=1\ngateway=167838210\n");
  EXPECT_NE(menu_.output().find("Default Gateway: 10.1.2.2  (DHCP: 10.1.2.1)\r\n"), std::string::npos)
      << menu_.output();
  // SetUp() does not remove the lease, so it would otherwise stay in the shared root for later
  // tests.
  setuptest::fs::remove(path(DHCP_LEASE_ETH0), ec_);
}

TEST_F(NetworkMenu, AddressPromptsTakeQuadsMasksAndZero) {
  startWith();
  struct Step {
    const char* line;
    const char* then;
  } steps[] = {
      {"i", "\nIP Address [10.1.2.3]: "},
      {"10.5.6.7", "\nChoice: "},
      {"n", "\nNetmask [255.255.255.0]: "},
      {"/33", "\nBad mask-style. Try again with /24.\n"},
      {"/16", "\nChoice: "},
      {"gw", "\nDefault gateway (or 0.0.0.0 for none) [0.0.0.0]: "},
      {"10.5.0.x", "\nBad IP address. Try again.\n"},
      {"10.5.0.1", "\nChoice: "},
      {"i2", "\nSecondary (WAN) IP Address [0.0.0.0]: "},
      {"192.168.9.9", "\nChoice: "},
      {"I", "\nIP Address [10.5.6.7]: "},
      {"", "\nChoice: "},
      {"g", "\nNetwork gateway (or 0.0.0.0 for none) [0.0.0.0]: "},
      {"0", "\nChoice: "},
      {"m", "\nMachine name [unit]: "},
      {"lab unit", "\nSorry, ' ' is not allowed in this string.\n"},
      {"unit-7.lab", "\nChoice: "},
      {"", ">>> W - Commit changes to configuration."},
  };
  // Stops at the first failed step, since later lines would be typed at the wrong prompt.
  for (const Step& s : steps) ASSERT_NO_FATAL_FAILURE(type(s.line, s.then));
  ASSERT_TRUE(menu_.expect("\nChoice: "));
  EXPECT_EQ(saved().find("hostname=unit-7.lab"), std::string::npos) << "nothing saved before W";
  type("w", "Changes commited.");
  const std::string text = saved();
  EXPECT_NE(text.find("ip=" + std::to_string(0x0a050607u) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("netmask=" + std::to_string(0xffff0000u) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("gateway=" + std::to_string(0x0a050001u) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ip2=" + std::to_string(0xc0a80909u) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("hostname=unit-7.lab\n"), std::string::npos) << text;
  EXPECT_NE(setuptest::readFile(path(MACHINE_RECORD)).find("rc.network"), std::string::npos) << "the network script ran";
  type("", "\nChoice: ");
  // A successful commit clears the pending state, so a second W has nothing to do.
  type("w", "Nothing to commit yet. Doing nothing.");
}

// DHCP and bridging toggles, the service-port and factory resets, a ping
// (of this machine's loopback), and a commit refused for a gateway that is
// on neither subnet.
TEST_F(NetworkMenu, TogglesResetsPingAndARefusedCommit) {
  // A saved service port that H puts back to the default.
  cfgResetAll();
  ASSERT_EQ(readConfig(), 0);
  cfgSetN("vncPort", 5999);
  ASSERT_EQ(updateCfgSave(), 0);
  startWith();
  struct Step {
    const char* line;
    const char* then;
  };
  // An ASSERT inside the lambda leaves only the lambda, which is why the calls to walk are
  // themselves wrapped in ASSERT_NO_FATAL_FAILURE.
  const auto walk = [&](std::initializer_list<Step> steps) {
    for (const Step& st : steps) ASSERT_NO_FATAL_FAILURE(type(st.line, st.then));
  };
  ASSERT_NO_FATAL_FAILURE(walk({
      {"d", "\nDHCP has been enabled.\n\nPress Enter to continue..."},
      {"", "  DHCP is enabled. Current lease information:"},
      {"", "    D - Disable DHCP, and use fixed IP address."},
      {"D", "\nDHCP has been disabled.\n\nPress Enter to continue..."},
      {"", "    D.H.C.P.: Disabled"},
      {"h", "\nAre you sure you want to erase firewall, network ports, RADIUS config?\n"
            "Type YES if you want to do this (anything else to abort): "},
      {"YES", ">>> W - Commit changes to configuration."},
      {"w", "Changes commited."},
  }));
  // 5999 was saved before the menu started, so finding 5900 shows that the reset reached the file.
  EXPECT_NE(saved().find("vncPort=5900\n"), std::string::npos) << saved();
  ASSERT_NO_FATAL_FAILURE(walk({
      {"", "\nChoice: "},
      {"m", "\nMachine name [unit]: "},
      {"other", "\nChoice: "},
      {"f", "\nAre you sure you want to erase all settings, user accounts, everything?\n"
            "Type YES if you want to do this (anything else to abort): "},
      {"YES", "Restored all settings to factory defaults (but you\ncan still restore old settings, until committed)."},
      {"", "   Machine name: unit"},
      {"e", ">>> W - Commit changes to configuration."},
      {"p", "\nPing which IP address (10 packets) [0.0.0.0]: "},
      {"127.0.0.1", "\nDone.\n\nPress Enter to continue..."},
      {"", "\nChoice: "},
      {"p", "\nPing which IP address (10 packets) [127.0.0.1]: "},  // remembered
      {"0", "\nDone.\n\nPress Enter to continue..."},
      {"", "\nChoice: "},
      {"gw", "\nDefault gateway (or 0.0.0.0 for none) [0.0.0.0]: "},
      {"10.9.9.9", "\nChoice: "},
  }));
  // The earlier commit already wrote to the record; clearing it lets the check below speak for the
  // refused commit alone.
  setuptest::fs::remove(path(MACHINE_RECORD), ec_);
  type("w", "Default gateway router (10.9.9.9) is not on same subnet as this machine.\nPlease correct...");
  EXPECT_EQ(saved().find("gateway=" + std::to_string(0x0a090909u)), std::string::npos) << "nothing saved";
  EXPECT_EQ(setuptest::readFile(path(MACHINE_RECORD)), "") << "the network script did not run";
  // The refused gateway is still offered as the current value, so a refusal keeps the edits
  // pending. Setting it to 0 lets the same batch commit.
  ASSERT_NO_FATAL_FAILURE(walk({{"", "\nChoice: "}, {"gw", "[10.9.9.9]: "}, {"0", "\nChoice: "}, {"w", "Changes commited."}}));
  const std::string text = saved();
  EXPECT_NE(text.find("hostname=unit\n"), std::string::npos) << text;
  EXPECT_NE(text.find("bridgeEnable=1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("dhcpEnable=1\n"), std::string::npos) << text;
}

TEST_F(NetworkMenu, UndoAndAbortedConfirmationsKeepTheSettings) {
  startWith();
  type("m", "Machine name [unit]: ");
  type("other", "\nChoice: ");
  type("r", "All changes have been undone.");
  type("", "   Machine name: unit");
  type("f", "Type YES if you want to do this (anything else to abort): ");
  // The confirmation is case-sensitive: lower-case "yes" aborts.
  type("yes", "Aborted.");
  type("", "\nChoice: ");
  // Shows that neither the undone name nor the aborted reset left a pending change.
  type("w", "Nothing to commit yet. Doing nothing.");
}

TEST_F(NetworkMenu, TheRootShellAndThePasswordChangeNeedTheAdminPassword) {
  startWith("passwd=s3cret\n");
  type("!", "\nAdmin password: ");
  type("wrong", "Wrong password. Nothing done.");
  type("", "\nChoice: ");
  type("s", "\nAdmin password: ");
  type("guess", "Wrong password. Nothing done.");
  type("", "\nChoice: ");
  type(">", "\nAdmin password: ");
  type("nope", "Wrong password. Nothing done.");
  // Checked before the test types the right password, so a match could only come from the program
  // itself.
  EXPECT_EQ(menu_.output().find("s3cret"), std::string::npos) << "no secret on the line";
  type("", "\nChoice: ");
  type("s", "\nAdmin password: ");
  type("s3cret", "\nNew master password: ");
  type("n3w", "  Again, to confirm: ");
  type("n3x", "Two passwords didn't match; Nothing changed.");
  type("", "\nChoice: ");
  type("s", "\nAdmin password: ");
  // The old password is still accepted, so the mismatched confirmation changed nothing.
  type("s3cret", "\nNew master password: ");
  type("n3w", "  Again, to confirm: ");
  type("n3w", "Master password changed.");
  type("", "\nChoice: ");
  type("w", "Changes commited.");
  // Drops this process's own settings so that the password compared below is one read back after
  // the menu's commit.
  cfgResetAll();
  ASSERT_EQ(readConfig(), 0);
  EXPECT_STREQ(cfgGet("passwd"), "n3w");
  type("", "\nChoice: ");
  type("!", "\nAdmin password: ");
  type("n3w", "");
  // The terminal's echo shows the expression unevaluated; "shell-42" appears only if a shell
  // worked out 6*7.
  menu_.send("echo shell-$((6*7))\r");
  EXPECT_TRUE(menu_.expect("shell-42")) << menu_.unconsumed();
  menu_.send("exit\r");
  // Leaving the shell returns to the same menu, not to the end of the program.
  EXPECT_TRUE(menu_.expect("\nChoice: "));
}

}  // namespace
