// Starting the outside `ipmi` program for a unit in IPMI mode. The unit's
// IPMI password never goes on the command line (any local user could read
// it there): the child reads it as one line on its standard input, which is
// a pipe holding the password and a newline ("-p -" says so). An empty
// password is an empty line.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/channels.h"
#include "common/fileio.h"
#include "common/log.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "sermux/hub.h"

int unitStartIpmi(unitInfo_t* unit) {
  if (!unit->nvValid || unit->nvram.mode != UNIT_MODE_IPMI) return -1;
  char serial[17], socketName[64];
  std::snprintf(serial, sizeof serial, "%08x%08x", unit->serialHigh, unit->serialLow);
  std::snprintf(socketName, sizeof socketName, TIPMI_SOCKET_FORMAT, unit->serialHigh, unit->serialLow);
  const std::string socketPath = unitPath(socketName);
  // A full 16-byte password has no terminator in the record.
  std::string line(unit->nvram.ipmiPassword, strnlen(unit->nvram.ipmiPassword, UNIT_IPMI_PASSWORD_SIZE));
  line += '\n';

  int status = -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == 0) {
    // A pipe holds far more than one line: the write never waits for the child.
    const bool written = writeAll(fds[1], line.data(), line.size());
    close(fds[1]);
    if (written) {
      const char* const argv[] = {"ipmi", "-R", serial, "-1", socketPath.c_str(), "-p", "-", nullptr};
      status = systemXArgv(argv, -1, fds[0]);
    }
    close(fds[0]);
  }
  std::memset(line.data(), 0, line.size());
  if (status != 0) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "Unable to start an IPMI process.");
    return -1;
  }
  return 0;
}
