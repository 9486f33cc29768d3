// End to end against a real board simulator: a remote key reaches the
// simulated host through the PS/2 or the USB driver, and the host's LEDs and
// the USB link state (configured, absolute or relative mouse) show in the state.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "boardio_sim.h"
#include "common/tf.h"
#include "driver_double.h"
#include "e2e_util.h"
#include "indev/indev.h"
#include "ps2emu/ps2emu.h"
#include "usbemu/usbemu.h"

namespace {

#define NEED_NODE(node)                                                                             \
  do {                                                                                              \
    HWTEST_NEED_BOARD();                                                                            \
    if (!std::filesystem::exists(::hwtest::BoardSim::instance().root() + "/dev/" node))             \
      GTEST_SKIP() << "boardsim does not serve /dev/" node " yet (its driver is not loaded there)"; \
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

void onAlarm(int) {}

// The bytes the PS/2 driver sent to the host keyboard cable, from its trace,
// until `enough` holds or the trace stays quiet for 2 s.
std::vector<uint8_t> hostKeyboardTrace(int fd, const std::function<bool(const std::vector<uint8_t>&)>& enough) {
  struct sigaction sa {};
  sa.sa_handler = onAlarm;  // no SA_RESTART: a quiet trace ends the request with EINTR
  struct sigaction old {};
  sigaction(SIGALRM, &sa, &old);
  std::vector<uint8_t> sent;
  while (!enough(sent)) {
    itimerval limit{{0, 0}, {2, 0}};
    setitimer(ITIMER_REAL, &limit, nullptr);
    ps2TraceEvent_t ev{};
    const int r = ioctl(fd, PS2EMU_GET_TRACE, &ev);
    if (r < 0) break;
    if (ev.code == (PS2_TRACE_TX | PS2_PORT_HOST_KBD)) sent.push_back(ev.value);
  }
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  return sent;
}

bool endsWith(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& tail) {
  return bytes.size() >= tail.size() && std::equal(tail.begin(), tail.end(), bytes.end() - tail.size());
}

// What the simulated host computer's input log has collected, until it holds
// every wanted line (bounded); "" when the simulator has no such log.
std::string hostInputUntil(const std::vector<std::string>& wanted) {
  std::string seen;
  e2e::waitFor(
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

// Whether the simulator keeps the host's input log; empties it.
bool hasHostInputLog() { return ::hwtest::BoardSim::instance().ok({"host-input"}); }

TEST_F(OnTheBoard, RemoteKeyReachesTheHostOverPs2) {
  NEED_NODE("ps2/2");
  cfgResetAll();
  cfgSet("ukmDisable", "1");  // keys go to PS/2 even with a USB host
  cfgSet("usbMSDisable", "1");
  indevSetup(&state, 0);
  indevSelect(&state, 0);
  ASSERT_EQ(indevUsbInput, 0);
  const bool hostLog = hasHostInputLog();  // (also forgets what came before)

  ASSERT_EQ(indevHandleVNCKey(&state, 1, 0x61), 0);
  ASSERT_EQ(indevHandleVNCKey(&state, 0, 0x61), 0);
  if (hostLog) {
    const std::string got = hostInputUntil({"key down A ps2", "key up A ps2"});
    EXPECT_NE(got.find("key down A ps2\nkey up A ps2\n"), std::string::npos) << got;
  } else {
    // Without the host's log, the driver's trace shows the bytes on the cable.
    const std::vector<uint8_t> want = {0x1C, 0xF0, 0x1C};
    const std::vector<uint8_t> sent = hostKeyboardTrace(
        indevPs2Fd[PS2_PORT_LOCAL_KBD], [&](const std::vector<uint8_t>& s) { return endsWith(s, want); });
    EXPECT_TRUE(endsWith(sent, want)) << "the host keyboard cable did not carry the press and release of A";
  }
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
  EXPECT_TRUE(e2e::waitFor([&] { return indevPoll(&state) == 0 && state.leds == 0x05; }, 10))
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

  ASSERT_TRUE(e2e::waitFor([&] { return indevPoll(&state) == 0 && state.usbActive; }, 15))
      << "the simulated host never configured the USB device";
  EXPECT_EQ(state.notReady, 0);
  EXPECT_EQ(state.hostAlive, 1);
  EXPECT_EQ(state.usbMouseAbsolute, absMDisable ? 0 : 1);
  const bool hostLog = hasHostInputLog();  // (also forgets what came before)
  EXPECT_EQ(indevHandleVNCKey(&state, 1, 0x61), 0);
  EXPECT_EQ(indevHandleVNCKey(&state, 0, 0x61), 0);
  if (hostLog) {
    const std::string got = hostInputUntil({"key down A usb", "key up A usb"});
    EXPECT_NE(got.find("key down A usb\nkey up A usb\n"), std::string::npos) << got;
  }
}

INSTANTIATE_TEST_SUITE_P(MouseModes, UsbOnTheBoard, ::testing::Values(0, 1),
                         [](const auto& row) { return row.param ? std::string("relative") : std::string("absolute"); });

}  // namespace
