// The OSD's screens on a simulated board, driven from the local keyboard and
// read back as text: login (guesses that tell nothing), the network wizard
// with its commit, auto-repeat, the forced delay after wrong guesses (the
// console keeps serving), the warm reset's child, the lock-out notice and
// ask-for-control.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/sessions.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "hw/config.h"
#include "indev/lcpipe.h"
#include "testsupport/e2e.h"
#include "testsupport/files.h"
#include "localcon_unit.h"

namespace osd_screens_e2e_test {

namespace {
using testsupport::readFile;
constexpr double START_SECONDS = 30, SCREEN_SECONDS = 15;
constexpr const char* PASSWORD = "s3cret";

class OsdScreens : public lctest::LocalconUnit {
 protected:
  OsdScreens() : LocalconUnit("osd-screens") {}

  void SetUp() override {
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    board.addServerFiles();
    // The network script records its runs; the settings start from a known
    // layer whose admin password is also the factory one.
    board.write("/etc/rc.network", "#!/bin/sh\necho \"rc.network $*\" >>\"$UNIT_ROOT/var/log/machine-actions\"\n");
    ASSERT_EQ(chmod(board.path("/etc/rc.network").c_str(), 0755), 0);
    // A stand-in for the server's restart (the whole unit's test restarts
    // the real one): it records its runs.
    board.write("/bin/rfbs", "#!/bin/sh\necho \"rfbs $*\" >>\"$UNIT_ROOT/var/log/rfbs-runs\"\n");
    ASSERT_EQ(chmod(board.path("/bin/rfbs").c_str(), 0755), 0);
    const std::string settings = std::string("passwd=") + PASSWORD +
                                 "\nhostname=osd-unit\nip=3232235777\nsetupKey=1\n"
                                 "netmask=4294967040\ngateway=0\nhttpsPort=443\ndhcpEnable=0\n" + extraSettings();
    board.write("/etc/default-config.cfg", settings);
    ASSERT_EQ(board.start(START_SECONDS, true), "");
    ASSERT_EQ(board.startServer(), "");
    std::vector<std::string> args{"-d"};
    if (!bootScreen()) args.push_back("-w");
    ASSERT_NO_FATAL_FAILURE(startLocalcon(args));
    ASSERT_TRUE(testsupport::waitFor([&] { return log().find("OSD: Started.") != std::string::npos; }, START_SECONDS))
        << log() << readFile(board.path("/var/log/localcon.out"));
  }
  void TearDown() override {
    LocalconUnit::TearDown();
    usesDetach();
  }
  virtual bool bootScreen() { return false; }
  virtual std::string extraSettings() { return "kickable=0\nlocalLockout=0\n"; }
  void key(const std::string& name) { ASSERT_TRUE(board.ok({"local-key", name})) << name; }
  void type(const std::string& text) {
    for (char c : text) {
      const std::string name = c == '.' ? "DOT" : c == '/' ? "SLASH" : std::string(1, c);
      key(name);
    }
  }
  // The hot key opens the OSD without the set-up button's presence login.
  // It is two Scroll Lock releases soon after each other but, as a person
  // types them, not in the same millisecond. The console passes a key on
  // to the host once it has taken it, so the second is typed when the host
  // has the first (its bytes then take milliseconds on the PS/2 line).
  // Until the host has set up the local keyboard its keys may be lost: then
  // the two are typed again.
  void hotKey(const std::string& first) {
    const auto released = [](const std::vector<std::string>& got) {
      return std::any_of(got.begin(), got.end(),
                         [](const std::string& line) { return line.rfind("key up SCROLLLOCK ", 0) == 0; });
    };
    ASSERT_TRUE(testsupport::waitFor([&] {
      board.ctl({"host-input"});  // forgets what the host got before
      key("SCROLLLOCK");
      if (!released(board.hostInputUntil(released, 2))) return false;
      key("SCROLLLOCK");
      return shows(first, 2);
    }, START_SECONDS)) << osd() << board.ctl({"ps2", "state"}) << board.ctl({"status"}) << log() << readFile(board.path("/var/log/localcon.out"));
  }
  void openOsd() {
    hotKey("Network Settings");
    ASSERT_TRUE(shows("Network Settings")) << osd() << board.ctl({"osd", "status"}) << log() << readFile(board.path("/var/log/localcon.out"));
  }
  void login() {
    key("ENTER");
    ASSERT_TRUE(shows("Username: admin")) << osd();
    type(PASSWORD);
    key("ENTER");
  }
  // Opened by the hot key, logged in and past the password warning.
  void toMainMenu() {
    openOsd();
    login();
    ASSERT_TRUE(shows("Password Warning")) << osd();
    key("DOWN");  // "No"
    key("ENTER");
    ASSERT_TRUE(shows("Main Menu")) << osd();
  }
  session_t* remoteUser(const char* name, uint16_t port) {
    session_t* s = usesLogin(name, nullptr, 0xC0A80109, port, "test", SESSION_VNC, 0);
    EXPECT_NE(s, nullptr);
    return s;
  }
  size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};

TEST_F(OsdScreens, WrongPasswordTellsNothingAndTheWizardSavesAndAppliesOnce) {
  openOsd();
  EXPECT_TRUE(shows("LAN addr: 192.168.1.1", 5)) << osd();
  key("ENTER");
  ASSERT_TRUE(shows("Username: admin")) << osd() << readFile(board.path("/etc/default-config.cfg"))
                                 << readFile(board.path("/var/cur-config.txt"));
  type("guess");
  key("ENTER");
  ASSERT_TRUE(shows("Wrong password.")) << osd();
  EXPECT_EQ(osd().find(PASSWORD), std::string::npos) << "the message shows no password";
  EXPECT_EQ(osd().find("Hint"), std::string::npos) << osd();
  EXPECT_TRUE(testsupport::waitFor([&] { return log().find("Bad guess at admin password on local OSD.") !=
                                                std::string::npos; }, 5));

  // The password field starts empty again after the refusal.
  type(PASSWORD);
  key("ENTER");
  ASSERT_TRUE(shows("Password Warning")) << "the password is still the factory one: " << osd();
  key("DOWN");  // "No"
  key("ENTER");
  ASSERT_TRUE(shows("Main Menu")) << osd();
  key("ENTER");  // Network Setup Wizard
  ASSERT_TRUE(shows("DHCP Enable")) << osd();
  key("ENTER");  // Static IP address
  ASSERT_TRUE(shows("IP Address")) << osd();

  // An address with its prefix length fits the field whole.
  key("HOME");
  type("192.168.123.234/24");
  EXPECT_TRUE(shows("192.168.123.234/24", 5)) << osd();
  key("HOME");
  type("10.0.0.5/33");
  key("ENTER");
  ASSERT_TRUE(shows("Bad mask: try /24")) << osd();
  key("HOME");
  type("10.0.0.5/16");
  key("ENTER");
  ASSERT_TRUE(shows("Netmask")) << osd();
  EXPECT_TRUE(shows("255.255.0.0", 5)) << "the prefix length set the mask: " << osd();
  key("ENTER");
  ASSERT_TRUE(shows("Default Gateway")) << osd();
  key("HOME");
  type("0");
  key("ENTER");
  ASSERT_TRUE(shows("Broadcast Addr")) << osd();
  EXPECT_TRUE(shows("10.0.255.255", 5)) << "recalculated from the new mask: " << osd();
  key("ENTER");
  ASSERT_TRUE(shows("Changes saved and applied.", 30)) << osd();

  tfTable_t saved{};
  ASSERT_EQ(tfReadFile(saved, board.path("/var/cur-config.txt").c_str()), 0);
  EXPECT_EQ(tfGetN(saved, "ip"), 0x0A000005u);
  EXPECT_EQ(tfGetN(saved, "netmask"), 0xFFFF0000u);
  EXPECT_EQ(tfGetN(saved, "bcast"), 0x0A00FFFFu);
  EXPECT_EQ(tfGetN(saved, "dhcpEnable"), 0u);
  tfResetAll(saved);
  EXPECT_NE(readFile(board.path("/var/cur-config.sh")).find("10.0.0.5"), std::string::npos)
      << readFile(board.path("/var/cur-config.sh"));
  EXPECT_EQ(count(readFile(board.path("/var/log/machine-actions")), "rc.network"), 1u)
      << readFile(board.path("/var/log/machine-actions"));
  EXPECT_NE(log().find("Local OSD setup changes network config."), std::string::npos);

  // PageUp goes back to the main menu; Escape there returns to the summary page.
  key("PAGEUP");
  ASSERT_TRUE(shows("Main Menu")) << osd();
  key("ESC");
  ASSERT_TRUE(shows("Network Settings")) << osd();
  EXPECT_TRUE(shows("LAN addr: 10.0.0.5", 5)) << osd();
  key("ESC");
  EXPECT_TRUE(testsupport::waitFor([&] { return osd().empty(); }, 5)) << osd();
}

TEST_F(OsdScreens, ZeroIsNoAddressAndTheDefaultResetsRestoreTheirSettings) {
  ASSERT_NO_FATAL_FAILURE(toMainMenu());
  key("ENTER");
  ASSERT_TRUE(shows("DHCP Enable")) << osd();
  key("ENTER");
  ASSERT_TRUE(shows("IP Address")) << osd();
  key("HOME");
  type("0.0.0.0");
  key("ENTER");
  ASSERT_TRUE(shows("Need an IP address here.")) << osd();
  EXPECT_NE(osd().find("IP Address"), std::string::npos) << "it stays on the screen: " << osd();
  key("PAGEUP");
  key("PAGEUP");
  ASSERT_TRUE(shows("Main Menu")) << osd();

  // Saved settings away from the defaults, then each reset from the menu.
  const auto savedValue = [&](const char* name) {
    tfTable_t saved{};
    tfReadFile(saved, board.path("/var/cur-config.txt").c_str());
    const std::string value = tfIsDefined(saved, name) ? tfGet(saved, name) : "<undefined>";
    tfResetAll(saved);
    return value;
  };
  struct Reset {
    const char* name;
    int downs;
    const char* confirm;
    const char* key;
    const char* changed;
    const char* restored;
  } resets[] = {
      {"network defaults", 3, "Network Recovery", "ip", "167772165", "3232235777"},
      {"factory defaults", 4, "Factory Defaults", "hostname", "changed-name", "osd-unit"},
  };
  for (const Reset& r : resets) {
    SCOPED_TRACE(r.name);
    cfgResetAll();
    ASSERT_EQ(readConfig(), 0);
    cfgSet(r.key, r.changed);
    ASSERT_EQ(updateCfgSave(), 0);
    ASSERT_EQ(savedValue(r.key), r.changed);
    for (int i = 0; i < r.downs; i++) key("DOWN");
    key("ENTER");
    ASSERT_TRUE(shows(r.confirm)) << osd();
    key("DOWN");  // "YES - ..."
    key("ENTER");
    ASSERT_TRUE(shows("Defaults Done", 30)) << osd();
    EXPECT_TRUE(testsupport::waitFor([&] { return savedValue(r.key) == r.restored; }, 30)) << savedValue(r.key);
    // Finish leads to the summary page; Enter there back to the menu.
    key("ENTER");
    ASSERT_TRUE(shows("Network Settings")) << osd();
    key("ENTER");
    ASSERT_TRUE(shows("Main Menu")) << osd();
  }
}

// The child processes of `parent`, each as "pid state" (Z: ended, not reaped).
std::vector<std::string> children(pid_t parent) {
  std::vector<std::string> found;
  for (const testsupport::childProcess& child : testsupport::childrenOf(parent))
    found.push_back(std::to_string(child.pid) + " " + child.state);
  return found;
}

TEST_F(OsdScreens, ForcedDelayAfterWrongGuessesLeavesTheConsoleServing) {
  // Failed logins elsewhere (web, VNC) make the longest delay.
  for (int i = 0; i < 8; i++) usesBadGuess(1);
  ASSERT_TRUE(board.ok({"host-leds", "0", "0", "0"}));
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return board.ctl({"ps2", "state"}).find("local-kbd plugged set 2 leds 0") != std::string::npos; }, 10))
      << board.ctl({"ps2", "state"});
  openOsd();
  key("ENTER");
  ASSERT_TRUE(shows("Username: admin")) << osd();
  type("guess");
  ASSERT_TRUE(shows("XXXXX")) << osd();
  key("ENTER");
  // While the guess waits out its delay, the console goes on serving: the
  // host's LEDs reach the local keyboard before the guess is judged.
  ASSERT_TRUE(board.ok({"host-leds", "0", "1", "0"}));
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return board.ctl({"ps2", "state"}).find("local-kbd plugged set 2 leds 4") != std::string::npos; }, 30))
      << board.ctl({"ps2", "state"});
  EXPECT_EQ(log().find("Bad guess at admin password on local OSD."), std::string::npos)
      << "the loop stood still for the delay";
  // Then the guess is refused and counted as before, and the next one is taken.
  ASSERT_TRUE(shows("Wrong password.", 30)) << osd();
  EXPECT_NE(log().find("Bad guess at admin password on local OSD."), std::string::npos);
  type(PASSWORD);
  key("ENTER");
  ASSERT_TRUE(shows("Password Warning", 30)) << osd();
  EXPECT_NE(log().find("Successful admin login from local OSD."), std::string::npos);
}

TEST_F(OsdScreens, WarmResetLeavesNoZombie) {
  ASSERT_NO_FATAL_FAILURE(toMainMenu());
  key("DOWN");
  key("DOWN");  // "Warm reset"
  key("ENTER");
  ASSERT_TRUE(shows("Comfirm Reset")) << osd();
  key("DOWN");  // "YES - Warm reset"
  key("ENTER");
  ASSERT_TRUE(shows("Reseting now...")) << osd();
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return readFile(board.path("/var/log/machine-actions")).find("reboot localcon\n") != std::string::npos; }, 15));
  // The child that asked for the reset ends, and the console collects it:
  // no child is left, not even one that ended.
  std::vector<std::string> left;
  EXPECT_TRUE(testsupport::waitFor([&] { return (left = children(localcon)).empty(); }, 10))
      << testing::PrintToString(left);
}

TEST_F(OsdScreens, HeldPageUpWalksBackButAHeldEnterActsOnce) {
  ASSERT_NO_FATAL_FAILURE(toMainMenu());
  key("ENTER");
  ASSERT_TRUE(shows("DHCP Enable")) << osd();
  key("ENTER");
  ASSERT_TRUE(shows("IP Address")) << osd();
  // PageUp held: each repeat goes one screen further back, to the summary page.
  ASSERT_TRUE(board.ok({"local-key", "PAGEUP", "down"}));
  const bool home = shows("Network Settings");
  ASSERT_TRUE(board.ok({"local-key", "PAGEUP", "up"}));
  EXPECT_TRUE(home) << osd();

  // Enter held acts once, when it is let go.
  ASSERT_TRUE(board.ok({"local-key", "ENTER", "down"}));
  std::string seen;
  EXPECT_FALSE(testsupport::waitFor([&] { return (seen = osd()).find("Main Menu") != std::string::npos; }, 2)) << seen;
  ASSERT_TRUE(board.ok({"local-key", "ENTER", "up"}));
  EXPECT_TRUE(shows("Main Menu")) << osd();
  EXPECT_FALSE(testsupport::waitFor([&] { return (seen = osd()).find("DHCP Enable") != std::string::npos; }, 2)) << seen;
}

TEST_F(OsdScreens, LockoutNoticeNamesTheUserAndAskForControlIsAnswered) {
  // This test plays the remote-console server itself: the real one would
  // report its own (idle) lock-out state in between.
  board.stopServer();
  session_t* bob = remoteUser("bob", 5901);
  session_t* eve = remoteUser("eve", 5902);
  ASSERT_TRUE(bob && eve);
  // The server says nobody has control while no lock-out is on (its on came
  // before the console was up): the console's own screen stays as it is.
  sendPipe(localconLockout(0, -1));
  EXPECT_FALSE(shows("Lock-out", 2)) << "an off drew the notice:\n" << osd();
  sendPipe(localconLockout(1, usesGetIndex(bob)));
  ASSERT_TRUE(shows("Lock-out")) << osd();
  EXPECT_TRUE(shows("User: bob", 5)) << osd();
  EXPECT_TRUE(shows("From: 192.168.1.9:5901", 5)) << osd();
  sendPipe(localconLockout(0, -1));
  ASSERT_TRUE(testsupport::waitFor([&] { return osd().empty(); }, SCREEN_SECONDS)) << osd();

  // A second request does not leave the first one waiting.
  sendPipe(localconAskForControl(usesGetIndex(bob)));
  ASSERT_TRUE(shows("Access Request")) << osd();
  EXPECT_EQ(bob->a4cPending, 1);
  sendPipe(localconAskForControl(usesGetIndex(eve)));
  ASSERT_TRUE(testsupport::waitFor([&] { return bob->a4cReady == 1; }, SCREEN_SECONDS));
  EXPECT_EQ(bob->a4cResult, A4C_NO_RESPONSE);
  EXPECT_EQ(bob->a4cPending, 0);
  ASSERT_TRUE(testsupport::waitFor([&] { return log().find("(for user: eve)") != std::string::npos; }, 5));

  key("ENTER");  // "Yes"
  ASSERT_TRUE(testsupport::waitFor([&] { return eve->a4cReady == 1; }, SCREEN_SECONDS)) << osd();
  EXPECT_EQ(eve->a4cResult, A4C_APPROVED);
  EXPECT_TRUE(testsupport::waitFor([&] { return osd().empty(); }, 5)) << osd();
  EXPECT_NE(log().find("Local OSD user approved remote control of system."), std::string::npos);
}

// The other answers to a request for control: "No" on the screen, nobody
// reacting for 120 s, and the set-up button held through the countdown.
TEST_F(OsdScreens, AskForControlRefusedTimedOutOrGrantedByTheHeldButton) {
  board.stopServer();
  session_t* bob = remoteUser("bob", 5901);
  ASSERT_TRUE(bob);
  const auto ask = [&] {
    sendPipe(localconAskForControl(usesGetIndex(bob)));
    return shows("Access Request");
  };
  const auto answer = [&](double seconds) {
    return testsupport::waitFor([&] { return bob->a4cReady == 1; }, seconds) ? bob->a4cResult : -1;
  };
  ASSERT_TRUE(ask()) << osd();
  key("DOWN");  // "No"
  key("ENTER");
  EXPECT_EQ(answer(SCREEN_SECONDS), A4C_REFUSED);
  EXPECT_TRUE(testsupport::waitFor([&] { return log().find("Local OSD user REFUSED remote control of system.") != std::string::npos; }, 5));

  ASSERT_TRUE(ask()) << osd();
  EXPECT_TRUE(shows("Timeout in")) << osd();
  EXPECT_EQ(answer(60), -1) << "no answer before the two minutes are up";
  EXPECT_EQ(answer(90), A4C_NO_RESPONSE);
  EXPECT_NE(log().find("No response from local OSD user regarding control give-up."), std::string::npos) << log();
  ASSERT_TRUE(testsupport::waitFor([&] { return osd().empty(); }, 30)) << osd();

  ASSERT_TRUE(ask()) << osd();
  EXPECT_EQ(bob->a4cReady, 0);
  // Held for 30 s: once seen held, at most 5 s remain (and the OSD ticks every 2 s).
  ASSERT_TRUE(board.ok({"button", "30000"}));
  EXPECT_TRUE(shows("Access will be granted in")) << osd();
  EXPECT_EQ(answer(30), A4C_APPROVED);
  EXPECT_NE(log().find("Granted remote access by holding down setup btn."), std::string::npos) << log();
}

// kickable 2: while a remote user has control, the set-up button opens the
// remote-user screen, selects "Disconnect Remote" and confirms it.
class OsdKickRemote : public OsdScreens {
  std::string extraSettings() override { return "kickable=2\nlocalLockout=0\n"; }
};

TEST_F(OsdKickRemote, TheButtonTakesControlBack) {
  board.stopServer();
  session_t* bob = remoteUser("bob", 5901);
  ASSERT_TRUE(bob);
  sendPipe(localconLockout(1, usesGetIndex(bob)));
  ASSERT_TRUE(shows("Lock-out")) << osd();
  ASSERT_TRUE(board.ok({"button"}));
  ASSERT_TRUE(shows("Remote User Active")) << osd();
  ASSERT_TRUE(board.ok({"button"}));
  ASSERT_TRUE(shows("Confirm")) << osd();
  ASSERT_TRUE(board.ok({"button"}));
  EXPECT_TRUE(testsupport::waitFor([&] { return readFile(board.path("/var/log/rfbs-runs")) == "rfbs -b\n"; }, SCREEN_SECONDS))
      << "the server was restarted: " << readFile(board.path("/var/log/rfbs-runs")) << log();
  const std::string text = log();
  EXPECT_NE(text.find("Setup button: select eject feature."), std::string::npos) << text;
  EXPECT_NE(text.find("Setup button: confirm eject."), std::string::npos) << text;
  EXPECT_NE(text.find("Remote user(s) disconnected via local OSD user."), std::string::npos) << text;
}

class OsdKickable : public OsdScreens {
  std::string extraSettings() override { return "kickable=1\nlocalLockout=0\n"; }
};

TEST_F(OsdKickable, DisablingRemoteAccessFromTheKeyboardNeedsTheLogin) {
  // Opened by the hot key, nobody has shown presence at the unit.
  hotKey("Local Functions");
  key("ENTER");  // "Disconnect"
  ASSERT_TRUE(shows("Username: admin")) << osd();
  EXPECT_FALSE(std::filesystem::exists(board.path(std::string("/var/remote-lockout"))));
  type(PASSWORD);
  key("ENTER");
  ASSERT_TRUE(shows("now disabled.")) << osd();
  EXPECT_TRUE(std::filesystem::exists(board.path(std::string("/var/remote-lockout"))));
  EXPECT_EQ(readFile(board.path("/var/log/rfbs-runs")), "rfbs -b\n") << "the server was restarted";
  const std::string actions = readFile(board.path("/var/log/machine-actions"));
  EXPECT_NE(actions.find("ifconfig eth0 down"), std::string::npos) << actions;
  EXPECT_EQ(actions.find("rfbs"), std::string::npos) << actions;
}
}  // namespace

namespace {
class OsdWatcherIcon : public OsdScreens {
  std::string extraSettings() override { return "kickable=0\nlocalLockout=2\n"; }
};

TEST_F(OsdWatcherIcon, IconShowsOnlyWhileTheMenusAreClosed) {
  // This test plays the remote-console server itself: the real one would
  // report its own (idle) lock-out state in between.
  board.stopServer();
  const std::string eye = "\u25d6 \u25d7";  // its two halves, one cell apart
  sendPipe(localconLockout(1, -1));
  ASSERT_TRUE(shows(eye)) << osd();
  EXPECT_EQ(osd().find("Lock-out"), std::string::npos) << osd();
  hotKey("Network Settings");
  // The server repeats the lock-out while the menus are open: they stay.
  sendPipe(localconLockout(1, -1));
  sendPipe(localconHello());
  // (A redraw may be read half done, so what counts is that the icon never
  // replaces them and they are there afterwards.)
  std::string seen;
  EXPECT_FALSE(testsupport::waitFor([&] { return (seen = osd()).find(eye) != std::string::npos; }, 2)) << seen;
  EXPECT_TRUE(shows("Network Settings")) << osd();
  key("ESC");
  EXPECT_TRUE(shows(eye)) << "closing the menus shows the icon again: " << osd();
}
}  // namespace

namespace {
class OsdBoot : public OsdScreens {
  bool bootScreen() override { return true; }
};

TEST_F(OsdBoot, ProgressRunsUntilTheSettingsAreThereAndIgnoresKeys) {
  ASSERT_TRUE(shows("Booting...")) << osd();
  key("ENTER");
  key("ESC");
  // Keys during the boot progress change nothing; the page waits for the
  // settings mirror, which the unit's first save writes.
  EXPECT_FALSE(testsupport::waitFor([&] { return osd().find("Booting...") == std::string::npos; }, 2)) << osd();
  board.write("/var/cur-config.txt", readFile(board.path("/etc/default-config.cfg")));
  // Its snapshot socket tells that the remote-console server is up.
  if (!std::filesystem::exists(board.path("/var/png-pipe"))) board.write("/var/png-pipe", "");
  EXPECT_TRUE(shows("Network Settings")) << osd();
  // The keys typed while it booted were not a use of the page: it still
  // closes by itself once someone has logged in remotely.
  ASSERT_TRUE(remoteUser("bob", 5901));
  EXPECT_TRUE(testsupport::waitFor([&] { return osd().empty(); }, 90)) << osd();
}
}  // namespace

}  // namespace osd_screens_e2e_test
