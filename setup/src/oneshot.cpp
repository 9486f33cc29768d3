// The one-shot modes the start-up scripts run: boot apply, save and
// regenerate, EEPROM wipe, DHCP lease take-over and link speeds.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "common/tf.h"
#include "common/unitroot.h"
#include "hw/boardio.h"
#include "hw/config.h"
#include "hw/machine.h"
#include "hw/netcfg.h"
#include "hw/sysfiles.h"
#include "setup.h"
#include "usbemu/usbemu.h"

// Each mode runs start to finish and returns a status, where 0 lets the command line go on to its
// next option. All but the EEPROM wipe load the configuration first, since their later steps work
// from it.
int bootApply() {
  rtcSetup();
  tm clock{};
  const time_t now = rtcGetTime(&clock);
  // An invalid clock or a failed read (-1) leaves the system time as it is.
  if (rtcIsValid() && now != -1) machineSetClock(now);

  readConfig();
  updateCfgFiles(0);

  int fd = open(unitPath("/dev/usbemu").c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    int personality = static_cast<int>(cfgGetN("diskType"));
    if (ioctl(fd, USBEMU_SET_PERSONALITY, &personality) != 0) perror("USBEMU_SET_PERSONALITY");
    close(fd);
  }
  return 0;
}

int writeConfigFiles() {
  readConfig();
  // A failed save stops here, so the generated files don't get ahead of the stored configuration.
  if (updateCfgSave() != 0) return 99;
  updateCfgFiles(0);
  return 0;
}

// One zero byte is enough: the configuration is NUL-terminated text, so it then reads as empty.
int wipeEeprom() {
  const uint8_t zero = 0;
  if (eepromWrite(&zero, 1) != 0) {
    std::printf("EEPROM wipe failed.\n");
    return 1;
  }
  std::printf("EEPROM wiped.\n");
  return 0;
}

int copyDhcpLease() {
  readConfig();
  if (cfgGetN("dhcpEnable") != 0) {
    // Without a new lease neither the saved configuration nor the files are touched, and the mode
    // still returns 0.
    if (dhcpUpdate(1) == 0) {
      updateCfgSave();
      updateCfgFiles(0);
    }
  }
  return 0;
}

int applyLinkSpeeds() {
  readConfig();
  updateSetLinkSpeeds();
  return 0;
}
