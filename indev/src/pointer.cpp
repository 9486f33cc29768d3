// Remote pointer events into the host, the mice's screen size and
// resynchronisation, and the PS/2 mouse's idea of the pointer position.
#include <unistd.h>

#include "indev/indev.h"
#include "indev/lcpipe.h"
#include "indev/touch.h"
#include "indev_internal.h"
#include "ps2emu/ps2emu.h"
#include "usbemu/usbemu.h"

namespace {
// RFB buttons (left, middle, right, wheel up, wheel down) as the drivers'
// record: wheel detents, and right before middle.
mouseEvent_t pointerRecord(int buttons, int x, int y) {
  mouseEvent_t ev{};
  ev.x = x;
  ev.y = y;
  ev.wheel = (buttons & RFB_WHEEL_UP) ? -1 : (buttons & RFB_WHEEL_DOWN) ? 1 : 0;
  ev.buttons = static_cast<uint8_t>((buttons & 0xE1) | ((buttons & RFB_BUTTON_MIDDLE) ? MOUSE_MIDDLE : 0) |
                                    ((buttons & RFB_BUTTON_RIGHT) ? MOUSE_RIGHT : 0));
  return ev;
}
}  // namespace

int indevHandleVNCMouse(indevState_t* state, int buttons, int x, int y) {
  if (touchEnabled) {
    touchMouseXY(state, buttons, x, y);
    return 0;
  }
  if (lightpenEnabled) lightpenMouseXY(state, buttons, x, y);

  mouseEvent_t ev = pointerRecord(buttons, x, y);
  if (indevUsbInput && state->usbActive && indevTry(indevUsbFd, USBEMU_MOVE_ABS, &ev) == 0) return 0;
  return INDEV_REQUEST(indevPs2Fd[0], PS2EMU_MOVE_ABS, &ev) < 0 ? -1 : 0;
}

int indevResync(indevState_t* state, int mode) {
  if (indevUsbInput && state->usbActive && indevTry(indevUsbFd, USBEMU_RESYNC_MOUSE, &mode) == 0) return 0;
  uint32_t onlyWhenIdle = static_cast<uint32_t>(mode);
  return INDEV_REQUEST(indevPs2Fd[0], PS2EMU_RESYNC_MOUSE, &onlyWhenIdle) < 0 ? -1 : 0;
}

int indevRecover(indevState_t*) {
  uint32_t work = PS2_WORK_HOST_KBD_SELFTEST | PS2_WORK_HOST_MOUSE_SELFTEST;
  int result = INDEV_REQUEST(indevPs2Fd[0], PS2EMU_DELAY_CMD, &work) < 0 ? -1 : 0;
  if (indevUsbInput) {
    // The host sees the USB devices unplugged and plugged in again.
    if (INDEV_REQUEST(indevUsbFd, USBEMU_DISCONNECT, nullptr) < 0) result = -1;
    usleep(500 * 1000);
    if (INDEV_REQUEST(indevUsbFd, USBEMU_CONNECT, nullptr) < 0) result = -1;
  }
  return result;
}

int indevSetScreenXY(indevState_t* state, const vmode_t* mode, int32_t videoStatus) {
  int result = 0;
  // The mouse emulations scale by the screen size: a mode without one (no
  // signal, not measured yet) leaves them with the previous size.
  if (mode->width > 0 && mode->height > 0) {
    if (videoStatus == 0) {
      state->maxX = mode->width - 1;
      state->maxY = mode->height - 1;
    }
    mouseEvent_t size{};
    size.x = mode->width;
    size.y = mode->height;
    if (indevUsbInput && INDEV_REQUEST(indevUsbFd, USBEMU_SET_VMODE, &size) < 0) result = -1;
    if (INDEV_REQUEST(indevPs2Fd[0], PS2EMU_SET_VMODE, &size) < 0) result = -1;
  }
  localconSend(localconVideoMode(*mode, videoStatus));
  return result;
}

int indevGetMousePos(indevState_t*, int* buttons, int* x, int* y) {
  mouseEvent_t pos{};
  if (INDEV_REQUEST(indevPs2Fd[0], PS2EMU_GET_MOUSE_POS, &pos) < 0) return -1;
  *x = pos.x;
  *y = pos.y;
  if (buttons) *buttons = pos.buttons;
  return 0;
}

int indevSelectADCSource(indevState_t*, int) { return 0; }
