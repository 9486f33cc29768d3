// The loopback wiring of the self tests: bytes the unit sends as a keyboard
// or mouse come back on its own local ports, so that the unit's local mouse
// set-up even runs against its own emulated mouse.
#include "ps2_fixture.h"

namespace {

using Loopback = Ps2Test;

TEST_F(Loopback, PassesKeyboardBytesFromTheHostPortToTheLocalReader) {
  kFile* kbd = node(0, O_RDWR | O_NONBLOCK);
  ASSERT_EQ(set(kbd, PS2EMU_SET_FORWARDING, uint32_t{0}), 0);  // else they would go round for ever
  readKeyboard();
  ps2SetLoopback(m, true);
  const bytes_t bytes = {0x1C, 0xF0, 0x1C, 0xE0, 0x75, 0xE0, 0xF0, 0x75};
  ASSERT_EQ(write(node(2), bytes), static_cast<ssize_t>(bytes.size()));
  runMs(50);
  EXPECT_EQ(readKeyboard(), bytes);
  ps2SetLoopback(m, false);
  hostLines();
  runMs(50);
  EXPECT_TRUE(hostLines().empty()) << "the host saw none of it";
}

TEST_F(Loopback, SetsUpTheLocalMouseSideAgainstTheEmulatedMouseAndPassesPackets) {
  kFile* mouse = node(1, O_RDWR | O_NONBLOCK);
  ASSERT_EQ(set(mouse, PS2EMU_SET_FORWARDING, uint32_t{0}), 0);
  ps2SetLoopback(m, true);
  ASSERT_EQ(set(mouse, PS2EMU_DELAY_CMD, uint32_t{PS2_WORK_LOCAL_MOUSE_SETUP}), 0);
  runMs(200);
  ps2Status_t st{};
  ASSERT_EQ(request(mouse, PS2EMU_GET_STATUS, &st), 0);
  EXPECT_TRUE(st.flags & PS2_STATUS_LOCAL_MOUSE_OK) << "set up through the loop";
  EXPECT_TRUE(st.flags & PS2_STATUS_MOUSE_REPORTING) << "the set-up enabled the emulated mouse";

  mouseEvent_t move{};
  move.x = 12;
  move.y = 5;  // down
  move.wheel = -2;
  move.buttons = MOUSE_MIDDLE;
  ASSERT_EQ(set(mouse, PS2EMU_MOVE_REL, move), 0);
  runMs(100);
  mouseEvent_t got{};
  ASSERT_EQ(read(mouse, &got, sizeof got), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got.x, 12);
  EXPECT_EQ(got.y, -5) << "the local record counts y upward";
  EXPECT_EQ(got.wheel, -2);
  EXPECT_EQ(got.buttonsSeen, MOUSE_MIDDLE);
}

}  // namespace
