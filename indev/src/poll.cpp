// The host's LED and link state: from the USB emulation while the host uses
// the USB keyboard and mouse, else from the PS/2 emulation.
#include "indev/indev.h"
#include "indev_internal.h"
#include "keymap/leds.h"
#include "ps2emu/ps2emu.h"
#include "usbemu/usbemu.h"

namespace {
// The host has configured the device and uses both keyboard and mouse.
constexpr uint8_t USB_IN_USE = USBEMU_STATUS_KBD_READY | USBEMU_STATUS_MOUSE_READY | USBEMU_STATUS_CONFIGURED;
// PS/2 status bits that count as the emulation being in use: the host enabled
// the mouse or sent the keyboard a command, or the local console is locked
// out (the remote user is then the host's only input).
constexpr uint8_t PS2_IN_USE = PS2_STATUS_MOUSE_REPORTING | PS2_STATUS_KBD_ACTIVE | PS2_STATUS_LOCKOUT;
}  // namespace

int indevPoll(indevState_t* state) {
  state->notReady = 0;
  if (indevUsbInput) {
    uint8_t leds = 0, status = 0;
    if (INDEV_REQUEST(indevUsbFd, USBEMU_GET_LEDS, &leds) < 0 ||
        INDEV_REQUEST(indevUsbFd, USBEMU_GET_STATUS, &status) < 0) {
      state->notReady = 1;
      return -1;
    }
    state->notReady = (status & USB_IN_USE) != USB_IN_USE;
    if (!state->notReady) {
      state->usbMouseAbsolute = (status & USBEMU_STATUS_MOUSE_ABSOLUTE) != 0;
      state->leds = leds;
      state->usbActive = 1;
      state->hostAlive = 1;
      return 0;
    }
  }

  state->usbActive = 0;
  ps2Status_t status{};
  if (INDEV_REQUEST(indevPs2Fd[0], PS2EMU_GET_STATUS, &status) < 0) {
    state->notReady = 1;
    return -1;
  }
  state->usbMouseAbsolute = 0;
  state->notReady = (status.flags & PS2_IN_USE) == 0;
  state->scanSet = status.scanSet;
  state->leds = static_cast<uint8_t>(ps2Led2HID(status.leds));
  state->hostAlive = (status.flags & PS2_STATUS_HOST_PRESENT) != 0;
  if (!state->hostAlive) state->notReady = 1;
  return 0;
}
