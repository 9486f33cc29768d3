// The machine seam under the board simulator: the machine is the
// developer's own, so whatever would change it is recorded, one line each in
// the unit root's MACHINE_RECORD, and the unit's programs and serial lines
// are found where the simulator puts them.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/fileio.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "hw/machine.h"

namespace {
// One line appended with a single write, so that the lines of programs
// recording at once never interleave.
int record(std::string line) {
  line += '\n';
  const std::string path = unitPath(MACHINE_RECORD);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    return -1;
  }
  const bool written = writeAll(fd, line);
  return close(fd) == 0 && written ? 0 : -1;
}

// The unit root's stand-in for the program named first in `command`, if it
// provides one, with the rest of the command after it.
std::string standIn(std::string_view command) {
  const std::string_view program = command.substr(0, command.find(' '));
  if (program.empty() || access(unitPath("/bin/" + std::string(program)).c_str(), X_OK) != 0) return "";
  return unitPath("/bin/" + std::string(command));
}
}  // namespace

void machineReboot(std::string_view by, int) { record("reboot " + std::string(by)); }

int machineSetClock(time_t when) { return record("clock " + std::to_string(static_cast<long long>(when))); }

void machineAction(std::string_view command) { record(std::string(command)); }

std::string machineCommand(std::string_view command) {
  if (command.starts_with('/')) return unitPath(command);
  const std::string local = standIn(command);
  return local.empty() ? std::string(command) : local;
}

std::string machineProgram(std::string_view command) {
  const std::string local = standIn(command);
  if (!local.empty()) return local;
  // The simulated unit's programs are built side by side.
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return std::string(command);
  std::string path(exe, static_cast<size_t>(n));
  path.erase(path.rfind('/') + 1);
  return path + std::string(command);
}

std::string machineSerialLine(int n) { return unitPath("/dev-tts/" + std::to_string(n)); }

int machineSerialReplySilenceMs() { return 1000; }

int machineSetupWritable(bool) { return 0; }
