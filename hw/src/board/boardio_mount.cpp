// Remounting the unit's /setup flash partition (the one /proc/mtd names
// "user") read-write or read-only, without a shell.
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/unitroot.h"
#include "common/util.h"
#include "hw/boardio.h"

namespace {
// The number of the first /proc/mtd line that mentions "user", or -1.
int userPartition() {
  std::ifstream mtd(unitPath("/proc/mtd"));
  std::string line;
  while (std::getline(mtd, line))
    if (line.find("user") != std::string::npos && line.size() > 3 && line[3] >= '0' && line[3] <= '9')
      return static_cast<int>(std::strtol(line.c_str() + 3, nullptr, 10));
  return -1;
}

int remountSetup(bool readOnly) {
  const std::string setup = unitPath("/setup");
  const char* const umountArgv[] = {"umount", "-f", setup.c_str(), nullptr};
  systemXArgv(umountArgv, -1, -1);  // not mounted is fine

  int partition = userPartition();
  if (partition < 0) return -1;
  const std::string device = unitPath("/dev/mtdblock/" + std::to_string(partition));
  const char* const rwArgv[] = {"mount", device.c_str(), setup.c_str(), nullptr};
  const char* const roArgv[] = {"mount", "-o", "ro", device.c_str(), setup.c_str(), nullptr};
  return systemXArgv(readOnly ? roArgv : rwArgv, -1, -1) == 0 ? 0 : -1;
}
}  // namespace

int setupMountRW() { return remountSetup(false); }
int setupMountRO() { return remountSetup(true); }
