// The calls that change the machine itself. On the board they are made; under
// the board simulator the machine is the developer's own, so each is only
// recorded, as one line of the actions record under the unit root.
#include <sys/reboot.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "common/log.h"
#include "common/unitroot.h"
#include "setup.h"

namespace {
void record(const char* line) {
  FILE* f = std::fopen(unitPath(UNIT_ACTIONS_LOG).c_str(), "a");
  if (!f) {
    perror(UNIT_ACTIONS_LOG);
    return;
  }
  std::fprintf(f, "%s\n", line);
  std::fclose(f);
}
}  // namespace

void unitSetClock(time_t when) {
  if constexpr (UNIT_ON_BOARD) {
    timespec ts{when, 0};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) perror("stime");
  } else {
    char line[48];
    std::snprintf(line, sizeof line, "clock %lld", static_cast<long long>(when));
    record(line);
  }
}

void unitReboot() {
  if constexpr (UNIT_ON_BOARD) {
    sync();
    reboot(RB_AUTOBOOT);
  } else {
    record("reboot");
  }
}
