// The commands that change the machine itself or restart other programs.
// On the board they run; under the board simulator the machine is the
// developer's own, so a command that would change it is recorded as one line
// under the unit root, while the unit's own programs still run.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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

void unitProgram(const char* command) {
  if constexpr (UNIT_ON_BOARD) {
    systemX(command);
  } else {
    // A program the unit root provides in /bin is taken from there (a
    // stand-in); otherwise the simulated unit's programs are built side by
    // side, and the one asked for is next to this program.
    const std::string text = command;
    const std::string local = unitPath("/bin/" + text.substr(0, text.find(' ')));
    if (access(local.c_str(), X_OK) == 0) {
      systemX(unitPath("/bin/" + text).c_str());
      return;
    }
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
      perror("/proc/self/exe");
      return;
    }
    std::string path(exe, static_cast<size_t>(n));
    path.erase(path.rfind('/') + 1);
    systemX((path + text).c_str());
  }
}
