// The whole path from a user program to the host computer: each test starts a
// real boardsim on a fresh root, opens its /dev/usbemu, connects the device
// with the driver's requests and checks what the simulated USB host made of
// it: the enumeration (`host-enum`), the keys and pointer moves it received
// (`host-input`), and the Caps Lock LED it lights coming back to the program.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "keymap/locales.h"
#include "testsupport/e2e.h"
#include "usbemu/usbemu.h"

namespace {
constexpr double START_SECONDS = 30;  // generous: sanitizer builds start slowly
constexpr double WAIT_SECONDS = 10;

using lines = std::vector<std::string>;

std::string joined(const lines& l) {
  std::string s;
  for (const std::string& line : l) s += line + "\n";
  return s;
}

class UsbemuNode : public ::testing::Test {
 protected:
  void SetUp() override {
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    ASSERT_EQ(board.start(START_SECONDS), "");
    fd = open(board.path(USBEMU_DEVICE).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << board.path(USBEMU_DEVICE) << ": " << strerror(errno);
  }
  void TearDown() override {
    if (fd >= 0) close(fd);
  }

  uint8_t status() {
    uint8_t s = 0xEE;
    EXPECT_EQ(ioctl(fd, USBEMU_GET_STATUS, &s), 0) << strerror(errno);
    return s;
  }
  int setInt(unsigned long request, int value) { return ioctl(fd, request, &value); }

  // Connects and waits (bounded) until the host has configured the device.
  void connect() {
    ASSERT_EQ(ioctl(fd, USBEMU_CONNECT), 0) << strerror(errno);
    ASSERT_TRUE(testsupport::waitFor([&] { return (status() & USBEMU_STATUS_CONFIGURED) != 0; }, WAIT_SECONDS))
        << "the simulated host did not configure the device:\n" << board.ctl({"host-enum"});
  }

  void key(uint32_t keysym, bool down) {
    keyEvent_t ev{keysym, static_cast<uint8_t>(down ? 1 : 0), {}};
    EXPECT_EQ(ioctl(fd, USBEMU_KBD_SEND, &ev), 0) << "keysym 0x" << std::hex << keysym << ": " << strerror(errno);
  }

  testsupport::Board board;
  int fd = -1;
};

// ---- enumeration ----

struct speedCase {
  const char* name;
  int disableHiSpeed;
  const char* speedLine;
};
void PrintTo(const speedCase& c, std::ostream* os) { *os << c.name; }

class UsbemuEnumeration : public UsbemuNode, public ::testing::WithParamInterface<speedCase> {};

TEST_P(UsbemuEnumeration, HostSeesTheBrandAndBothHidInterfaces) {
  const speedCase& c = GetParam();
  // The brand goes in before the connect, as the unit's start-up does it.
  usbemuOem_t oem{};
  oem.product = "Remote Console Test Unit";
  oem.from = "Example Devices Ltd";
  oem.shortFrom = "Example";
  oem.serial = 4711;
  ASSERT_EQ(ioctl(fd, USBEMU_SET_OEM, &oem), 0) << strerror(errno);
  ASSERT_EQ(setInt(USBEMU_DISABLE_HISPEED, c.disableHiSpeed), 0);
  // Keyboard and mouse only: the disk function has end-to-end tests of its own.
  ASSERT_EQ(setInt(USBEMU_DISABLE_MASS_STORAGE, 1), 0);
  EXPECT_EQ(status(), 0) << "nothing is ready before the connect";
  connect();
  EXPECT_EQ(status() & 0xD8, 0xD8) << "keyboard, mouse, configured, absolute";

  const std::string e = board.ctl({"host-enum"});
  for (const std::string& want :
       {std::string("configured yes\n"), std::string(c.speedLine) + "\n",
        std::string("manufacturer \"Example Devices Ltd\"\n"), std::string("product \"Remote Console Test Unit\"\n"),
        std::string("serial \"000000004711\"\n"),
        // the boot keyboard and the mouse, each with the host's HID driver bound
        std::string("interface 0 class 0x03 subclass 0x01 protocol 0x01 driver hid-keyboard "),
        std::string("  endpoint 0x81 interrupt 8 "),
        std::string("interface 1 class 0x03 subclass 0x01 protocol 0x02 driver hid-mouse "),
        std::string("  endpoint 0x82 interrupt 8 "), std::string("errors 0\n")})
    EXPECT_NE(e.find(want), std::string::npos) << "no \"" << want << "\" in:\n" << e;
}

INSTANTIATE_TEST_SUITE_P(Speeds, UsbemuEnumeration,
                         ::testing::Values(speedCase{"high", 0, "speed high"}, speedCase{"full", 1, "speed full"}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- keys ----

constexpr uint32_t SHIFT_L = 0xFFE1, ALT_R = 0xFFEA, RETURN = 0xFF0D, CAPS_LOCK = 0xFFE5;

struct keyCase {
  const char* what;
  int locale;
  std::vector<std::pair<uint32_t, bool>> keys;  // keysym, down
  lines host;                                   // what the host must receive
};

// The program sends keysyms and the modifier keys it holds itself; the host
// sees key positions, so the locale decides which key a keysym is.
const keyCase keyCases[] = {
    {"US z", LOCALE_EN, {{'z', true}, {'z', false}}, {"key down Z usb", "key up Z usb"}},
    {"US Return", LOCALE_EN, {{RETURN, true}, {RETURN, false}}, {"key down ENTER usb", "key up ENTER usb"}},
    {"German z is the Y key", LOCALE_DE, {{'z', true}, {'z', false}}, {"key down Y usb", "key up Y usb"}},
    {"German y is the Z key", LOCALE_DE, {{'y', true}, {'y', false}}, {"key down Z usb", "key up Z usb"}},
    {"German Shift+Z",
     LOCALE_DE,
     {{SHIFT_L, true}, {'Z', true}, {'Z', false}, {SHIFT_L, false}},
     {"key down LEFTSHIFT usb", "key down Y usb", "key up Y usb", "key up LEFTSHIFT usb"}},
    {"German sharp s", LOCALE_DE, {{0xDF, true}, {0xDF, false}}, {"key down MINUS usb", "key up MINUS usb"}},
    {"German Shift+question",
     LOCALE_DE,
     {{SHIFT_L, true}, {'?', true}, {'?', false}, {SHIFT_L, false}},
     {"key down LEFTSHIFT usb", "key down MINUS usb", "key up MINUS usb", "key up LEFTSHIFT usb"}},
    {"German AltGr+at",
     LOCALE_DE,
     {{ALT_R, true}, {'@', true}, {'@', false}, {ALT_R, false}},
     {"key down RIGHTALT usb", "key down Q usb", "key up Q usb", "key up RIGHTALT usb"}},
    {"German AltGr+Euro",
     LOCALE_DE,
     {{ALT_R, true}, {0x20AC, true}, {0x20AC, false}, {ALT_R, false}},
     {"key down RIGHTALT usb", "key down E usb", "key up E usb", "key up RIGHTALT usb"}},
    {"German umlaut", LOCALE_DE, {{0xF6, true}, {0xF6, false}}, {"key down SEMICOLON usb", "key up SEMICOLON usb"}},
    {"two keys held", LOCALE_DE,
     {{'a', true}, {'s', true}, {'a', false}, {'s', false}},
     {"key down A usb", "key down S usb", "key up A usb", "key up S usb"}},
};

TEST_F(UsbemuNode, KeysReachTheHostAsTheLocaleWants) {
  ASSERT_EQ(setInt(USBEMU_DISABLE_MASS_STORAGE, 1), 0);
  connect();
  board.hostInput(0);  // whatever the enumeration left
  int locale = -1;
  for (const keyCase& c : keyCases) {
    SCOPED_TRACE(c.what);
    if (c.locale != locale) {
      ASSERT_EQ(setInt(USBEMU_SET_LOCALE, c.locale), 0) << strerror(errno);
      locale = c.locale;
    }
    for (const auto& [keysym, down] : c.keys) key(keysym, down);
    const lines got = board.hostInput(c.host.size());
    EXPECT_EQ(got, c.host) << joined(got);
  }
  // A keysym the locale has no key for changes nothing at the host.
  ASSERT_EQ(setInt(USBEMU_SET_LOCALE, LOCALE_EN), 0);
  key(0x20AC, true);
  key(0x20AC, false);
  key('q', true);
  key('q', false);
  const lines got = board.hostInput(2);
  EXPECT_EQ(got, (lines{"key down Q usb", "key up Q usb"})) << joined(got);
}

// ---- pointer ----

struct pointerCase {
  const char* what;
  mouseEvent_t move;
  lines host;
};

TEST_F(UsbemuNode, AbsolutePointerLandsOnTheHostsPixels) {
  ASSERT_EQ(setInt(USBEMU_DISABLE_MASS_STORAGE, 1), 0);
  connect();
  ASSERT_TRUE(board.ok({"host-screen", "1280x1024"}));
  mouseEvent_t screen{1280, 1024, 0, 0, 0, {}};
  ASSERT_EQ(ioctl(fd, USBEMU_SET_VMODE, &screen), 0) << strerror(errno);
  board.hostInput(0);

  // Buttons in the log are the window system's: 1 left, 2 middle, 4 right,
  // 8 wheel up, 16 wheel down.
  const pointerCase cases[] = {
      {"top left", {0, 0, 0, 0, 0, {}}, {"pointer 0 0 0 usb"}},
      {"bottom right", {1279, 1023, 0, 0, 0, {}}, {"pointer 1279 1023 0 usb"}},
      {"top right", {1279, 0, 0, 0, 0, {}}, {"pointer 1279 0 0 usb"}},
      {"bottom left", {0, 1023, 0, 0, 0, {}}, {"pointer 0 1023 0 usb"}},
      {"centre", {640, 512, 0, 0, 0, {}}, {"pointer 640 512 0 usb"}},
      {"left press", {640, 512, 0, MOUSE_LEFT, 0, {}}, {"pointer 640 512 1 usb"}},
      {"drag", {700, 500, 0, MOUSE_LEFT, 0, {}}, {"pointer 700 500 1 usb"}},
      {"left release", {700, 500, 0, 0, 0, {}}, {"pointer 700 500 0 usb"}},
      {"right and middle", {700, 500, 0, MOUSE_RIGHT | MOUSE_MIDDLE, 0, {}}, {"pointer 700 500 6 usb"}},
      {"release", {700, 500, 0, 0, 0, {}}, {"pointer 700 500 0 usb"}},
      {"wheel up", {700, 500, -1, 0, 0, {}}, {"pointer 700 500 8 usb", "pointer 700 500 0 usb"}},
      {"wheel down", {700, 500, 1, 0, 0, {}}, {"pointer 700 500 16 usb", "pointer 700 500 0 usb"}},
  };
  for (const pointerCase& c : cases) {
    SCOPED_TRACE(c.what);
    mouseEvent_t move = c.move;
    ASSERT_EQ(ioctl(fd, USBEMU_MOVE_ABS, &move), 0) << strerror(errno);
    const lines got = board.hostInput(c.host.size());
    EXPECT_EQ(got, c.host) << joined(got);
  }
}

// The lines a relative mouse makes while the driver walks the host's cursor
// from `from` to `to` in packets of at most 126 pixels per axis.
lines relativeWalk(int x, int y, int toX, int toY) {
  lines out;
  while (x != toX || y != toY) {
    x += std::clamp(toX - x, -126, 126);
    y += std::clamp(toY - y, -126, 126);
    out.push_back("pointer " + std::to_string(x) + " " + std::to_string(y) + " 0 usb");
  }
  return out;
}

TEST_F(UsbemuNode, RelativeMouseWalksTheHostsCursor) {
  ASSERT_EQ(setInt(USBEMU_DISABLE_MASS_STORAGE, 1), 0);
  connect();
  // The mode request disconnects; the host sees the new mouse at the next connect.
  ASSERT_EQ(setInt(USBEMU_SET_COMPAT_MOUSE, 1), 0);
  EXPECT_EQ(status() & USBEMU_STATUS_CONFIGURED, 0);
  connect();
  EXPECT_EQ(status() & 0xD8, 0xD0) << "configured without the absolute bit";
  const std::string e = board.ctl({"host-enum"});
  EXPECT_NE(e.find("  endpoint 0x82 interrupt 4 "), std::string::npos) << e;
  board.hostInput(0);

  // Host and driver both start with the cursor in the middle of 1024x768.
  struct relCase {
    const char* what;
    int dx, dy;
    int toX, toY;  // where the host's cursor ends
  };
  const relCase cases[] = {
      {"right and up", 300, -200, 812, 184},
      {"past the top left", -2000, -2000, 0, 0},
      {"past the bottom right", 5000, 5000, 1023, 767},
      {"back to the middle", -511, -383, 512, 384},
  };
  int x = 512, y = 384;
  for (const relCase& c : cases) {
    SCOPED_TRACE(c.what);
    mouseEvent_t move{c.dx, c.dy, 0, 0, 0, {}};
    ASSERT_EQ(ioctl(fd, USBEMU_MOVE_REL, &move), 0) << strerror(errno);
    const lines want = relativeWalk(x, y, c.toX, c.toY);
    const lines got = board.hostInput(want.size());
    EXPECT_EQ(got, want) << joined(got);
    x = c.toX;
    y = c.toY;
  }
  // A click where the cursor is.
  mouseEvent_t click{0, 0, 0, MOUSE_LEFT, 0, {}};
  ASSERT_EQ(ioctl(fd, USBEMU_MOVE_REL, &click), 0);
  click.buttons = 0;
  ASSERT_EQ(ioctl(fd, USBEMU_MOVE_REL, &click), 0);
  const lines got = board.hostInput(2);
  EXPECT_EQ(got, (lines{"pointer 512 384 1 usb", "pointer 512 384 0 usb"})) << joined(got);
}

// ---- the host's LEDs ----

TEST_F(UsbemuNode, HostsCapsLockComesBackThroughPoll) {
  char c;
  EXPECT_EQ(read(fd, &c, 1), -1);
  EXPECT_EQ(errno, EIO);
  // A record the caller cannot hand over: EFAULT from the file system, nothing sent.
  EXPECT_EQ(ioctl(fd, USBEMU_KBD_SEND, reinterpret_cast<void*>(8)), -1);
  EXPECT_EQ(errno, EFAULT);
  keyEvent_t early{'a', 1, {}};
  EXPECT_EQ(ioctl(fd, USBEMU_KBD_SEND, &early), -1) << "not configured yet";
  EXPECT_EQ(errno, EAGAIN);

  ASSERT_EQ(setInt(USBEMU_DISABLE_MASS_STORAGE, 1), 0);
  connect();
  uint8_t leds = 0xEE;
  ASSERT_EQ(ioctl(fd, USBEMU_GET_LEDS_CHANGED, &leds), 0);  // the host's first report, if any
  EXPECT_EQ(leds, 0);
  board.hostInput(0);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);

  // The host's own lock logic: a Caps Lock press flips its LED and tells the keyboard.
  struct ledCase {
    uint8_t leds;
    const char* logLine;
  };
  for (const ledCase& row : {ledCase{USBEMU_LED_CAPS, "leds 0 1 0"}, ledCase{0, "leds 0 0 0"}}) {
    SCOPED_TRACE(row.logLine);
    key(CAPS_LOCK, true);
    key(CAPS_LOCK, false);
    p.revents = 0;
    ASSERT_EQ(poll(&p, 1, static_cast<int>(WAIT_SECONDS * 1000)), 1) << "no LED change reached the program";
    EXPECT_TRUE(p.revents & POLLIN);
    EXPECT_EQ(ioctl(fd, USBEMU_GET_LEDS, &leds), 0);
    EXPECT_EQ(leds, row.leds);
    EXPECT_EQ(poll(&p, 1, 0), 1) << "GET_LEDS leaves the change pending";
    EXPECT_EQ(ioctl(fd, USBEMU_GET_LEDS_CHANGED, &leds), 0);
    EXPECT_EQ(leds, row.leds);
    EXPECT_EQ(poll(&p, 1, 0), 0) << "GET_LEDS_CHANGED took it";
    const lines got = board.hostInput(3);
    EXPECT_EQ(got, (lines{"key down CAPSLOCK usb", row.logLine, "key up CAPSLOCK usb"})) << joined(got);
  }
}

}  // namespace
