// The board letter the boot loader passes on the kernel command line as TYPE=.
#include <cstdlib>
#include <cstring>

#include "common/unitroot.h"
#include "common/util.h"
#include "hw/boardio.h"

char boardLetterFromCmdline(const char* cmdline) {
  const char* type = cmdline ? std::strstr(cmdline, "TYPE=") : nullptr;
  return type ? type[5] : 0;
}

char boardLetter() {
  // Under the simulator the unit root holds its own proc/cmdline text; the
  // development machine's kernel command line is never the unit's.
  char* line = readFirstLine(unitPath("/proc/cmdline").c_str());
  char letter = boardLetterFromCmdline(line);
  std::free(line);
  return letter;
}
