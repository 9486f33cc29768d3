// Keyboard reports as the host sees them: key events by usage name with
// modifiers, roll-over reports, lock keys and the LED output report.
#include <gtest/gtest.h>

#include "host_bench.h"

namespace {
struct report {
  uint8_t modifiers;
  std::vector<uint8_t> keys;
};

struct keyCase {
  const char* name;
  std::vector<report> reports;
  const char* log;
};

const keyCase keyCases[] = {
    {"ShiftThenA", {{0x02, {}}, {0x02, {0x04}}, {0x02, {}}, {0x00, {}}},
     "key down LEFTSHIFT usb\nkey down A usb\nkey up A usb\nkey up LEFTSHIFT usb\n"},
    // Modifiers go down before and up after the keys of the same report.
    {"CtrlAltDeleteAtOnce", {{0x05, {0x4C}}, {0x00, {}}},
     "key down LEFTCTRL usb\nkey down LEFTALT usb\nkey down DELETE usb\n"
     "key up DELETE usb\nkey up LEFTCTRL usb\nkey up LEFTALT usb\n"},
    {"RightHandModifiers", {{0xE0, {0x3A}}, {0x00, {}}},
     "key down RIGHTSHIFT usb\nkey down RIGHTALT usb\nkey down RIGHTMETA usb\nkey down F1 usb\n"
     "key up F1 usb\nkey up RIGHTSHIFT usb\nkey up RIGHTALT usb\nkey up RIGHTMETA usb\n"},
    {"ReleaseBeforePress", {{0x00, {0x04, 0x05}}, {0x00, {0x05, 0x06}}},
     "key down A usb\nkey down B usb\nkey up A usb\nkey down C usb\n"},
    // Too many keys: the keyboard reports ErrorRollOver; what is held stays held.
    {"RollOverChangesNothing", {{0x00, {0x04}}, {0x00, {1, 1, 1, 1, 1, 1}}, {0x00, {0x04, 0x28}}},
     "key down A usb\nkey down ENTER usb\n"},
    {"SameReportTwice", {{0x00, {0x2C}}, {0x00, {0x2C}}}, "key down SPACE usb\n"},
    // This keyboard's key array only spans usages 0..0x65.
    {"KeyOutsideTheLogicalRangeIsIgnored", {{0x00, {0x8F}}, {0x00, {0x8F, 0x05}}}, "key down B usb\n"},
};

class keyboardReports : public testing::TestWithParam<keyCase> {};

TEST_P(keyboardReports, BecomeKeyEvents) {
  hostBench b;
  b.poll();
  ASSERT_TRUE(b.result().configured) << b.errors();
  for (const report& r : GetParam().reports) b.dev.sendKeys(r.modifiers, r.keys);
  b.advanceMs(200);
  EXPECT_EQ(b.take(), GetParam().log);
  EXPECT_EQ(b.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Keyboard, keyboardReports, testing::ValuesIn(keyCases),
                         [](const testing::TestParamInfo<keyCase>& i) { return std::string(i.param.name); });

TEST(Keyboard, LockKeysSetTheLedsWithSetReport) {
  hostBench b;
  b.poll();
  b.dev.sendKeys(0, {0x39});  // Caps Lock
  b.dev.sendKeys(0, {});
  b.advanceMs(50);
  EXPECT_EQ(b.take(), "key down CAPSLOCK usb\nleds 0 1 0\nkey up CAPSLOCK usb\n");
  EXPECT_EQ(b.dev.ledReports, (std::vector<std::vector<uint8_t>>{{0x02}}));
  EXPECT_EQ(b.dev.requests.back(), "@1 SET_REPORT if0 0x0200 1");

  b.dev.sendKeys(0, {0x53});  // Num Lock
  b.dev.sendKeys(0, {});
  b.dev.sendKeys(0, {0x39});  // Caps Lock again: off
  b.dev.sendKeys(0, {0x47});  // Scroll Lock
  b.advanceMs(50);
  EXPECT_EQ(b.take(),
            "key down NUMLOCK usb\nleds 1 1 0\nkey up NUMLOCK usb\nkey down CAPSLOCK usb\nleds 1 0 0\n"
            "key up CAPSLOCK usb\nkey down SCROLLLOCK usb\nleds 1 0 1\n");
  EXPECT_EQ(b.dev.ledReports, (std::vector<std::vector<uint8_t>>{{0x02}, {0x03}, {0x01}, {0x05}}));
}

TEST(Keyboard, ReportsArePolledOncePerInterval) {
  struct row {
    usbSpeed_t speed;
    unsigned periodMs;  // bInterval 10 at full speed; 7 at high speed = 64 microframes
  };
  for (const row r : {row{usbSpeed_t::FULL, 10}, row{usbSpeed_t::HIGH, 8}}) {
    usbHostConfig cfg;
    cfg.maxSpeed = r.speed;
    hostBench b({}, cfg);
    b.dev.sendKeys(0, {0x04});
    b.dev.sendKeys(0, {});
    b.poll();  // enumerates and takes the first report at once
    EXPECT_EQ(b.take(), "key down A usb\n");
    b.advanceMs(r.periodMs - 1);
    EXPECT_EQ(b.take(), "") << "polled before bInterval passed";
    b.advanceMs(1);
    EXPECT_EQ(b.take(), "key up A usb\n");
  }
}

TEST(Keyboard, StalledEndpointIsClearedAndPolledAgain) {
  hostBench b;
  b.poll();
  b.dev.keyboardHalted = true;
  b.dev.sendKeys(0, {0x04});
  b.advanceMs(10);
  EXPECT_FALSE(b.dev.keyboardHalted);
  EXPECT_NE(b.errors().find("interface 0 endpoint 0x81 stalled"), std::string::npos);
  b.advanceMs(10);
  EXPECT_EQ(b.take(), "key down A usb\n");
}

TEST(Keyboard, BootProtocolHostReadsTheFixedLayout) {
  usbHostConfig cfg;
  cfg.bootProtocol = true;
  hostBench b({}, cfg);
  b.poll();
  ASSERT_TRUE(b.result().configured);
  EXPECT_EQ(b.dev.protocol[0], 0);
  EXPECT_EQ(b.dev.protocol[1], 0);
  b.dev.sendKeys(0x02, {0x1E});
  b.dev.sendRelative(0x01, 5, -3, 1);  // a BIOS ignores the wheel byte
  b.dev.sendKeys(0x00, {0x39});
  b.advanceMs(20);
  EXPECT_EQ(b.take(),
            "key down LEFTSHIFT usb\nkey down 1 usb\npointer 517 381 1 usb\n"
            "key up 1 usb\nkey up LEFTSHIFT usb\nkey down CAPSLOCK usb\nleds 0 1 0\n");
  EXPECT_EQ(b.dev.ledReports, (std::vector<std::vector<uint8_t>>{{0x02}}));
}
}  // namespace
