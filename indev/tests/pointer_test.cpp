// The remote pointer as the mouse emulations receive it: button and wheel
// translation, USB or PS/2, the screen size (never zero), resynchronisation,
// recovery and the PS/2 mouse's believed position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_end.h"
#include "driver_double.h"

namespace pointer_test {

namespace {
using namespace indevtest;

// Bits 7 and 6 report the keyboard and mouse in use, bit 4 a configured device and bit 3 the
// absolute mouse. The pointer takes the USB route only once a poll has read such a status.
constexpr uint8_t USB_IN_USE = 0xD8;

// One row of the translation. In rfb, bit 0 is left, bit 1 middle and bit 2 right, while bits 3
// and 4 are wheel steps; the drivers take the wheel as a signed number apart from the buttons.
struct buttonCase {
  int rfb;
  uint8_t buttons;  // the drivers' order: left, right, middle
  int32_t wheel;
};

// No USB status is set in these cases, so the event is looked for on the PS/2 route.
class PointerButtons : public DriverDouble, public ::testing::WithParamInterface<buttonCase> {};

TEST_P(PointerButtons, BecomeTheDriversButtonsAndWheel) {
  const buttonCase& c = GetParam();
  select();
  ASSERT_EQ(indevHandleVNCMouse(&state, c.rfb, 640, 480), 0);
  const mouseEvent_t ev = recordAs<mouseEvent_t>(drivers.take(), PS2EMU_MOVE_ABS);
  EXPECT_EQ(ev.x, 640);
  EXPECT_EQ(ev.y, 480);
  EXPECT_EQ(ev.buttons, c.buttons);
  EXPECT_EQ(ev.wheel, c.wheel);
}

// Bit 3 gives wheel -1 and bit 4 gives +1; with both set (0x18) the result is -1, not 0. 0x09
// shows that a held button and a wheel step travel in one event.
INSTANTIATE_TEST_SUITE_P(Table, PointerButtons,
                         ::testing::Values(buttonCase{0x00, 0x00, 0}, buttonCase{0x01, MOUSE_LEFT, 0},
                                           buttonCase{0x02, MOUSE_MIDDLE, 0}, buttonCase{0x04, MOUSE_RIGHT, 0},
                                           buttonCase{0x06, MOUSE_MIDDLE | MOUSE_RIGHT, 0},
                                           buttonCase{0x08, 0x00, -1}, buttonCase{0x10, 0x00, 1},
                                           buttonCase{0x09, MOUSE_LEFT, -1}, buttonCase{0x18, 0x00, -1}));

TEST_F(DriverDouble, PointerGoesToUsbWhileTheHostUsesIt) {
  select();
  drivers.answers.usbStatus = USB_IN_USE;
  // The route follows the state from the last poll, so the new status has no effect until this
  // call. The poll's own requests are then taken away, leaving only the pointer's to be compared.
  ASSERT_EQ(indevPoll(&state), 0);
  drivers.take();

  ASSERT_EQ(indevHandleVNCMouse(&state, 0x01, 10, 20), 0);
  std::vector<request_t> seen = drivers.take();
  EXPECT_EQ(codesOf(seen, NODE_USB), std::vector<unsigned>{USBEMU_MOVE_ABS});
  EXPECT_TRUE(codesOf(seen, PS2_PORT_LOCAL_KBD).empty());
  EXPECT_EQ(recordAs<mouseEvent_t>(seen, USBEMU_MOVE_ABS).y, 20);

  // A USB mouse that is not ready (suspended host) leaves the PS/2 mouse.
  drivers.answers.usbMouseResult = -EAGAIN;
  ASSERT_EQ(indevHandleVNCMouse(&state, 0x00, 11, 21), 0);
  seen = drivers.take();
  EXPECT_EQ(codesOf(seen, PS2_PORT_LOCAL_KBD), std::vector<unsigned>{PS2EMU_MOVE_ABS});
  EXPECT_EQ(recordAs<mouseEvent_t>(seen, PS2EMU_MOVE_ABS).x, 11);

  // The USB mouse still answers -EAGAIN, so now both routes refuse. Only then does the call return
  // -1, and the message names the PS/2 request, the last one tried.
  drivers.answers.ps2MouseResult = -EIO;
  testing::internal::CaptureStderr();
  EXPECT_EQ(indevHandleVNCMouse(&state, 0x00, 12, 22), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ioctl PS2EMU_MOVE_ABS"), std::string::npos);
}

// Builds a mode with just a size. The refresh stays 60 even for a zero size, so the size alone
// decides whether the mice are told.
vmode_t modeOf(int width, int height) {
  vmode_t m{};
  m.width = width;
  m.height = height;
  m.refresh = 60;
  return m;
}

TEST_F(DriverDouble, ScreenSizeReachesBothMiceButNeverAsZero) {
  consoleEnd console;
  select();
  // The hello sent by select() has to be read first, or it would be taken for the first video mode
  // message.
  ASSERT_EQ(console.readMessage(), messageBytes(LOCALCON_MSG_HELLO).bytes());
  drivers.answers.usbStatus = USB_IN_USE;
  indevPoll(&state);
  drivers.take();

  const vmode_t sxga = modeOf(1280, 1024), none = modeOf(0, 0), broken = modeOf(-8, 600);
  ASSERT_EQ(indevSetScreenXY(&state, &sxga, 0), 0);
  std::vector<request_t> seen = drivers.take();
  // Both mice get the size although USB is in use, since a USB refusal can send the next pointer
  // event to PS/2.
  for (unsigned cmd : {unsigned(USBEMU_SET_VMODE), unsigned(PS2EMU_SET_VMODE)}) {
    const mouseEvent_t size = recordAs<mouseEvent_t>(seen, cmd);
    EXPECT_EQ(size.x, 1280);
    EXPECT_EQ(size.y, 1024);
  }
  // The limits are the highest coordinates, one less than the size: 1280 gives 1279 and 1024 gives
  // 1023.
  EXPECT_EQ(state.maxX, 1279);
  EXPECT_EQ(state.maxY, 1023);
  EXPECT_EQ(console.readMessage(), bytesOf(localconVideoMode(sxga, 0)));

  // Signal lost before any mode was measured: the mice keep 1280 x 1024, the
  // local console still hears about it.
  ASSERT_EQ(indevSetScreenXY(&state, &none, 2), 0);
  seen = drivers.take();
  EXPECT_TRUE(recordOf(seen, USBEMU_SET_VMODE).empty());
  EXPECT_TRUE(recordOf(seen, PS2EMU_SET_VMODE).empty());
  EXPECT_EQ(state.maxX, 1279);
  EXPECT_EQ(state.maxY, 1023);
  EXPECT_EQ(console.readMessage(), bytesOf(localconVideoMode(none, 2)));

  // One bad dimension is enough: width -8 with a valid height of 600 reaches neither mouse and
  // leaves the limits alone, yet the call still returns 0.
  ASSERT_EQ(indevSetScreenXY(&state, &broken, 0), 0);
  EXPECT_TRUE(drivers.take().empty());
  EXPECT_EQ(state.maxX, 1279);
}

// Resynchronising picks its route as pointer events do: USB first, and PS/2 when USB refuses. The
// argument, here 1, reaches either driver unchanged.
TEST_F(DriverDouble, ResyncPrefersUsbAndFallsBackToPs2) {
  select();
  drivers.answers.usbStatus = USB_IN_USE;
  indevPoll(&state);
  drivers.take();

  ASSERT_EQ(indevResync(&state, 1), 0);
  std::vector<request_t> seen = drivers.take();
  EXPECT_EQ(codesOf(seen, NODE_USB), std::vector<unsigned>{USBEMU_RESYNC_MOUSE});
  EXPECT_EQ(recordAs<int>(seen, USBEMU_RESYNC_MOUSE), 1);
  EXPECT_TRUE(codesOf(seen, PS2_PORT_LOCAL_KBD).empty());

  drivers.answers.usbMouseResult = -EAGAIN;
  ASSERT_EQ(indevResync(&state, 1), 0);
  seen = drivers.take();
  EXPECT_EQ(codesOf(seen, PS2_PORT_LOCAL_KBD), std::vector<unsigned>{PS2EMU_RESYNC_MOUSE});
  EXPECT_EQ(recordAs<uint32_t>(seen, PS2EMU_RESYNC_MOUSE), 1u);
}

TEST_F(DriverDouble, RecoverRestartsPs2AndReplugsUsb) {
  select();
  ASSERT_EQ(indevRecover(&state), 0);
  const std::vector<request_t> seen = drivers.take();
  EXPECT_EQ(codesOf(seen, PS2_PORT_LOCAL_KBD), std::vector<unsigned>{PS2EMU_DELAY_CMD});
  EXPECT_EQ(recordAs<uint32_t>(seen, PS2EMU_DELAY_CMD), 5u);
  // The order counts: disconnect, then connect, amounts to a replug, while the reverse would leave
  // the host without the device.
  EXPECT_EQ(codesOf(seen, NODE_USB), (std::vector<unsigned>{USBEMU_DISCONNECT, USBEMU_CONNECT}));
}

TEST_F(DriverDouble, MousePositionIsThePs2MousesBelief) {
  select();
  drivers.answers.mousePos.x = 333;
  drivers.answers.mousePos.y = 222;
  drivers.answers.mousePos.buttons = MOUSE_RIGHT;
  // Starting from -1 makes a value that was never written show up. The buttons come back in the
  // drivers' order, not as an rfb mask.
  int buttons = -1, x = -1, y = -1;
  ASSERT_EQ(indevGetMousePos(&state, &buttons, &x, &y), 0);
  EXPECT_EQ(x, 333);
  EXPECT_EQ(y, 222);
  EXPECT_EQ(buttons, MOUSE_RIGHT);
  // A caller that needs only the position may pass null for the buttons.
  ASSERT_EQ(indevGetMousePos(&state, nullptr, &x, &y), 0);
}

}  // namespace

}  // namespace pointer_test
