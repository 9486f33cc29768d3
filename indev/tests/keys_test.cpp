// Remote keys as the host receives them: a USB key request while the host
// uses the USB keyboard, else the key's scan-code bytes in the host's set
// (with Num Lock as the host shows it) on the host keyboard port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_double.h"
#include "keymap/keysyms.h"

namespace keys_test {

namespace {
using namespace indevtest;

constexpr uint8_t USB_IN_USE = 0xD8;  // keyboard, mouse, configured, absolute mouse
constexpr uint32_t XK_a = 0x61;

struct keyCase {
  const char* name;
  uint8_t usbStatus;
  int usbKeyResult;
  uint8_t ps2Leds;  // PS/2 order
  uint8_t scanSet;
  int down;
  uint32_t keysym;
  bool usbTried;
  std::vector<uint8_t> hostBytes;
};

class Keys : public DriverDouble, public ::testing::WithParamInterface<keyCase> {};

TEST_P(Keys, ReachTheHostTheWayItListens) {
  const keyCase& c = GetParam();
  select();
  drivers.answers.usbStatus = c.usbStatus;
  drivers.answers.usbKeyResult = c.usbKeyResult;
  drivers.answers.ps2Status.leds = c.ps2Leds;
  drivers.answers.ps2Status.scanSet = c.scanSet;
  ASSERT_EQ(indevPoll(&state), 0);
  drivers.take();

  EXPECT_EQ(indevHandleVNCKey(&state, c.down, c.keysym), 0);
  const std::vector<request_t> seen = drivers.take();
  if (c.usbTried) {
    ASSERT_EQ(codesOf(seen, NODE_USB), std::vector<unsigned>{USBEMU_KBD_SEND});
    const keyEvent_t key = recordAs<keyEvent_t>(seen, USBEMU_KBD_SEND);
    EXPECT_EQ(key.keysym, c.keysym);
    EXPECT_EQ(key.down, c.down);
  } else {
    EXPECT_TRUE(codesOf(seen, NODE_USB).empty());
  }
  EXPECT_EQ(drivers.takeHostKeyboard(), c.hostBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, Keys,
    ::testing::Values(
        keyCase{"usbPress", USB_IN_USE, 0, 0, 2, 1, XK_a, true, {}},
        keyCase{"usbRelease", USB_IN_USE, 0, 0, 2, 0, XK_a, true, {}},
        keyCase{"usbRefusesSoPs2Sends", USB_IN_USE, -EAGAIN, 0, 2, 1, XK_a, true, {0x1C}},
        keyCase{"usbNotConfiguredSoPs2", 0xC0, 0, 0, 2, 1, XK_a, false, {0x1C}},
        keyCase{"set2Release", 0, 0, 0, 2, 0, XK_a, false, {0xF0, 0x1C}},
        keyCase{"set1Press", 0, 0, 0, 1, 1, XK_a, false, {0x1E}},
        keyCase{"set1Release", 0, 0, 0, 1, 0, XK_a, false, {0x9E}},
        keyCase{"set3Release", 0, 0, 0, 3, 0, XK_a, false, {0xF0, 0x1C}},
        keyCase{"upWithNumLock", 0, 0, PS2_LED_NUM, 2, 1, KEYSYM_UP, false, {0xE0, 0x12, 0xE0, 0x75}},
        keyCase{"upReleaseWithNumLock", 0, 0, PS2_LED_NUM | PS2_LED_CAPS, 2, 0, KEYSYM_UP, false,
                {0xE0, 0xF0, 0x75, 0xE0, 0xF0, 0x12}},
        keyCase{"upWithoutNumLock", 0, 0, PS2_LED_CAPS | PS2_LED_SCROLL, 2, 1, KEYSYM_UP, false, {0xE0, 0x75}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(DriverDouble, KeyWithoutCodeIsReportedAndNothingIsSent) {
  select();
  testing::internal::CaptureStderr();
  EXPECT_EQ(indevHandleVNCKey(&state, 1, 0x20AC), -1);  // the euro sign has no key in the US layout
  EXPECT_NE(testing::internal::GetCapturedStderr().find("indevHandleVNCKey: No representation for keysym: 0x20ac\n"),
            std::string::npos);
  EXPECT_TRUE(drivers.takeHostKeyboard().empty());
}

TEST_F(DriverDouble, RefusedHostKeyboardPortIsReported) {
  select();
  drivers.answers.hostKeyboardResult = -EIO;
  testing::internal::CaptureStderr();
  EXPECT_EQ(indevHandleVNCKey(&state, 0, XK_a), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("write /dev/ps2/2: Input/output error"), std::string::npos);
}

TEST_F(DriverDouble, BusyHostKeyboardPortStillGetsEveryByte) {
  select();
  drivers.answers.ps2Status.leds = PS2_LED_NUM;
  ASSERT_EQ(indevPoll(&state), 0);
  // The port's queue is full for three tries, then takes one byte at a time.
  drivers.answers.hostKeyboardFull = 3;
  drivers.answers.hostKeyboardRoom = 1;
  ASSERT_EQ(indevHandleVNCKey(&state, 0, KEYSYM_UP), 0);
  EXPECT_EQ(drivers.takeHostKeyboard(), (std::vector<uint8_t>{0xE0, 0xF0, 0x75, 0xE0, 0xF0, 0x12}));
}

}  // namespace

}  // namespace keys_test
