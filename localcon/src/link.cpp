// The OSD chip link over I2C, the overlay switch, the set-up button, opening
// and closing the OSD, and the OSD's adaptation to the host's video mode.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/clock.h"
#include "common/log.h"
#include "common/mux.h"
#include "common/procsvc.h"
#include "common/sessions.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "hw/osd.h"
#include "localcon.h"
#include "screenstatus/screenstatus.h"
#include "vexa/ioctl.h"

// Owns lcOsd, through which the set-up button, the menus and the lock-out learn whether the OSD is
// open. localconSetup must come first: it opens the devices, installs the chip callbacks and
// registers the timers. A button signal is merely counted, and a 200 ms tick turns it into opening
// the OSD or a menu step. Opening, closing and video changes each bring overlay, input forwarding
// and lock-out display back into agreement.
localconOsd lcOsd;

namespace {
constexpr int OSD_CHIP_ADDRESS = 0x3D;
constexpr int OVERLAY_ALONE = 1, OVERLAY_OVER_PICTURE = 2;

// Installed again first, for systems that reset a handler on delivery. Drawing and chip traffic
// are left to setupButtonTick; several presses between two ticks count as one.
void setupButtonSignal(int) {
  signal(SIGURG, setupButtonSignal);
  lcOsd.loginTimeMs = clockNowMs();
  lcOsd.openRequests = static_cast<uint8_t>(lcOsd.openRequests + 1);
}

void setOverlay(int mode) { ioctl(lcOsd.vexaFd, VEXA_SET_OVERLAY, &mode); }
}  // namespace

void myCommSend(const uint8_t* packet, int length) {
  // Byte 0 is the channel; the slave binding supplies the chip's address.
  const ssize_t n = write(lcOsd.i2cFd, packet + 1, static_cast<size_t>(length - 1));
  if (n == length - 1) return;
  // The chip may leave its wake-up probe unacknowledged.
  if (n < 0 && errno == EREMOTEIO && length >= 3 && packet[1] == 0xB0 && packet[2] == 'D') return;
  perror("mtvCommSend");
  hexDump(packet + 1, static_cast<size_t>(length - 1), 0);
}

// Both arguments are ignored: the mode depends only on whether the full lock-out notice is due.
void myOSDEnable(int, int) { setOverlay(lockoutNotice() ? OVERLAY_ALONE : OVERLAY_OVER_PICTURE); }

void localconSetup() {
  lcOsd.i2cFd = open(unitPath("/dev/i2c/0").c_str(), O_RDWR | O_CLOEXEC);
  if (lcOsd.i2cFd < 0) _pdie("localconSetup", "open /dev/i2c/0");
  if (ioctl(lcOsd.i2cFd, I2C_SLAVE, OSD_CHIP_ADDRESS) < 0) _pdie("localconSetup", "I2C Slave");
  lcOsd.vexaFd = open(unitPath("/dev/vexa/1").c_str(), O_RDWR | O_CLOEXEC);
  if (lcOsd.vexaFd < 0) _pdie("localconSetup", "open /dev/vexa/1");
  // The callbacks are in place before mtvSetup, so anything it sends already goes through this
  // link.
  mtvCommSend = myCommSend;
  mtvOSDEnable = myOSDEnable;
  lcOsd.setupKey = cfgGetN("setupKey") != 0;
  mtvSetup(1);
  // Until this is set, lockoutSet returns without recording anything.
  lcOsd.linkUp = true;
  // Installed before the watch is switched on, because SIGURG is ignored by default and an early
  // press would be lost.
  signal(SIGURG, setupButtonSignal);
  int watch = 1;
  if (ioctl(lcOsd.vexaFd, VEXA_SETUP_WATCH, &watch) < 0) _pdie("localconSetup", "setup watch");
  muxTimer(200, 0, setupButtonTick, nullptr);
  muxTimer(30000, 0, bootOsdAutoClose, nullptr);
  muxTimer(2000, 0, osdTick, nullptr);
}

void osdOpen() {
  mtvOpen(0);
  // Set before videoModeChange, which without a picture switches the overlay on only for an open
  // OSD.
  lcOsd.open = true;
  videoModeChange(nullptr, 0);
  updateForwarding();
  osdAutoRepeatReset();
}

void osdClose() {
  // Cleared first because the lock-out redraw below draws its notice or icon only when the OSD
  // counts as closed. That redraw also has to follow mtvClose, since it opens the display again.
  lcOsd.open = false;
  lcOsd.loginTimeMs = 0;
  mtvClose(0, 0);
  updateForwarding();
  if (lockoutIsActive()) lockoutRedraw();
  osdAutoRepeatReset();
}

void setupButtonTick(void*) {
  if (lcOsd.openRequests) {
    // Zeroed before the work, so a press arriving while the menus are drawn is kept for the next
    // tick.
    lcOsd.openRequests = 0;
    lcOsd.bootUntouched = false;
    if (!lcOsd.open) {
      osdOpen();
      osdShowMenus();
    } else {
      osdMenuButton();
    }
  }
  // The button is read only while the OSD is open; otherwise it counts as released, so no stale
  // hold is left for a4cTick.
  if (!lcOsd.open) lcOsd.buttonHeld = 0;
  else ioctl(lcOsd.vexaFd, VEXA_GET_BUTTON, &lcOsd.buttonHeld);
  osdAutoRepeatTick();
}

// Tried every 30 s until the untouched boot screen has been closed once after a counted login;
// then the timer goes.
void bootOsdAutoClose(void*) {
  if (!lcOsd.open || !lcOsd.bootUntouched || usesGetGoodLoginCount() == 0) return;
  osdClose();
  muxTimerDel(0, bootOsdAutoClose, nullptr);
}

void videoModeChange(const vmode_t* given, int32_t status) {
  vmode_t mode{};
  if (given) {
    mode = *given;
  } else {
    screenStatusFields_t published;
    if (screenStatusReadFile(&published) == SCREEN_STATUS_READ) {
      mode = published.vmode;
      status = published.status;
    } else {
      status = VIDEO_NO_SIGNAL;  // missing or short: no picture
    }
  }
  int width = mode.width, height = mode.height, refresh = mode.refresh;
  if (status == 0) {
    setOverlay(lockoutNotice() ? OVERLAY_ALONE : OVERLAY_OVER_PICTURE);
  } else {
    // Without a picture the OSD is laid out for 1024 x 768 at 75. The light pen is not told of
    // this substitute size and keeps the last real one.
    width = 1024;
    height = 768;
    refresh = 75;
    if (lcOsd.open) setOverlay(OVERLAY_ALONE);  // the OSD is shown on its own
  }
  mtvNewVMode(0, width, height, refresh);
  lockoutSetVideo(width, height);
  if (status == 0) lightpenSetVideo(mode);
}
