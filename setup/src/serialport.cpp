// Terminal names of the serial lines (see serialport.h).
#include "serialport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hw/machine.h"

namespace {
// When a link was last made (its own time, not its target's).
timespec linkMade(const std::string& link) {
  struct stat st{};
  if (lstat(link.c_str(), &st) != 0) return {};
  return st.st_mtim;
}
bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}
}  // namespace

std::string serialTerminalName(int fd) {
  const char* name = ttyname(fd);
  if (!name) return "";
  // The line whose file is this terminal. Under the simulator the lines are
  // links, and a link left from a terminal that has gone may point to a
  // terminal name the system has given out again: of the links to this
  // terminal, the one made last is the one made for it.
  char wanted[PATH_MAX];
  if (realpath(name, wanted)) {
    int found = -1;
    timespec foundMade{};
    for (int n = 0; n < 8; ++n) {
      char resolved[PATH_MAX];
      const std::string line = machineSerialLine(n);
      if (!realpath(line.c_str(), resolved) || std::strcmp(resolved, wanted) != 0) continue;
      const timespec made = linkMade(line);
      if (found < 0 || earlier(foundMade, made)) found = n, foundMade = made;
    }
    if (found >= 0) return "/dev/tts/" + std::to_string(found);
  }
  return name;
}

int serialPortNumber(const char* ttyName) {
  const char* at = std::strstr(ttyName, "/dev/tts/");
  return at ? std::atoi(at + 9) : 0;
}
