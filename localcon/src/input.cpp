// Local input routing: keys and pointer moves from the local PS/2 keyboard
// and mouse and from USB devices on the unit's own port go to the OSD first,
// otherwise to the host through the emulated USB devices or the PS/2 ports;
// host LED changes are mirrored onto the local keyboards.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/log.h"
#include "common/mux.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "keymap/hostusb.h"
#include "keymap/kseq.h"
#include "keymap/leds.h"
#include "localcon.h"
#include "ps2emu/ps2emu.h"
#include "usbemu/usbemu.h"

localconInput lcInput;

namespace {
kseq_t localKeys{};  // decoder state of the local PS/2 keyboard

int openDevice(const char* path, int flags) { return open(unitPath(path).c_str(), flags | O_CLOEXEC); }

void sendUsbKey(uint32_t keysym, int down) {
  keyEvent_t ev{};
  ev.keysym = keysym;
  ev.down = static_cast<uint8_t>(down ? 1 : 0);
  ioctl(lcInput.usbFd, USBEMU_KBD_SEND, &ev);
}

// The host's LEDs as usbemu reports them, onto the local keyboards.
void mirrorHostLeds(uint8_t hidLeds) {
  if (hidLeds == lcInput.usbLeds) return;
  hostusbUpdateLeds(hidLeds);
  uint8_t ps2 = static_cast<uint8_t>(hidLed2PS2(hidLeds));
  ioctl(lcInput.kbdFd, PS2EMU_SET_LEDS, &ps2);
  lcInput.usbLeds = hidLeds;
  sendStatusMsg();
}
}  // namespace

void updateForwarding() {
  const bool blocking = lockoutBlocksInput();
  uint32_t forwarding = !lcInput.usbMode && !lcOsd.open && !blocking ? 1 : 0;
  lcInput.inputBlocked = lcOsd.open || blocking;
  ioctl(lcInput.kbdFd, PS2EMU_SET_FORWARDING, &forwarding);
}

void puSetup() {
  if (cfgGetN("ukmDisable")) lcInput.usbOff = true;
  lcInput.touch = cfgGet("touchCal")[0] != '\0';
  if (lcInput.touch) logIt(LOG_PRIO_LOCAL0_NOTICE, "localcon: touch enabled here too.");
  lcInput.usbFd = openDevice(USBEMU_DEVICE, O_RDWR);
  if (lcInput.usbFd < 0) {
    if (errno != ENOENT) _pdie("puSetup", "usb driver");
    lcInput.usbOff = true;
  }
  lcInput.usbMode = !lcInput.usbOff;
  lcInput.kbdFd = openDevice("/dev/ps2/0", O_RDWR | O_NONBLOCK);
  lcInput.mouseFd = openDevice("/dev/ps2/1", O_RDWR | O_NONBLOCK);
  if (lcInput.kbdFd < 0 || lcInput.mouseFd < 0) _pdie("puSetup", "localcon: /dev/ps2/0 or /dev/ps2/1");
  muxRegisterFd(lcInput.kbdFd, processKeys, nullptr);
  muxRegisterFd(lcInput.mouseFd, processMouse, nullptr);
  updateForwarding();
  muxTimer(3000, 0, usbStatusTick, nullptr);
  if (lcInput.usbMode) {
    processUsbLeds(lcInput.usbFd, nullptr);
    muxRegisterFd(lcInput.usbFd, processUsbLeds, nullptr);
  }
}

void processKeys(int fd, void*) {
  ps2Status_t status{};
  ioctl(fd, PS2EMU_GET_STATUS, &status);
  uint8_t leds = 0;
  uint8_t bytes[64];
  if (status.scanSet != 2) {
    if (!lcInput.warnedScanSet) {
      logIt(LOG_PRIO_LOCAL0_ERR, "Attached PS/2 keyboard is not in scanset 2. Unsupported config, sorry.");
      lcInput.warnedScanSet = true;
    }
    ioctl(fd, PS2EMU_GET_LEDS, &leds);
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
    return;
  }
  if (ioctl(fd, PS2EMU_GET_LEDS, &leds) == 0 && leds != lcInput.ps2Leds) {
    hostusbUpdateLeds(static_cast<uint8_t>(ps2Led2HID(leds)));
    lcInput.ps2Leds = leds;
  }
  for (;;) {
    const ssize_t n = read(fd, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0) _pdie("processKeys", "PS/2 K read");
    if (n == 0) return;
    for (ssize_t i = 0; i < n; i++) {
      if (kseqRxPresses(2, bytes[i], &localKeys) != 1) continue;
      const int down = (localKeys.flags & KSEQ_RELEASE) ? 0 : 1;
      if (osdKey(localKeys.keysym, down, 0)) continue;
      // In PS/2 mode the driver has passed the bytes to the host already.
      if (!lcInput.inputBlocked && lcInput.usbMode) sendUsbKey(localKeys.keysym, down);
    }
  }
}

void processMouse(int fd, void*) {
  mouseEvent_t ev{};
  while (read(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev)) {
    if (lcInput.touch) {
      sendPointerMsg(ev.x, ev.y, ev.wheel, ev.buttons);
      return;
    }
    if (!lcInput.usbMode) continue;  // the driver forwards
    if (lcInput.inputBlocked) return;
    ev.y = -ev.y;  // the driver reports upward positive, USB downward
    ioctl(lcInput.usbFd, USBEMU_MOVE_REL, &ev);
  }
}

void usbStatusTick(void*) {
  bool mode = false;
  if (!lcInput.usbOff) {
    uint8_t status = 0;
    ioctl(lcInput.usbFd, USBEMU_GET_STATUS, &status);
    mode = (status & 0xC0) != 0;  // keyboard or mouse ready
  }
  if (mode == lcInput.usbMode) return;
  lcInput.usbMode = mode;
  updateForwarding();
  sendStatusMsg();
}

void processUsbLeds(int fd, void*) {
  uint8_t leds = 0;
  if (ioctl(fd, USBEMU_GET_LEDS_CHANGED, &leds) != 0) return;
  mirrorHostLeds(leds);
}

void husbSetup() {
  hostusbKeyboardEvent = husbKeyboard;
  hostusbRelMouseEvent = husbRelMouse;
  hostusbAbsMouseEvent = husbAbsMouse;
  lcInput.hostKbdFd = openDevice("/dev/ps2/2", O_WRONLY | O_NONBLOCK);
  if (lcInput.hostKbdFd < 0) _pdie("husbSetup", "localcon: /dev/ps2/2");
  hostusbSetup();
}

void husbKeyboard(int, int down, const ks2knEntry_t* row) {
  if (!row) return;
  if (osdKey(row->keysym, down, 0) || lcInput.inputBlocked) return;
  if (lcInput.usbMode) {
    sendUsbKey(row->keysym, down);
    return;
  }
  kseq_t seq{};
  seq.flags = down ? 0 : KSEQ_RELEASE;
  seq.keysym = row->keysym;
  seq.keynum = static_cast<uint8_t>(row->keynum);
  if (kseqSymToPS2(2, &seq, 0) == 0 && seq.length > 0) {
    if (write(lcInput.hostKbdFd, seq.bytes, seq.length) < 0) {
      // A full host port drops the key, as the hardware would.
    }
  }
}

void husbRelMouse(int dx, int dy, int wheel, uint8_t buttons) {
  if (lcInput.touch) {
    sendPointerMsg(dx, dy, wheel, buttons);
    return;
  }
  if (lcInput.inputBlocked) return;
  mouseEvent_t ev{};
  ev.x = dx;
  ev.y = dy;
  ev.wheel = wheel;
  ev.buttons = buttons;
  if (lcInput.usbMode) ioctl(lcInput.usbFd, USBEMU_MOVE_REL, &ev);
  else ioctl(lcInput.mouseFd, PS2EMU_MOVE_REL, &ev);
}

void husbAbsMouse(int, int, int, uint8_t) {}  // absolute USB pointers are not used locally
