// The version report and the self tests run as production runs them, against
// the simulated board with and without its loopback fixtures.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/ioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/boardio.h"
#include "ps2emu/ps2emu.h"
#include "usbemu/usbemu.h"
#include "setup.h"
#include "setup_board.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace selftest_test {

namespace {
using setuptest::SetupBoard;

// What one run of the setup program left behind. The tests here expect status 0 for a pass and 1,
// 2, 3, 4 or 99 for the different failures.
struct Outcome {
  int status;
  std::string output;
};

// Starts the built setup program as a child process, so it sees the board's files and the
// environment but nothing held in this process's memory. The program path is put in front; callers
// pass only the options.
Outcome runSetup(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testsupport::binDir() + "/setup"};
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome o;
  o.status = testsupport::run(argv, &o.output);
  return o;
}

// The size check has to come first: the subtraction is unsigned, so a text of 2 characters and a
// tail of 7 would wrap to a huge position, and compare would throw.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The simulated board is shared by the whole test process, so each test starts from an erased
// EEPROM and TearDown takes back the switches that tests commonly flip.
class SelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SETUP_NEED_BOARD("hostname=unit\n");
    // The macro sets the unit root for this process only; the variable carries it to the children
    // of runSetup. Setting it for each test also replaces the bare root that TheUsbDevice leaves
    // in the environment.
    setenv(UNIT_ROOT_ENV, SetupBoard::instance().root().c_str(), 1);
  }
  // Runs after a failed ASSERT too, so a fixture or fault switched on in a test does not reach the
  // next one. Added Tavlo devices and an unplugged mouse are not covered here; the tests that make
  // them undo that themselves.
  void TearDown() override {
    ctl({"usb", "loopback", "off"});
    ctl({"ps2", "loopback", "off"});
    ctl({"fpga", "fault", "atx", "off"});
    ctl({"eeprom", "fault", "clear"});
    ctl({"tavlo", "power", "on"});
  }
  static std::string ctl(const std::vector<std::string>& words) { return SetupBoard::instance().ctl(words); }
  // A reply counts as an error only if it begins with "error: ", since rfind with position 0 looks
  // nowhere else. The same words further on in a reply do no harm.
  static bool ctlOk(const std::vector<std::string>& words) { return ctl(words).rfind("error: ", 0) != 0; }
};

TEST_F(SelfTest, TheVersionReportListsTheBoard) {
  Outcome o = runSetup({"-V"});
  EXPECT_EQ(o.status, 0);
  // Entries that end in a line feed pin the value as well as the key: board=R comes from the
  // TYPE=R that prepareBoard writes to /proc/cmdline. The others only have to be present.
  for (const char* line : {"product=", "board=R\n", "fpga=", "pci_dev=", "cpld=", "serial=", "uid_l24=", "uid_h24=",
                           "num_adcs=", "num_inputs=", "usb_chip=1\n", "oem_version=", "oem_brand="})
    EXPECT_NE(o.output.find(line), std::string::npos) << line << " in\n" << o.output;
  // The list above would accept "fpga=" with a zero behind it, so zero is ruled out here. The line
  // feed keeps a longer value that merely starts with 0 from matching.
  EXPECT_EQ(o.output.find("fpga=0\n"), std::string::npos) << "the FPGA answered: " << o.output;
}

// Names are case-sensitive here: H is unknown although h is a test. A known letter with a port
// beyond 3 gets its own status, 99, instead of the 4 for an unknown name.
TEST_F(SelfTest, NamesThatAreNoTest) {
  struct Case {
    const char* name;
    int status;
    const char* tail;
  } cases[] = {
      {"x", 4, "Unknown test: x\nFAILED\n"},
      {"H", 4, "Unknown test: H\nFAILED\n"},
      {"h4", 99, "Port # out of range: 4\nFAILED\n"},
  };
  for (const Case& c : cases) {
    Outcome o = runSetup({"-t", c.name, "-x"});
    EXPECT_EQ(o.status, c.status) << c.name << ": " << o.output;
    EXPECT_TRUE(endsWith(o.output, c.tail)) << c.name << ": " << o.output;
  }
}

TEST_F(SelfTest, AtxPowerControl) {
  Outcome o = runSetup({"-t", "a"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(o.output, "PASSED\n");
  // With this fault on, the run must end in status 3 and print nothing but the verdict.
  ASSERT_TRUE(ctlOk({"fpga", "fault", "atx", "on"}));
  o = runSetup({"-t", "A"});
  EXPECT_EQ(o.status, 3) << o.output;
  EXPECT_EQ(o.output, "FAILED\n");
}

TEST_F(SelfTest, TheTavloBusPowerGoesOffAndComesBack) {
  // The text after << is evaluated only when the assertion fails, so on success each serial is
  // added once.
  for (const char* serial : {"0000000100000002", "0000000100000003"})
    ASSERT_TRUE(ctlOk({"tavlo", "add", serial})) << ctl({"tavlo", "add", serial});
  Outcome o = runSetup({"-t", "r"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(o.output, "Turn on power... OK\nTurn off power... OK\nRestore power.\nPASSED\n");
  EXPECT_NE(ctl({"tavlo", "status"}).find("power on, "), std::string::npos) << ctl({"tavlo", "status"});
  // TearDown restores the bus power but sends no reset, so the test that added the devices does.
  ctl({"tavlo", "reset"});
}

TEST_F(SelfTest, TheTavloBusTestWithAFailedSupply) {
  // The supply is already off when the run begins, so it must stop at its first step: the expected
  // output has no "Turn off power" part, and the status is 2.
  ASSERT_TRUE(ctlOk({"tavlo", "power", "off"}));
  Outcome o = runSetup({"-t", "R"});
  EXPECT_EQ(o.status, 2) << o.output;
  EXPECT_EQ(o.output, "Turn on power... Power is off already? Check +12v working and no shorts on Tavlo.\nFAILED\n");
}

TEST_F(SelfTest, TheEepromTestLeavesTheConfigurationReadable) {
  const std::string text = "hostname=keep-me\nvncPort=5900\n";
  // The extra byte writes the terminating zero to the chip. The string built from the chip below
  // ends at that zero, so it compares equal to the text whatever the bytes behind it hold.
  ASSERT_EQ(eepromWrite(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1), 0);
  Outcome o = runSetup({"-t", "e"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(o.output, "PASSED\n");
  uint8_t chip[EEPROM_SIZE];
  ASSERT_EQ(eepromRead(chip), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(chip)), text);
}

// The EEPROM test when the chip misbehaves: the pattern cannot be read back
// as written, a restore is refused (and retried), or both restores are.
TEST_F(SelfTest, TheEepromTestReportsAFailedComparisonAndRestore) {
  // The pattern is 8191 bytes: the restore's writes come after its 256 pages.
  const std::string patternPages = "256";
  // The faults are sent in the order listed. The expected outputs show how refusals are used up: 5
  // refused writes make one restore fail and its retry succeed, while 10 make both fail, which is
  // the one case where the configuration does not come back.
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> faults;
    const char* output;
    bool configurationBack;
  } cases[] = {
      {"a worn cell spoils the comparison; the restore works",
       {{"eeprom", "fault", "stuck", "4096", "35"}},
       "compare failed.\nFAILED\n",
       true},
      {"after a failed comparison the refused restore is retried",
       {{"eeprom", "fault", "stuck", "4096", "35"}, {"eeprom", "fault", "refuse-writes", "5", "after", patternPages}},
       "compare failed.\nrestore failed.\nFAILED\n",
       true},
      {"a refused restore fails the test even when its retry works",
       {{"eeprom", "fault", "refuse-writes", "5", "after", patternPages}},
       "restore failed.\nFAILED\n",
       true},
      {"both restores refused: reported twice",
       {{"eeprom", "fault", "refuse-writes", "10", "after", patternPages}},
       "restore failed.\nrestore failed.\nFAILED\n",
       false},
  };
  const std::string text = "hostname=keep-me\nvncPort=5900\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops what the previous case left active, so that writing the configuration below succeeds.
    ASSERT_TRUE(ctlOk({"eeprom", "fault", "clear"}));
    ASSERT_EQ(eepromWrite(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1), 0);
    // Set only after the configuration is on the chip: a refusal that counts writes must begin
    // with those of the run, not with the one above.
    for (const std::vector<std::string>& fault : c.faults) ASSERT_TRUE(ctlOk(fault)) << ctl(fault);
    Outcome o = runSetup({"-t", "e"});
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_EQ(o.output, c.output);
    // Cleared before this process reads the chip, so the comparison sees what the run left there
    // and not the effect of an active fault.
    ASSERT_TRUE(ctlOk({"eeprom", "fault", "clear"}));
    uint8_t chip[EEPROM_SIZE];
    ASSERT_EQ(eepromRead(chip), 0);
    // When the configuration was not restored, the chip may hold letters without a zero byte.
    // strnlen stops at the end of the array, where a plain C string conversion would read on.
    const std::string left(reinterpret_cast<char*>(chip), strnlen(reinterpret_cast<char*>(chip), sizeof chip));
    if (c.configurationBack)
      EXPECT_EQ(left, text);
    else
      EXPECT_EQ(left.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos)
          << "the test letters stay, and the report said so";
  }
}

TEST_F(SelfTest, TheKeyboardLoopbackAndItsMissingFixture) {
  ASSERT_TRUE(ctlOk({"ps2", "loopback", "on"}));
  Outcome o = runSetup({"-t", "k"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_TRUE(endsWith(o.output, "PASSED\n")) << o.output;

  // Without the cable nothing comes back: the alarm ends the test, and the
  // host's keyboard is forwarded again.
  ASSERT_TRUE(ctlOk({"ps2", "loopback", "off"}));
  // The second run has to fail by itself: nothing here interrupts it, so a hang would show as a
  // test that does not end.
  o = runSetup({"-t", "k"});
  EXPECT_EQ(o.status, 1) << o.output;
  EXPECT_TRUE(endsWith(o.output, "FAILED\n")) << o.output;
  // Asks the simulated PS/2 device for its state directly, because the program's output does not
  // tell whether forwarding was switched on again.
  int host = open((SetupBoard::instance().root() + "/dev/ps2/2").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(host, 0);
  ps2Status_t status{};
  ASSERT_EQ(ioctl(host, PS2EMU_GET_STATUS, &status), 0);
  close(host);
  EXPECT_TRUE(status.flags & PS2_STATUS_FORWARDING) << "forwarding restored on the alarm path";
}

TEST_F(SelfTest, TheMousePorts) {
  ASSERT_TRUE(ctlOk({"ps2", "loopback", "on"}));
  Outcome o = runSetup({"-t", "m"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(o.output, "PASSED\n");
  ASSERT_TRUE(ctlOk({"ps2", "loopback", "off"}));
  // Both steps belong to the failing half: the loopback fixture is taken away and no mouse is
  // plugged in to answer instead.
  ASSERT_TRUE(ctlOk({"ps2", "unplug", "mouse"})) << ctl({"ps2", "unplug", "mouse"});
  o = runSetup({"-t", "m"});
  // Plugged in again before the results are judged, as TearDown does not do it.
  ctl({"ps2", "plug", "mouse"});
  EXPECT_EQ(o.status, 1) << o.output;
  EXPECT_EQ(o.output, "FAILED\n");
}

TEST_F(SelfTest, TheUsbDevice) {
  Outcome o = runSetup({"-t", "u"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_NE(o.output.find("usbGood=1 => kbdGood=1"), std::string::npos) << o.output;
  EXPECT_TRUE(endsWith(o.output, "PASSED\n"));

  // A unit without the USB chip passes with a note.
  const std::string bare = SetupBoard::instance().root() + "/tmp/bare-root";
  // The bare root holds a /proc/cmdline and nothing else, so the program finds no USB device under
  // it. Only the environment is changed, so this process keeps using the board's own root.
  setuptest::fs::create_directories(bare + "/proc");
  setuptest::writeFile(bare + "/proc/cmdline", "TYPE=R\n");
  setenv(UNIT_ROOT_ENV, bare.c_str(), 1);
  o = runSetup({"-t", "u"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(o.output, "\n*** NOTE: Looks like USB chip not installed.\nPASSED\n");
}

TEST_F(SelfTest, AUsbHostPortWithoutTheCable) {
  // The unit's own USB host ports list nothing: the device port is not cabled to them.
  Outcome o = runSetup({"-t", "h"});
  // A plain h means port 1, as the message shows; with nothing listed there the status is 1.
  EXPECT_EQ(o.status, 1) << o.output;
  EXPECT_TRUE(endsWith(o.output, "USB does not seem to be connected to port #1\nFAILED\n")) << o.output;
}

// The unit's USB device port cabled to its own host ports: test h reads on
// the host port what the unit's emulated keyboard sends. Which port the
// cable is in decides which test passes; the host computer meanwhile has no
// device and gets it back when the cable comes out.
TEST_F(SelfTest, UsbHostPortsWithTheLoopbackCable) {
  const std::string root = SetupBoard::instance().root();
  // The descriptor is closed before the wait below, so the connection has to outlast it.
  int usb = open((root + "/dev/usbemu").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(usb, 0);
  ASSERT_EQ(ioctl(usb, USBEMU_CONNECT, 0), 0);  // the unit's programs connect the emulation at start-up
  close(usb);
  // The host computer enumerates the device in its own time, so the state is polled. Without this
  // wait the later "attached no" could be true simply because the device had not yet been
  // attached.
  ASSERT_TRUE(testsupport::waitFor([] { return ctl({"host-enum"}).find("configured yes") != std::string::npos; }, 20))
      << ctl({"host-enum"});

  struct Case {
    const char* name;
    int status;
    const char* output;
  };
  // Waits until the unit's own device list shows the cabled device at the given place. Starting a
  // run earlier could fail for a device that is merely not listed yet.
  const auto listed = [&](const char* topology) {
    return testsupport::waitFor(
        [&] { return setuptest::readFile(root + "/proc/bus/usb/devices").find(topology) != std::string::npos; }, 20);
  };
  // Uses EXPECT throughout, so one wrong port does not hide the results of the others.
  const auto check = [](std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      Outcome o = runSetup({"-t", c.name});
      EXPECT_EQ(o.status, c.status) << c.name << ": " << o.output;
      EXPECT_EQ(o.output, c.output) << c.name;
    }
  };

  ASSERT_TRUE(ctlOk({"usb", "loopback", "on"})) << ctl({"usb", "loopback", "on"});
  // The list counts ports from 0 within a bus: the default cable position shows as bus 2, Port=00
  // and serves tests h and h1, while position 3 further down shows as Port=01 of the same bus and
  // serves h3.
  ASSERT_TRUE(listed("T:  Bus=02 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#")) << ctl({"usb", "devices"});
  // Read and dropped before the runs, so that the check after them is about keys sent during the
  // runs.
  ctl({"host-input"});
  check({{"h", 0, "PASSED\n"},
         {"h1", 0, "PASSED\n"},
         {"h2", 1, "USB does not seem to be connected to port #2\nFAILED\n"},
         {"h3", 1, "USB does not seem to be connected to port #3\nFAILED\n"}});
  EXPECT_EQ(ctl({"host-input"}).find("key "), std::string::npos) << "the host computer is not cabled";
  EXPECT_NE(ctl({"host-enum"}).find("attached no"), std::string::npos) << ctl({"host-enum"});

  ASSERT_TRUE(ctlOk({"usb", "loopback", "off"}));
  // Moving the cable takes an off and a new on. Now h3 must pass and h must fail, which shows that
  // the tests follow the cable and not a fixed port.
  ASSERT_TRUE(ctlOk({"usb", "loopback", "on", "3"}));
  ASSERT_TRUE(listed("T:  Bus=02 Lev=01 Prnt=01 Port=01 Cnt=01 Dev#")) << ctl({"usb", "devices"});
  check({{"h3", 0, "PASSED\n"}, {"h", 1, "USB does not seem to be connected to port #1\nFAILED\n"}});

  // The fixture removed: test h fails as on a unit without it, and the
  // host computer enumerates the device again.
  ASSERT_TRUE(ctlOk({"usb", "loopback", "off"}));
  check({{"h", 1, "USB does not seem to be connected to port #1\nFAILED\n"}});
  // Level 1 is a device plugged straight into a root hub, so no such entry may remain once the
  // cable is out.
  EXPECT_EQ(setuptest::readFile(root + "/proc/bus/usb/devices").find("Lev=01"), std::string::npos);
  EXPECT_TRUE(testsupport::waitFor([] { return ctl({"host-enum"}).find("configured yes") != std::string::npos; }, 20))
      << ctl({"host-enum"});
  // The simulator refuses a fourth position, in line with the program's own "out of range" for h4.
  EXPECT_FALSE(ctlOk({"usb", "loopback", "on", "4"}));
}
}  // namespace

}  // namespace selftest_test
