// Terminal names of the serial lines (see serialport.h).
#include "serialport.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/unitroot.h"

inline constexpr const char* SIM_TTY_LINKS = "/dev-tts/";

std::string serialTerminalName(int fd) {
  const char* name = ttyname(fd);
  if (!name) return "";
  if constexpr (!UNIT_ON_BOARD) {
    char wanted[PATH_MAX];
    if (realpath(name, wanted)) {
      for (int n = 0; n < 8; ++n) {
        char resolved[PATH_MAX];
        const std::string link = unitPath(SIM_TTY_LINKS + std::to_string(n));
        if (realpath(link.c_str(), resolved) && std::strcmp(resolved, wanted) == 0)
          return "/dev/tts/" + std::to_string(n);
      }
    }
  }
  return name;
}

int serialPortNumber(const char* ttyName) {
  const char* at = std::strstr(ttyName, "/dev/tts/");
  return at ? std::atoi(at + 9) : 0;
}
