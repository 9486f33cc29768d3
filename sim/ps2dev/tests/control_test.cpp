// The control-tool commands of the PS/2 side, as a person or an end-to-end
// test types them, checked by what the host received.
#include "ps2_fixture.h"

namespace {

using Ps2Control = Ps2Test;

// A mismatch is recorded with the line and its reply, but the test goes on. Pass -1 for a command
// that must be refused.
std::string run(std::string_view line, int expect = 0) {
  std::string reply;
  EXPECT_EQ(ps2Control(line, &reply), expect) << line << ": " << reply;
  return reply;
}

TEST_F(Ps2Control, LocalKeysAndMouseReachTheHost) {
  hostMouseUp(3);
  // The result is dropped so that lines from the mouse set-up do not mix with the exact list
  // compared below.
  hostLines();
  run("local-key A");
  run("local-key leftshift down");
  run("local-key leftshift up");
  runMs(50);
  EXPECT_EQ(hostLines(), (std::vector<std::string>{"key down A ps2", "key up A ps2", "key down LEFTSHIFT ps2",
                                                   "key up LEFTSHIFT ps2"}));
  // The move is checked against the pointer's present position, so the test does not depend on the
  // screen size. A positive second number moves the pointer down.
  ps2HostPointer before = ps2HostMouse(m);
  run("local-mouse 10 5 1");
  runMs(50);
  std::vector<std::string> lines = hostLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "pointer " + std::to_string(before.x + 10) + " " + std::to_string(before.y + 5) + " 1 ps2");
}

TEST_F(Ps2Control, UnpluggedDevicesSendNothing) {
  hostMouseUp(3);
  hostLines();
  run("ps2 unplug kbd");
  run("local-key A", -1);
  run("ps2 unplug mouse");
  run("local-mouse 1 1 0", -1);
  runMs(50);
  EXPECT_EQ(hostLines(), std::vector<std::string>{}) << "nothing reaches the host from unplugged devices";
  run("ps2 plug kbd");
  runMs(50);
  // Drops whatever the host logged while the keyboard was being plugged in, leaving only the key
  // for the last check.
  hostLines();
  run("local-key A");
  runMs(50);
  EXPECT_EQ(hostLines(), (std::vector<std::string>{"key down A ps2", "key up A ps2"})) << "the keyboard plugged back in";
}

// A host computer that is switched off clocks neither cable: the unit sees no
// host, and the host's drivers start again from nothing when it comes back.
TEST_F(Ps2Control, ASwitchedOffHostIsGoneAndSetsItsDevicesUpAgain) {
  hostMouseUp(3);
  kFile* f = node(0);
  // Asks the driver through its status request, not the model, so the host-present bit is tested
  // all the way up from the port word.
  const auto hostPresent = [&] {
    ps2Status_t st{};
    EXPECT_EQ(request(f, PS2EMU_GET_STATUS, &st), 0);
    return (st.flags & PS2_STATUS_HOST_PRESENT) != 0;
  };
  ASSERT_TRUE(hostPresent());
  fpgaPower(fpga, fpgaPowerAction::Off);
  runMs(50);
  EXPECT_FALSE(hostPresent());
  std::string state = run("ps2 state");
  // Identity 0 shows that the host's mouse driver forgot its set-up at the switch-off.
  EXPECT_NE(state.find("host-mouse-id 0"), std::string::npos) << state;
  // The unit accepts the move and returns 0 even with the host off; only the host's log shows that
  // it went nowhere.
  EXPECT_EQ(set(f, PS2EMU_MOVE_REL, mouseEvent_t{5, 5, 0, 0, 0, {}}), 0);
  runMs(50);
  EXPECT_EQ(hostLines(), std::vector<std::string>{}) << "no packet reaches a switched-off host";

  fpgaPower(fpga, fpgaPowerAction::On);
  runMs(50);
  EXPECT_TRUE(hostPresent());
  // The set-up is started by command here, and the 1500 ms give its exchanges time to finish
  // before the log is emptied.
  run("ps2 host reset");
  run("ps2 host enable");
  runMs(1500);
  hostLines();
  ps2HostPointer before = ps2HostMouse(m);
  EXPECT_EQ(set(f, PS2EMU_MOVE_REL, mouseEvent_t{10, 0, 0, 0, 0, {}}), 0);
  runMs(50);
  std::vector<std::string> lines = hostLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "pointer " + std::to_string(before.x + 10) + " " + std::to_string(before.y) + " 0 ps2");
}

TEST_F(Ps2Control, HostCommandsAndState) {
  run("ps2 host set 3");
  run("ps2 host leds 4");
  runMs(100);
  std::string state = run("ps2 state");
  EXPECT_NE(state.find("host-scan-set 3"), std::string::npos) << state;
  // The scan set and LEDs were sent by the host, yet the local keyboard shows them too: the unit
  // passed both on.
  EXPECT_NE(state.find("local-kbd plugged set 3 leds 4"), std::string::npos) << state;
  // In the PS/2 LED byte 4 is bit 2, Caps Lock, which the host logs as the middle of the three
  // figures.
  EXPECT_EQ(hostLines(), (std::vector<std::string>{"leds 0 1 0"}));
  run("ps2 loopback on");
  EXPECT_TRUE(ps2Loopback(m));
  // From here on each line must be refused: a word that is neither on nor off, a port beyond 3, an
  // unknown key and an unknown command.
  run("ps2 loopback sideways", -1);
  run("ps2 hold 9 on", -1);
  run("local-key NOSUCHKEY", -1);
  run("frobnicate", -1);
}

}  // namespace
