// The machine seam on the unit's own board: every call acts on the board.
#include <sys/reboot.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "common/unitroot.h"
#include "common/util.h"
#include "hw/boardio.h"
#include "hw/machine.h"

void machineReboot(std::string_view, int delaySeconds) {
  sync();
  if (delaySeconds > 0) sleep(static_cast<unsigned>(delaySeconds));
  // The init system's restart stops the programs in order; the kernel's own
  // restart only when that could not run.
  if (systemX("reboot") != 0) reboot(RB_AUTOBOOT);
}

int machineSetClock(time_t when) {
  const timespec ts{when, 0};
  if (clock_settime(CLOCK_REALTIME, &ts) == 0) return 0;
  perror("clock_settime");
  return -1;
}

void machineAction(std::string_view command) { systemX(std::string(command).c_str()); }

std::string machineCommand(std::string_view command) {
  if (command.starts_with('/')) return unitPath(command);
  return std::string(command);
}

std::string machineProgram(std::string_view command) { return std::string(command); }

std::string machineSerialLine(int n) { return "/dev/tts/" + std::to_string(n); }

int machineSerialReplySilenceMs() { return 100; }

int machineSetupWritable(bool writable) { return writable ? setupMountRW() : setupMountRO(); }
