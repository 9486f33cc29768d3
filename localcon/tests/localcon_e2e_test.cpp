// The local console on a simulated board: the set-up button opens the OSD
// on the local monitor, local keys and pointer reach the host while it is
// closed and stay on the unit while it is open, host LED changes show on the
// local keyboard, and the pipe is for the unit's own programs only.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/e2e.h"
#include "testsupport/files.h"

namespace localcon_e2e_test {

namespace {
using testsupport::readFile;
constexpr double START_SECONDS = 30;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

class LocalConsole : public ::testing::Test {
 protected:
  testsupport::Board board{"localcon-e2e"};
  pid_t localcon = 0;

  void SetUp() override {
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    board.addServerFiles();
    ASSERT_EQ(board.start(START_SECONDS, true), "");
    // The server connects the emulated USB devices to the host and tells the
    // local console about the video.
    ASSERT_EQ(board.startServer(), "");
    setenv("UNIT_ROOT", board.root().c_str(), 1);
    setenv("UNIT_LOG_FILE", board.path("/var/log/messages").c_str(), 1);
    const int out = open(board.path("/var/log/localcon.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    localcon = testsupport::spawn({testsupport::binDir() + "/localcon", "-d", "-w"}, out);
    close(out);
    ASSERT_GT(localcon, 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return log().find("OSD: Started.") != std::string::npos; }, START_SECONDS))
        << log() << readFile(board.path("/var/log/localcon.out"));
  }
  void TearDown() override {
    testsupport::terminate(localcon, 10);
    board.stop();
    unsetenv("UNIT_ROOT");
    unsetenv("UNIT_LOG_FILE");
  }
  std::string log() { return readFile(board.path("/var/log/messages")); }
  std::string osdText() { return board.ctl({"osd", "--text"}); }
  // What the host received until `line` came, or everything within the deadline.
  std::vector<std::string> hostUntil(const std::string& line) {
    return board.hostInputUntil([&](const std::vector<std::string>& l) { return contains(l, line); });
  }
};

TEST_F(LocalConsole, ButtonOpensTheOsdAndKeysStayOnTheUnitWhileItIsOpen) {
  EXPECT_EQ(osdText(), "") << "closed at start";
  // Until the host has enumerated the unit's USB keyboard a key may be lost:
  // type until one arrives.
  std::vector<std::string> got;
  ASSERT_TRUE(testsupport::waitFor([&] {
    board.ok({"local-key", "a"});
    got = board.hostInputUntil([](const std::vector<std::string>& l) { return contains(l, "key up A usb"); }, 1);
    return contains(got, "key up A usb");
  }, 20)) << "a local key reaches the host while the OSD is closed";
  EXPECT_TRUE(contains(got, "key down A usb"));

  ASSERT_TRUE(board.ok({"button"}));
  // The OSD is drawn a row after another: wait for the whole screen.
  std::string text;
  EXPECT_TRUE(testsupport::waitFor([&] {
    text = osdText();
    return std::count(text.begin(), text.end(), '\n') == 15;
  }, 5)) << "the full OSD: 15 rows\n" << text << board.ctl({"osd", "status"});
  EXPECT_EQ(board.ctl({"status"}).find("overlay 0"), std::string::npos) << "the overlay is switched on";
  const std::string png = board.path("/osd.png");
  ASSERT_TRUE(board.ok({"osd", png})) << board.ctl({"osd", png});
  EXPECT_GT(readFile(png).size(), 100u);

  board.ctl({"host-input"});
  ASSERT_TRUE(board.ok({"local-key", "b"}));
  ASSERT_TRUE(board.ok({"local-mouse", "5", "5", "0"}));
  // A marker that would come after them: the host's own LED change, seen directly.
  ASSERT_TRUE(board.ok({"host-leds", "0", "1", "0"}));
  got = hostUntil("leds 0 1 0");
  for (const std::string& l : got) EXPECT_EQ(l.rfind("key", 0), std::string::npos) << l << ": the OSD has the keyboard";
  for (const std::string& l : got) EXPECT_EQ(l.rfind("pointer", 0), std::string::npos) << l;
}

TEST_F(LocalConsole, HostLedsShowOnTheLocalKeyboardAndTheMousePointerMoves) {
  ASSERT_TRUE(board.ok({"host-leds", "0", "1", "0"}));
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return board.ctl({"ps2", "state"}).find("local-kbd plugged set 2 leds 4") != std::string::npos; }, 10))
      << board.ctl({"ps2", "state"});
  ASSERT_TRUE(board.ok({"host-leds", "1", "0", "1"}));
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return board.ctl({"ps2", "state"}).find("local-kbd plugged set 2 leds 3") != std::string::npos; }, 10))
      << board.ctl({"ps2", "state"});
  board.ctl({"host-input"});
  bool moved = false;
  EXPECT_TRUE(testsupport::waitFor([&] {
    board.ok({"local-mouse", "10", "0", "1"});
    for (const std::string& l : board.hostInputUntil([](const std::vector<std::string>&) { return false; }, 0.5))
      moved |= l.rfind("pointer", 0) == 0 && l.find(" 1 usb") != std::string::npos;
    return moved;
  }, 20)) << "the local mouse with its left button reaches the host's USB pointer";
}

TEST_F(LocalConsole, UsbKeyboardOnTheUnitTypesOnTheHostAndUnplugReleasesHeldKeys) {
  ASSERT_EQ(board.ctl({"usb-plug", "keyboard"}), "hiddev0\n");
  ASSERT_TRUE(testsupport::waitFor([&] { return log().find("HUSB: New USB HID device attached (/dev/usb/hid/hiddev0).") !=
                                                std::string::npos; }, 10))
      << log();
  // The keyboard gets the host's LEDs.
  ASSERT_TRUE(board.ok({"host-leds", "1", "0", "0"}));
  EXPECT_TRUE(testsupport::waitFor([&] { return board.ctl({"usb-devices"}) == "hiddev0 keyboard leds 1\n"; }, 10))
      << board.ctl({"usb-devices"});
  board.ctl({"host-input"});
  std::vector<std::string> got;
  ASSERT_TRUE(testsupport::waitFor([&] {
    board.ok({"usb-key", "0", "b"});
    got = board.hostInputUntil([](const std::vector<std::string>& l) { return contains(l, "key up B usb"); }, 1);
    return contains(got, "key up B usb");
  }, 20)) << "a key of the unit's USB keyboard reaches the host";

  // A key held while the keyboard is pulled out is released on the host.
  ASSERT_TRUE(board.ok({"usb-key", "0", "leftshift", "down"}));
  ASSERT_TRUE(board.ok({"usb-key", "0", "c", "down"}));
  got = hostUntil("key down C usb");
  ASSERT_TRUE(contains(got, "key down C usb"));
  ASSERT_TRUE(board.ok({"usb-unplug", "0"}));
  got = board.hostInputUntil([](const std::vector<std::string>& l) {
    return contains(l, "key up C usb") && contains(l, "key up LEFTSHIFT usb");
  });
  EXPECT_TRUE(contains(got, "key up C usb"));
  EXPECT_TRUE(contains(got, "key up LEFTSHIFT usb"));
  EXPECT_TRUE(testsupport::waitFor([&] { return log().find("HUSB: device 0 unplugged.") != std::string::npos; }, 10));

  // Plugged in again: seen at the next scan, with the current LEDs.
  ASSERT_EQ(board.ctl({"usb-plug", "keyboard"}), "hiddev0\n");
  EXPECT_TRUE(testsupport::waitFor([&] { return board.ctl({"usb-devices"}) == "hiddev0 keyboard leds 1\n"; }, 10))
      << board.ctl({"usb-devices"});
  const std::string text = log();
  size_t attached = 0;
  for (size_t at = text.find("attached (/dev/usb/hid/hiddev0)"); at != std::string::npos;
       at = text.find("attached (/dev/usb/hid/hiddev0)", at + 1))
    attached++;
  EXPECT_EQ(attached, 2u) << text;
}

TEST_F(LocalConsole, UsbMouseOnTheUnitMovesTheHostPointer) {
  ASSERT_EQ(board.ctl({"usb-plug", "mouse"}), "hiddev0\n");
  board.ctl({"host-input"});
  bool pressed = false;
  EXPECT_TRUE(testsupport::waitFor([&] {
    board.ok({"usb-move", "0", "4", "3", "1"});
    board.ok({"usb-move", "0", "0", "0", "0"});
    for (const std::string& l : board.hostInputUntil([](const std::vector<std::string>&) { return false; }, 0.5))
      pressed |= l.rfind("pointer", 0) == 0 && l.find(" 1 usb") != std::string::npos;
    return pressed;
  }, 20)) << "the unit's USB mouse with its left button reaches the host";
}

TEST_F(LocalConsole, OsdFollowsTheHostsVideoModeFromThePipe) {
  // The server reports each mode over the pipe; the OSD's height and speed follow.
  ASSERT_TRUE(board.ok({"mode", "800x600@60"}));
  EXPECT_TRUE(testsupport::waitFor([&] {
    const std::string s = board.ctl({"osd", "status"});
    return s.find("height 5\n") != std::string::npos && s.find("speed 0x9d\n") != std::string::npos;
  }, 20)) << board.ctl({"osd", "status"});
  ASSERT_TRUE(board.ok({"mode", "1280x1024@60"}));
  EXPECT_TRUE(testsupport::waitFor([&] {
    const std::string s = board.ctl({"osd", "status"});
    return s.find("height 17\n") != std::string::npos && s.find("speed 0x9e\n") != std::string::npos;
  }, 20)) << board.ctl({"osd", "status"});
}

TEST_F(LocalConsole, OnlyTheWakeUpProbeMayGoUnacknowledged) {
  const std::string out = board.path("/var/log/localcon.out");
  EXPECT_EQ(readFile(out).find("mtvCommSend"), std::string::npos) << "the refused wake-up probe is no error";
  ASSERT_TRUE(board.ok({"osd", "fault", "nack"}));
  ASSERT_TRUE(board.ok({"button"}));
  EXPECT_TRUE(testsupport::waitFor([&] { return readFile(out).find("mtvCommSend: Remote I/O error") != std::string::npos; },
                                   10))
      << readFile(out);
  EXPECT_NE(readFile(out).find("000: "), std::string::npos) << "the refused packet is dumped: " << readFile(out);
}

TEST_F(LocalConsole, PipeIsForTheUnitsOwnProgramsOnly) {
  struct stat st {};
  ASSERT_EQ(stat(board.path("/var/localcon-pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
}  // namespace

}  // namespace localcon_e2e_test
