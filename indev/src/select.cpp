// Start-up of the input path: the PS/2 and USB nodes, the unit's identity and
// options pushed into the USB emulation, and which of the two serves the host.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "hw/oem.h"
#include "indev/indev.h"
#include "indev/lcpipe.h"
#include "indev/touch.h"
#include "indev_internal.h"
#include "keymap/keytables.h"
#include "ps2emu/ps2emu.h"
#include "usbemu/usbemu.h"

static_assert(sizeof(oemInfo_t) == sizeof(usbemuOem_t) && offsetof(oemInfo_t, serial) == offsetof(usbemuOem_t, serial) &&
                  offsetof(oemInfo_t, usbVID) == offsetof(usbemuOem_t, usbVID) &&
                  offsetof(oemInfo_t, usbPID) == offsetof(usbemuOem_t, usbPID),
              "the USB brand request takes the identity record whole");

int indevPs2Fd[4] = {-1, -1, -1, -1};
int indevUsbFd = -1;
int indevUsbInput = 0;

namespace {
// A configuration number as the int the driver requests take.
int cfgInt(const char* key) { return static_cast<int>(cfgGetN(key)); }

void closeFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}
}  // namespace

void indevSetup(indevState_t* state, int instance) {
  my_assert(instance == 0);
  *state = indevState_t{};
  state->scanSet = 2;
}

void indevClose() {
  for (int& fd : indevPs2Fd) closeFd(&fd);
  closeFd(&indevUsbFd);
  indevUsbInput = 0;
  touchClose();
  simpipeClose(&localconPipe);
}

int indevSelect(indevState_t* state, int index) {
  my_assert(index == 0);
  indevClose();

  touchSetup(state);
  lightpenSetup(state);
  state->lightpen = lightpenEnabled;

  localconPipe.arg = state;
  if (localconSend(localconHello()) != 0) fprintf(stderr, "WARNING: localcon server isn't running?\n");

  for (int port = 0; port < PS2_PORTS; ++port) {
    char path[32];
    snprintf(path, sizeof path, PS2EMU_DEVICE_FMT, port);
    indevPs2Fd[port] = open(unitPath(path).c_str(), O_RDWR | O_CLOEXEC);
    if (indevPs2Fd[port] < 0) _pdie("indevSelect", "%s", path);
  }
  uint32_t externalKvm = cfgGetN("externalKvm");
  INDEV_REQUEST(indevPs2Fd[0], PS2EMU_SET_EXTERNAL_KVM, &externalKvm);

  int locale = cfgInt("kbdLocale");
  state->locale = locale;
  mapsSetup(locale);

  indevUsbFd = open(unitPath(USBEMU_DEVICE).c_str(), O_RDWR | O_CLOEXEC);
  indevUsbInput = indevUsbFd >= 0;
  if (indevUsbInput) {
    // Each of these only tunes the USB device; a refusal leaves its default.
    int absMDisable = cfgInt("absMDisable");
    int usbHSDisable = cfgInt("usbHSDisable");
    int usbMSDisable = cfgInt("usbMSDisable");
    indevTry(indevUsbFd, USBEMU_SET_OEM, oem);
    indevTry(indevUsbFd, USBEMU_SET_LOCALE, &locale);
    indevTry(indevUsbFd, USBEMU_SET_COMPAT_MOUSE, &absMDisable);
    indevTry(indevUsbFd, USBEMU_DISABLE_HISPEED, &usbHSDisable);
    indevTry(indevUsbFd, USBEMU_DISABLE_MASS_STORAGE, &usbMSDisable);

    if (cfgGetN("ukmDisable") != 0) {
      // Keyboard and mouse go to PS/2; the device stays plugged in for the
      // virtual disk unless mass storage is off as well.
      indevTry(indevUsbFd, usbMSDisable == 0 ? USBEMU_CONNECT : USBEMU_DISCONNECT, nullptr);
      indevUsbInput = 0;
    } else {
      indevTry(indevUsbFd, USBEMU_CONNECT, nullptr);
    }
  }
  indevPoll(state);
  return 0;
}
