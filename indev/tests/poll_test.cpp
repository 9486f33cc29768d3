// The host's LED and link state as the drivers report it: USB while the host
// has configured the device and uses keyboard and mouse, else PS/2.
#include <gtest/gtest.h>

#include <string>

#include "driver_double.h"

namespace {
using namespace indevtest;

struct pollCase {
  const char* name;
  uint8_t usbStatus;
  uint8_t usbLeds;
  ps2Status_t ps2;
  // Expected state.
  uint8_t usbActive, notReady, usbMouseAbsolute, leds, hostAlive, scanSet;
};

class Poll : public DriverDouble, public ::testing::WithParamInterface<pollCase> {};

TEST_P(Poll, StateFollowsTheDrivers) {
  const pollCase& c = GetParam();
  select();
  state.usbMouseAbsolute = 1;  // left from an earlier poll
  drivers.answers.usbStatus = c.usbStatus;
  drivers.answers.usbLeds = c.usbLeds;
  drivers.answers.ps2Status = c.ps2;

  ASSERT_EQ(indevPoll(&state), 0);
  EXPECT_EQ(state.usbActive, c.usbActive);
  EXPECT_EQ(state.notReady, c.notReady);
  EXPECT_EQ(state.usbMouseAbsolute, c.usbMouseAbsolute);
  EXPECT_EQ(state.leds, c.leds);
  EXPECT_EQ(state.hostAlive, c.hostAlive);
  EXPECT_EQ(state.scanSet, c.scanSet);
}

constexpr ps2Status_t ps2Set1NumScroll{PS2_STATUS_HOST_PRESENT | PS2_STATUS_KBD_ACTIVE,
                                       PS2_LED_NUM | PS2_LED_SCROLL, 1};

INSTANTIATE_TEST_SUITE_P(
    Table, Poll,
    ::testing::Values(
        // Bit 3 of the USB status is the mouse's absolute mode.
        pollCase{"usbAbsoluteMouse", 0xD8, 0x03, ps2Set1NumScroll, 1, 0, 1, 0x03, 1, 2},
        pollCase{"usbRelativeMouse", 0xF0, 0x04, ps2Set1NumScroll, 1, 0, 0, 0x04, 1, 2},
        // Not configured (bit 4 missing): the PS/2 status counts.
        pollCase{"usbNotConfigured", 0xC8, 0x03, ps2Set1NumScroll, 0, 0, 0, 0x05, 1, 1},
        pollCase{"ps2CapsLock", 0x00, 0, {PS2_STATUS_HOST_PRESENT | PS2_STATUS_MOUSE_REPORTING, PS2_LED_CAPS, 3},
                 0, 0, 0, 0x02, 1, 3},
        pollCase{"ps2HostQuiet", 0x00, 0, {PS2_STATUS_HOST_PRESENT, 0, 2}, 0, 1, 0, 0, 1, 2},
        pollCase{"ps2NoHost", 0x00, 0, {PS2_STATUS_KBD_ACTIVE, PS2_LED_NUM, 2}, 0, 1, 0, 0x01, 0, 2}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(DriverDouble, FailedStatusRequestIsReportedAndMarksNotReady) {
  select();
  drivers.answers.usbStatusResult = -EIO;
  testing::internal::CaptureStderr();
  EXPECT_EQ(indevPoll(&state), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ioctl USBEMU_GET_STATUS: Input/output error"),
            std::string::npos);
  EXPECT_EQ(state.notReady, 1);
}

}  // namespace
