// The getty on a serial line: console activation, a PPP peer starting to
// talk, a dial-in modem driven through Debian's chat, reserved lines with
// their settings (checked with stty), serial IPMI; and the PPP frame
// detector and the reserved-line settings on their own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <termios.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "common/unitroot.h"
#include "hw/config.h"
#include "pty_program.h"
#include "serialport.h"
#include "setup.h"
#include "setup_board.h"
#include "testsupport/logcapture.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace {
using setuptest::PtyProgram;
using setuptest::SetupBoard;

// Feeds the detector byte by byte and expects 1 at the byte that completes the pattern and 0 at
// those before it. The pattern is the flag 7e, address ff, control 03 and the link control
// protocol number c0 21. In the escaped case 7d announces a changed byte, and 23 with bit 20
// flipped is 03 again.
TEST(PppFrameDetect, RecognisesTheStartOfALinkControlFrame) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int lastAnswer;
  } cases[] = {
      {"plain", {0x7e, 0xff, 0x03, 0xc0, 0x21}, 1},
      {"escaped control byte", {0x7e, 0xff, 0x7d, 0x23, 0xc0, 0x21}, 1},
      {"noise first", {'a', 0x7e, 0x7e, 0xff, 0x03, 0xc0, 0x21}, 1},
      {"wrong protocol", {0x7e, 0xff, 0x03, 0xc0, 0x23}, 0},
      {"broken off", {0x7e, 0xff, 'x', 0xc0, 0x21}, 0},
  };
  for (const Case& c : cases) {
    // A fresh detector for each case, so what one sequence leaves behind cannot help or spoil the
    // next.
    pppDetector_t d;
    int answer = 0;
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      answer = pppFrameDetect(d, c.bytes[i]);
      // An answer before the last byte would start PPP on half a frame, so the earlier bytes are
      // checked too.
      if (i + 1 < c.bytes.size()) {
        EXPECT_EQ(answer, 0) << c.name << " byte " << i;
      }
    }
    EXPECT_EQ(answer, c.lastAnswer) << c.name;
  }
}

// Each case gives a setting text and the terminal flags it must produce. A speed alone, as in
// "57600", means 8N1. A rate that is not supported, here 300, falls back to 9600 and leaves an
// error in the log; the last field says whether that error is expected.
TEST(ReservedPortSetup, ReadsSpeedAndCharacterFormat) {
  struct Case {
    const char* setting;
    speed_t speed;
    tcflag_t size;
    bool parity, odd, twoStops;
    bool badRate;
  } cases[] = {
      {"9600 8N1", B9600, CS8, false, false, false, false},
      {"19200 7E1", B19200, CS7, true, false, false, false},
      {"115200 5O2", B115200, CS5, true, true, true, false},
      {"300 8N1", B9600, CS8, false, false, false, true},
      {"57600", B57600, CS8, false, false, false, false},
  };
  for (const Case& c : cases) {
    testsupport::LogCapture log;
    termios tio{};
    // Starts with parity and two stop bits switched on, so "8N1" passes only if the setup clears
    // flags as well as setting them.
    tio.c_cflag = CS8 | PARENB | CSTOPB;
    doReservedPortSetup(c.setting, &tio);
    EXPECT_EQ(cfgetospeed(&tio), c.speed) << c.setting;
    // The character size takes up several bits, so the field is compared as a whole through its
    // mask.
    EXPECT_EQ(tio.c_cflag & CSIZE, c.size) << c.setting;
    EXPECT_EQ((tio.c_cflag & PARENB) != 0, c.parity) << c.setting;
    EXPECT_EQ((tio.c_cflag & PARODD) != 0, c.odd) << c.setting;
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStops) << c.setting;
    EXPECT_EQ(log.has(LOG_PRIO_LOCAL0_ERR, "Bad baud rate: 300, using 9600 instead."), c.badRate) << c.setting;
  }
}

// The sandbox names its serial lines with links <root>/dev-tts/N; a link
// left from a line that has gone may point to a terminal name given out again.
TEST(SerialTerminalName, TheLinkMadeForTheTerminalNamesItNotAStaleOne) {
  char tmpl[] = "/tmp/serial-name.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  setuptest::fs::create_directories(root + "/dev-tts");
  unitRootSet(root);
  int master = -1, slave = -1;
  // A real terminal pair is needed, since the name under test is found from an open terminal.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string name = ttyname(slave);
  const std::string stale = root + "/dev-tts/0", fresh = root + "/dev-tts/3";
  ASSERT_EQ(symlink(name.c_str(), stale.c_str()), 0);
  // lutimes dates the link itself and not the terminal it points to. An old time marks it as left
  // over.
  const timeval longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(lutimes(stale.c_str(), longAgo), 0);
  // Age alone does not rule a link out: while it is the only one, it still gives the name.
  EXPECT_EQ(serialTerminalName(slave), "/dev/tts/0") << "the only link names it";
  // Both links now point to the same terminal and the newer one must win, although the older has
  // the lower number.
  ASSERT_EQ(symlink(name.c_str(), fresh.c_str()), 0);
  EXPECT_EQ(serialTerminalName(slave), "/dev/tts/3");
  close(master);
  close(slave);
  // The root is a setting of the whole process and would otherwise stay with the tests that
  // follow.
  unitRootSet("");
  setuptest::fs::remove_all(root);
}

// Runs the real setup program on a pseudo-terminal inside the sandbox. The tests play the peer on
// the other end and judge by what appears on the line, in the log file and in the record of
// programs started. The program is a separate process, so results are waited for and not read at
// once.
class Getty : public ::testing::Test {
 protected:
  void SetUp() override {
    SETUP_NEED_BOARD("hostname=unit\npasswd=Adm1n\n");
    root_ = SetupBoard::instance().root();
    // Passed through the environment, which the started program inherits, so that it works in the
    // sandbox and logs to a file the tests can read.
    setenv(UNIT_ROOT_ENV, root_.c_str(), 1);
    setenv(LOG_FILE_ENV, (root_ + "/var/log/messages").c_str(), 1);
    for (const char* f : {"/bin/pppd", "/bin/ipmi", "/etc/ppp/init.chat"}) {
      setuptest::fs::create_directories(setuptest::fs::path(root_ + f).parent_path());
      setuptest::fs::copy_file(std::string(SETUP_SANDBOX_ROOTFS) + f, root_ + f,
                               setuptest::fs::copy_options::overwrite_existing);
    }
    setuptest::fs::create_directories(root_ + "/dev-tts");
    // logged() and recorded() search the whole file, so text from an earlier test would count as a
    // hit.
    for (const char* f : {"/var/log/messages", MACHINE_RECORD}) setuptest::fs::remove(root_ + f, ec_);
  }
  void TearDown() override {
    // The program is stopped before its link goes, so it does not lose its line's name while it
    // runs.
    line_.stop();
    // The line's link goes with it: its terminal's name may be given out again.
    if (!link_.empty()) setuptest::fs::remove(link_, ec_);
    unsetenv(LOG_FILE_ENV);
  }
  // Sets the configuration (saved as the unit saves it) and starts the getty on line n.
  void startOn(int n, const std::string& settings) {
    setuptest::writeFile(root_ + "/etc/default-config.cfg", "hostname=unit\npasswd=Adm1n\n" + settings);
    // The saved copies, the file and the EEPROM, are cleared so that the defaults just written
    // take effect. ctl reports a failure as text that begins with "error: ".
    setuptest::fs::remove(root_ + VAR_CONFIG_FILE, ec_);
    ASSERT_EQ(SetupBoard::instance().ctl({"eeprom", "erase"}).rfind("error: ", 0), std::string::npos);
    // The test process has a configuration in memory too; it is emptied and read again before it
    // is saved for the getty.
    cfgResetAll();
    ASSERT_EQ(readConfig(), 0);
    ASSERT_EQ(updateCfgSave(), 0);
    // A test may start the getty twice on different lines, and the first link must not remain
    // beside the second.
    if (!link_.empty()) setuptest::fs::remove(link_, ec_);
    link_ = root_ + "/dev-tts/" + std::to_string(n);
    // The number at the end of the link is how the program learns which port it serves.
    ASSERT_TRUE(line_.start(testsupport::binDir() + "/setup", {"-setup"}, link_));
  }
  std::string log() const { return setuptest::readFile(root_ + "/var/log/messages"); }
  bool logged(const std::string& text, double seconds = 10) {
    // Asks again until the text appears or the time is up, and returns as soon as it is there.
    return testsupport::waitFor([&] { return log().find(text) != std::string::npos; }, seconds);
  }
  std::string actions() const { return setuptest::readFile(root_ + MACHINE_RECORD); }
  bool recorded(const std::string& text, double seconds = 10) {
    return testsupport::waitFor([&] { return actions().find(text) != std::string::npos; }, seconds);
  }
  std::string stty() {
    std::string out;
    // Asks for the settings of the slave side, the one the getty works on, so the flags are those
    // really in force.
    testsupport::run({"/bin/stty", "-F", line_.slaveName(), "-a"}, &out);
    return out;
  }

  std::string root_, link_;
  PtyProgram line_;
  // Takes the errors of removals, as a file that is not there is no failure.
  std::error_code ec_;
};

TEST_F(Getty, EnterOnAConsoleLineOpensTheMenu) {
  // An ASSERT inside startOn leaves only that function; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(startOn(2, ""));
  ASSERT_TRUE(line_.expect("\r\nPlease press Enter to activate this console... ")) << line_.output();
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return setuptest::readFile(root_ + "/var/run/setup2.pid") == std::to_string(line_.pid()) + "\n"; }, 10))
      << "the pid file names the getty of port 2";
  line_.send("abc");
  // Other keys must not open the menu, so half a second of silence is the expected result.
  EXPECT_FALSE(line_.expect("Choice: ", 0.5));
  line_.send("\r");
  EXPECT_TRUE(line_.expect("Network Setup")) << line_.unconsumed();
  EXPECT_TRUE(line_.expect("\r\nChoice: "));
  // The leading space matters: " icanon" does not match inside "-icanon", which would mean the
  // mode is off.
  EXPECT_NE(stty().find(" icanon"), std::string::npos) << "the line's own settings are back for the menu";
}

TEST_F(Getty, APppPeerOnAConsoleLineStartsThePppDaemon) {
  ASSERT_NO_FATAL_FAILURE(startOn(0, ""));
  ASSERT_TRUE(line_.expect("activate this console... "));
  // The same escaped frame start as in the detector test, now sent through the running getty.
  line_.send(std::string("\x7e\xff\x7d\x23\xc0\x21", 6));
  EXPECT_TRUE(recorded("pppd  on " + line_.slaveName())) << actions() << log();
  EXPECT_TRUE(logged("Saw PPP startup from client."));
  EXPECT_TRUE(logged("Starting PPP (for auth) on port 0 (/dev/tts/0)")) << log();
}

TEST_F(Getty, AModemLineRunsChatAndStartsPppOnConnect) {
  // chat has an option -r that names a report file. The initialisation text contains those very
  // words, so the file would appear if the text were split into arguments.
  const std::string report = root_ + "/tmp/chat-report";
  setuptest::fs::remove(report, ec_);
  ASSERT_NO_FATAL_FAILURE(startOn(0, "pppEnable=1\npppBaud=57600\nmodemInit=ATE0&K3 -r " + report + "\n"));
  // The scripted modem: the initialisation arrives as one command.
  ASSERT_TRUE(line_.expect("ATE0&K3 -r " + report + "\r", 20)) << line_.output();
  line_.send("\r\nOK\r\n");
  ASSERT_TRUE(line_.expect("Expecting a modem, if human, type admin password! (Or start PPP)\r\n\n"));
  EXPECT_TRUE(logged("Modem init okay.")) << log();
  EXPECT_FALSE(setuptest::fs::exists(report)) << "no word of the text became an option of chat";
  // The line must have the configured speed, hardware flow control instead of XON/XOFF, and ignore
  // the carrier signal.
  const std::string settings = stty();
  EXPECT_NE(settings.find("speed 57600 baud"), std::string::npos) << settings;
  EXPECT_NE(settings.find(" crtscts"), std::string::npos) << settings;
  EXPECT_NE(settings.find(" -ixon"), std::string::npos) << settings;
  EXPECT_NE(settings.find(" clocal"), std::string::npos) << settings;

  line_.send("\r\nRING\r\n");
  EXPECT_TRUE(logged("Phone line rings!"));
  // One letter away from the real password. It must be treated as noise, with only its length of 5
  // in the log.
  line_.send("Adm1x\r");
  EXPECT_TRUE(logged("Noise on serial port: 5 characters"));
  EXPECT_EQ(log().find("Adm1x"), std::string::npos) << "no typed text in the log";
  // The modem's own words keep their text; other upper-case lines (a
  // password typed with caps lock on) give only their length.
  struct Noise {
    const char* sent;
    const char* logged;
  };
  for (const Noise& n : {Noise{"BUSY", "Noise from modem: BUSY"}, Noise{"NO DIALTONE", "Noise from modem: NO DIALTONE"},
                         Noise{"ATE0&K3", "Noise from modem: ATE0&K3"},
                         Noise{"S3CRET99", "Noise from modem: 8 characters"}, Noise{"OKAY1", "Noise from modem: 5 characters"}}) {
    line_.send(std::string(n.sent) + "\r");
    EXPECT_TRUE(logged(n.logged)) << n.sent << "\n" << log();
  }
  EXPECT_EQ(log().find("S3CRET99"), std::string::npos) << log();
  EXPECT_EQ(log().find("OKAY1"), std::string::npos) << log();
  // A lost connection sends the getty back to the start, so the modem gets its initialisation a
  // second time before it can be called again.
  line_.send("\r\nNO CARRIER\r\n");
  ASSERT_TRUE(line_.expect("ATE0&K3 -r " + report + "\r", 20)) << "the modem is initialised again";
  line_.send("\r\nOK\r\n");
  ASSERT_TRUE(line_.expect("type admin password!"));
  line_.send("\r\nCONNECT 115200\r\n");
  EXPECT_TRUE(line_.expect("\r\nWelcome. PPP starts now. Use PAP to authentica \bte.\r\n\n"));
  EXPECT_TRUE(logged("Modem answers: CONNECT 115200"));
  EXPECT_TRUE(recorded("pppd  on " + line_.slaveName())) << actions();
}

TEST_F(Getty, TheAdminPasswordOnAModemLineOpensTheMenu) {
  ASSERT_NO_FATAL_FAILURE(startOn(0, "pppEnable=1\nmodemInit=ATZ\n"));
  ASSERT_TRUE(line_.expect("ATZ\r", 20));
  line_.send("\r\nOK\r\n");
  ASSERT_TRUE(line_.expect("type admin password!"));
  // The right password leads to the menu instead of PPP, and its text must not show up in the log
  // either.
  line_.send("Adm1n\r");
  EXPECT_TRUE(line_.expect("\r\nChoice: ")) << line_.unconsumed();
  EXPECT_TRUE(logged("Got admin password on modem port."));
  EXPECT_EQ(log().find("Adm1n"), std::string::npos);
}

TEST_F(Getty, AReservedLineKeepsItsSettings) {
  struct Case {
    const char* setting;
    const char* speed;
    std::vector<const char*> flags;
    bool badRate;
  } cases[] = {
      // A pseudo-terminal always reports 8 data bits without parity (the
      // kernel's pty driver forces them); speed and stop bits are kept.
      {"19200 7E2", "speed 19200 baud", {" cstopb", " clocal"}, false},
      {"300 8N1", "speed 9600 baud", {" -cstopb", " clocal"}, true},
  };
  for (const Case& c : cases) {
    // Removed for each case, so neither the setup message nor the baud rate error of one can be
    // taken for the other's.
    setuptest::fs::remove(root_ + "/var/log/messages", ec_);
    ASSERT_NO_FATAL_FAILURE(startOn(1, std::string("serial1=") + c.setting + "\n"));
    // The message is awaited first, so that stty does not look at the line before it is set up.
    ASSERT_TRUE(logged(std::string("Serial port 1 (/dev/tts/1) setup for ") + c.setting + ".")) << log();
    const std::string settings = stty();
    EXPECT_NE(settings.find(c.speed), std::string::npos) << settings;
    for (const char* flag : c.flags) EXPECT_NE(settings.find(flag), std::string::npos) << c.setting << flag;
    EXPECT_EQ(log().find("Bad baud rate: 300, using 9600 instead.") != std::string::npos, c.badRate);
    // The getty keeps running on a reserved line, although it offers no menu there.
    EXPECT_TRUE(line_.running()) << "a reserved line's getty stays";
    line_.stop();
  }
}

TEST_F(Getty, SerialIpmiTakesItsLine) {
  ASSERT_NO_FATAL_FAILURE(startOn(1, "ipmiEnable=1\nipmisPort=1\n"));
  EXPECT_TRUE(line_.expect("Now starting IPMI on this serial port."));
  EXPECT_TRUE(recorded("ipmi -S on " + line_.slaveName())) << actions();
  EXPECT_TRUE(logged("Starting IPMI (serial) on port 1 (/dev/tts/1)"));
  line_.stop();
  // The first part has already recorded an IPMI start, which must not satisfy the check in the
  // second.
  setuptest::fs::remove(root_ + MACHINE_RECORD, ec_);

  // On a modem line, IPMI traffic moves the IPMI port there.
  ASSERT_NO_FATAL_FAILURE(startOn(0, "ipmiEnable=1\nipmisPort=1\npppEnable=1\nmodemInit=ATZ\n"));
  ASSERT_TRUE(line_.expect("ATZ\r", 20));
  line_.send("\r\nOK\r\n");
  ASSERT_TRUE(line_.expect("type admin password!"));
  // A single byte is enough to make the modem line change over to IPMI.
  line_.send("\xa0");
  EXPECT_TRUE(testsupport::waitFor([&] { return actions().find("ipmi -S on " + line_.slaveName()) != std::string::npos; }, 10))
      << actions();
  // The getty changed the configuration in its own process. The copy here is dropped and read
  // again, which shows that the move from port 1 to port 0 was stored.
  cfgResetAll();
  ASSERT_EQ(readConfig(), 0);
  EXPECT_EQ(cfgGetN("ipmisPort"), 0u);
}

}  // namespace
