// End to end against a real board simulator: a remote key reaches the
// simulated host through the PS/2 or the USB driver, and the host's LEDs and
// the USB link state (configured, absolute or relative mouse) show in the state.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "boardio_sim.h"
#include "common/tf.h"
#include "driver_double.h"
#include "indev/indev.h"
#include "testsupport/e2e.h"

namespace {

#define NEED_NODE(node)                                                                             \
  do {                                                                                              \
    HWTEST_NEED_BOARD();                                                                            \
    ASSERT_TRUE(std::filesystem::exists(::hwtest::BoardSim::instance().root() + "/dev/" node))      \
        << "boardsim does not serve /dev/" node;                                                  \
  } while (0)

class OnTheBoard : public ::testing::Test {
 protected:
  void SetUp() override { savedRoot = unitRoot(); }
  void TearDown() override {
    indevClose();
    unitRootSet(savedRoot);
  }
  std::string savedRoot;
  indevState_t state{};
};

// What the simulated host computer received (`host-input`), taken until it
// holds every wanted line (bounded).
std::string hostInputUntil(const std::vector<std::string>& wanted) {
  std::string seen;
  testsupport::waitFor(
      [&] {
        const std::string more = ::hwtest::BoardSim::instance().ctl({"host-input"});
        if (more.rfind("error: ", 0) == 0) return true;
        seen += more;
        for (const std::string& line : wanted)
          if (seen.find(line + "\n") == std::string::npos) return false;
        return true;
      },
      10);
  return seen;
}

// Forgets what the host received before.
void clearHostInput() { HWTEST_CTL({"host-input"}); }

TEST_F(OnTheBoard, RemoteKeyReachesTheHostOverPs2) {
  NEED_NODE("ps2/2");
  cfgResetAll();
  cfgSet("ukmDisable", "1");  // keys go to PS/2 even with a USB host
  cfgSet("usbMSDisable", "1");
  indevSetup(&state, 0);
  indevSelect(&state, 0);
  ASSERT_EQ(indevUsbInput, 0);
  clearHostInput();

  ASSERT_EQ(indevHandleVNCKey(&state, 1, 0x61), 0);
  ASSERT_EQ(indevHandleVNCKey(&state, 0, 0x61), 0);
  const std::string got = hostInputUntil({"key down A ps2", "key up A ps2"});
  EXPECT_EQ(got, "key down A ps2\nkey up A ps2\n");
}

TEST_F(OnTheBoard, HostLedsShowInTheStateOverPs2) {
  NEED_NODE("ps2/2");
  cfgResetAll();
  cfgSet("ukmDisable", "1");
  cfgSet("usbMSDisable", "1");
  indevSetup(&state, 0);
  indevSelect(&state, 0);
  // The host turns Num Lock and Scroll Lock on (PS/2 order: Num 0x02, Scroll 0x01).
  HWTEST_CTL({"ps2", "host", "leds", "3"});
  EXPECT_TRUE(testsupport::waitFor([&] { return indevPoll(&state) == 0 && state.leds == 0x05; }, 10))
      << "LEDs in HID order: " << int(state.leds);
  EXPECT_EQ(state.usbActive, 0);
  EXPECT_EQ(state.hostAlive, 1);
  EXPECT_EQ(state.notReady, 0);
}

class UsbOnTheBoard : public OnTheBoard, public ::testing::WithParamInterface<int> {};

TEST_P(UsbOnTheBoard, ConfiguredDeviceShowsItsMouseMode) {
  NEED_NODE("usbemu");
  const int absMDisable = GetParam();
  cfgResetAll();
  cfgSet("absMDisable", absMDisable ? "1" : "0");
  indevSetup(&state, 0);
  indevSelect(&state, 0);
  ASSERT_EQ(indevUsbInput, 1);

  ASSERT_TRUE(testsupport::waitFor([&] { return indevPoll(&state) == 0 && state.usbActive; }, 15))
      << "the simulated host never configured the USB device";
  EXPECT_EQ(state.notReady, 0);
  EXPECT_EQ(state.hostAlive, 1);
  EXPECT_EQ(state.usbMouseAbsolute, absMDisable ? 0 : 1);
  clearHostInput();
  EXPECT_EQ(indevHandleVNCKey(&state, 1, 0x61), 0);
  EXPECT_EQ(indevHandleVNCKey(&state, 0, 0x61), 0);
  const std::string got = hostInputUntil({"key down A usb", "key up A usb"});
  EXPECT_EQ(got, "key down A usb\nkey up A usb\n");
}

INSTANTIATE_TEST_SUITE_P(MouseModes, UsbOnTheBoard, ::testing::Values(0, 1),
                         [](const auto& row) { return row.param ? std::string("relative") : std::string("absolute"); });

}  // namespace
