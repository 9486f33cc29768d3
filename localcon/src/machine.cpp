// The commands that change the machine itself or restart other programs.
// On the board they run; under the board simulator the machine is the
// developer's own, so each is recorded as one line under the unit root.
#include <cstdio>

#include "common/unitroot.h"
#include "common/util.h"
#include "screens.h"

void unitAction(const char* command) {
  if constexpr (UNIT_ON_BOARD) {
    systemX(command);
  } else {
    FILE* f = std::fopen(unitPath(UNIT_ACTIONS_LOG).c_str(), "a");
    if (!f) {
      perror(UNIT_ACTIONS_LOG);
      return;
    }
    std::fprintf(f, "%s\n", command);
    std::fclose(f);
  }
}
