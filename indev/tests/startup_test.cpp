// Start-up as the drivers see it: the requests indevSelect makes on the USB
// and PS/2 nodes for each configuration, the hello to the local console, and
// the end of the process when a PS/2 node is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "boardio_sim.h"
#include "console_end.h"
#include "driver_double.h"
#include "hw/oem.h"

namespace {
using namespace indevtest;

const std::vector<unsigned> usbTuning = {USBEMU_SET_OEM, USBEMU_SET_LOCALE, USBEMU_SET_COMPAT_MOUSE,
                                         USBEMU_DISABLE_HISPEED, USBEMU_DISABLE_MASS_STORAGE};

std::vector<unsigned> concat(std::vector<unsigned> a, const std::vector<unsigned>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct startCase {
  const char* name;
  bool withUsb;
  const char* ukmDisable;
  const char* usbMSDisable;
  std::vector<unsigned> usbRequests;  // in order
  int usbInput;
  bool psPolled;                      // the first poll asked the PS/2 emulation
};

class StartUp : public DriverDouble, public ::testing::WithParamInterface<startCase> {
 protected:
  void SetUp() override { startBoard(GetParam().withUsb); }
};

TEST_P(StartUp, ConfigurationDecidesWhatTheDriversAreTold) {
  const startCase& c = GetParam();
  cfgSet("kbdLocale", "3");
  cfgSet("externalKvm", "4");
  cfgSet("absMDisable", "1");
  cfgSet("usbHSDisable", "1");
  if (c.ukmDisable) cfgSet("ukmDisable", c.ukmDisable);
  if (c.usbMSDisable) cfgSet("usbMSDisable", c.usbMSDisable);
  consoleEnd console;

  indevSetup(&state, 0);
  EXPECT_EQ(indevSelect(&state, 0), 0);
  const std::vector<request_t> seen = drivers.take();

  EXPECT_EQ(console.readMessage(), messageBytes(LOCALCON_MSG_HELLO).bytes());
  EXPECT_EQ(codesOf(seen, NODE_USB), c.usbRequests);
  EXPECT_EQ(indevUsbInput, c.usbInput);
  EXPECT_EQ(state.locale, 3);

  std::vector<unsigned> ps2 = {PS2EMU_SET_EXTERNAL_KVM};
  if (c.psPolled) ps2.push_back(PS2EMU_GET_STATUS);
  EXPECT_EQ(codesOf(seen, PS2_PORT_LOCAL_KBD), ps2);
  EXPECT_EQ(recordAs<uint32_t>(seen, PS2EMU_SET_EXTERNAL_KVM), 4u);

  if (c.withUsb) {
    EXPECT_EQ(recordAs<int>(seen, USBEMU_SET_LOCALE), 3);
    EXPECT_EQ(recordAs<int>(seen, USBEMU_SET_COMPAT_MOUSE), 1);
    EXPECT_EQ(recordAs<int>(seen, USBEMU_DISABLE_HISPEED), 1);
    EXPECT_EQ(recordAs<int>(seen, USBEMU_DISABLE_MASS_STORAGE), c.usbMSDisable ? std::stoi(c.usbMSDisable) : 0);
    // The brand request carries the identity record itself, text pointers included.
    const oemInfo_t sent = recordAs<oemInfo_t>(seen, USBEMU_SET_OEM);
    EXPECT_EQ(std::memcmp(&sent, oem, sizeof sent), 0);
  }
}

const std::vector<unsigned> usbPolled = {USBEMU_GET_LEDS, USBEMU_GET_STATUS};

INSTANTIATE_TEST_SUITE_P(
    Configurations, StartUp,
    ::testing::Values(
        startCase{"usb", true, nullptr, nullptr, concat(concat(usbTuning, {USBEMU_CONNECT}), usbPolled), 1, true},
        startCase{"usbForDiskOnly", true, "1", "0", concat(usbTuning, {USBEMU_CONNECT}), 0, true},
        startCase{"usbSwitchedOff", true, "1", "1", concat(usbTuning, {USBEMU_DISCONNECT}), 0, true},
        startCase{"noUsbNode", false, nullptr, nullptr, {}, 0, true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(DriverDouble, WarnsWhenTheLocalConsoleIsNotListening) {
  testing::internal::CaptureStderr();
  indevSetup(&state, 0);
  indevSelect(&state, 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("WARNING: localcon server isn't running?\n"),
            std::string::npos);
}

TEST_F(DriverDouble, LightpenRelaySendsThePointerToTheLocalConsoleAndTheHost) {
  cfgSet("lightpenCal", "1,2, 3,4, 5,6");
  consoleEnd console;
  hwtest::LogCapture log;
  select();
  EXPECT_TRUE(log.has(LOG_PRIO_LOCAL0_NOTICE, "Lightpen interface support enabled (libindev)"));
  EXPECT_EQ(state.lightpen, 1);
  EXPECT_EQ(console.readMessage(), messageBytes(LOCALCON_MSG_HELLO).bytes());
  // The pointer still reaches the host's mouse, and the local console too.
  ASSERT_EQ(indevHandleVNCMouse(&state, 0x01, 5, 6), 0);
  EXPECT_EQ(recordAs<mouseEvent_t>(drivers.take(), PS2EMU_MOVE_ABS).x, 5);
  const std::vector<uint8_t> m = console.readMessage();
  ASSERT_EQ(m.size(), sizeof(localconMsg_t));
  localconMsg_t msg;
  std::memcpy(&msg, m.data(), sizeof msg);
  EXPECT_EQ(msg.type, LOCALCON_MSG_LIGHTPEN);
  EXPECT_EQ(msg.lightpen.x, 5);
  EXPECT_EQ(msg.lightpen.y, 6);
  EXPECT_EQ(msg.lightpen.buttons, 1);
}

TEST_F(DriverDouble, TouchScreenWithoutItsSerialLinesEndsTheProcess) {
  // The stand-in drivers run on threads of their own; a child forked beside
  // them can find a lock held forever, so the child starts the test afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cfgSet("touchCal", "4000 4000");
  indevSetup(&state, 0);
  EXPECT_EXIT(indevSelect(&state, 0), testing::ExitedWithCode(1), "");
}

TEST(IndevStartUp, MissingPs2NodeEndsTheProcess) {
  hwtest::TempRoot root;  // no device files at all
  indevState_t state;
  indevSetup(&state, 0);
  EXPECT_EXIT(indevSelect(&state, 0), testing::ExitedWithCode(1), "indevSelect: /dev/ps2/0: No such file");
}

TEST(IndevStartUp, SetupZeroesTheStateWithScanSet2) {
  indevState_t state;
  std::memset(&state, 0xA5, sizeof state);
  indevSetup(&state, 0);
  indevState_t expected{};
  expected.scanSet = 2;
  EXPECT_EQ(std::memcmp(&state, &expected, sizeof state), 0);
  EXPECT_DEATH(indevSetup(&state, 1), "instance == 0");
}

}  // namespace
