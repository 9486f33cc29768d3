// The serial-unit table file: claiming it for the daemon, mapping it for
// clients, and finding units in it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/procsvc.h"
#include "common/unitroot.h"
#include "hw/unittable.h"
#include "unittable/unittable_internal.h"

// Maps the table file into the process and looks units up in it. The daemon enters through
// unitSetup(0), which takes the table over and clears it; clients enter through unitClientSetup,
// which keeps the mapping only if the recorded daemon is alive. Both set sharedData and unitInfo
// through mapTable, and the lookups return pointers straight into that mapping. unitFind needs a
// setup call first, while unitFindInteractive maps the table itself when necessary.
unitTable_t* sharedData = nullptr;
unitInfo_t* unitInfo = nullptr;
int unitCount = 0;

namespace {
constexpr const char* DAEMON_NAME = "sermux";

bool serverRunning(uint32_t pid) {
  // Pid 0 would make kill() address the caller's own process group and succeed, and very large
  // values would turn negative as pid_t.
  if (pid == 0 || pid > 0x3fffffff) return false;
  // Signal 0 only tests for existence; EPERM still means the process exists, under another user.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Opens (the server creates) the file with its size and mode, and maps it.
// -1 when the file cannot be opened.
int mapTable(bool create) {
  const std::string path = unitPath(UNIT_TABLE_PATH);
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), UNIT_TABLE_MODE);
  if (fd < 0) return -1;
  (void)fchmod(fd, UNIT_TABLE_MODE);
  // Gives the file its full size, zero-filled where it was shorter, because touching mapped pages
  // past the end of a file raises SIGBUS.
  if (ftruncate(fd, sizeof(unitTable_t)) != 0) {
    close(fd);
    return -1;
  }
  void* map = mmap(nullptr, sizeof(unitTable_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (map == MAP_FAILED) _pdie("unitSetup", "mmap sharedData buf");
  // The old mapping goes only once the new one exists; unit pointers taken from it are invalid
  // from here on.
  if (sharedData) munmap(sharedData, sizeof(unitTable_t));
  sharedData = static_cast<unitTable_t*>(map);
  unitInfo = sharedData->units;
  return 0;
}

void unmapTable() {
  if (sharedData) munmap(sharedData, sizeof(unitTable_t));
  sharedData = nullptr;
  unitInfo = nullptr;
}
}  // namespace

int unitClientSetup(bool* noServer) {
  *noServer = false;
  if (mapTable(false) != 0) return -1;
  if (!serverRunning(sharedData->serverPid)) {
    std::fputs("No sermux server running.\n", stderr);
    *noServer = true;
    // Leaves sharedData null, so a later unitFindInteractive tries the setup again.
    unmapTable();
    return -1;
  }
  unitCount = 0;
  for (const unitInfo_t& u : sharedData->units)
    if (u.inUse && !(u.state & UNIT_STATE_ABSENT)) unitCount++;
  return 0;
}

int unitSetup(int client) {
  if (client) {
    bool noServer;
    return unitClientSetup(&noServer);
  }
  if (mapTable(true) != 0) return -1;
  // Only a live daemon is stopped: the pid in a file others can reach must
  // never make us signal an unrelated process.
  const uint32_t old = sharedData->serverPid;
  // The old pid must be read and signalled before the memset below wipes it.
  if (old != static_cast<uint32_t>(getpid()) && old <= 0x3fffffff && processRunsProgram(static_cast<int>(old), DAEMON_NAME))
    kill(static_cast<pid_t>(old), SIGTERM);
  std::memset(sharedData, 0, sizeof(unitTable_t));
  // Written after the clearing: until then clients read pid 0 and report that no server is
  // running.
  sharedData->serverPid = static_cast<uint32_t>(getpid());
  unitCount = 0;
  return 0;
}

unitInfo_t* unitFind(const uint32_t serial[2]) {
  if (!sharedData) return nullptr;
  // Absent units match here too, unlike in the interactive search by serial.
  for (unitInfo_t& u : sharedData->units)
    if (u.inUse && u.serialHigh == serial[0] && u.serialLow == serial[1]) return &u;
  return nullptr;
}

unitInfo_t* unitFindInteractive(const char* id) {
  if (!sharedData) {
    bool noServer = false;
    if (unitClientSetup(&noServer) != 0) {
      // With noServer set, unitClientSetup has already printed this message.
      if (!noServer) std::fputs("No sermux server running.\n", stderr);
      return nullptr;
    }
  }
  const size_t length = std::strlen(id);
  if (length == 16 && std::isxdigit(static_cast<unsigned char>(id[0]))) {
    uint32_t serial[2];
    for (size_t i = 0; i < 16; i++)
      if (!std::isxdigit(static_cast<unsigned char>(id[i]))) {
        std::fputs("Badly formated serial num. Need 16 hex digits.\n", stderr);
        return nullptr;
      }
    // Eight digits go to each half: "0000001200000034" gives 0x12 and 0x34.
    std::sscanf(id, "%8x%8x", &serial[0], &serial[1]);
    for (unitInfo_t& u : sharedData->units)
      if (u.inUse && !(u.state & UNIT_STATE_ABSENT) && u.serialHigh == serial[0] && u.serialLow == serial[1]) return &u;
    std::fprintf(stderr, "Unable to find unit with serial %08x%08x.\n", serial[0], serial[1]);
    return nullptr;
  }
  // Stays -1 when the id does not start with a digit, which selects the comparison by name below.
  int channel = -1;
  if (std::isdigit(static_cast<unsigned char>(id[0]))) {
    channel = std::atoi(id);
    if (channel < 1 || channel > 99) {
      std::fputs("Channel # out of range.\n", stderr);
      return nullptr;
    }
  }
  for (unitInfo_t& u : sharedData->units) {
    // Channel and name both come from the nvram copy, so a unit without a valid one cannot match.
    if (!u.inUse || !u.nvValid) continue;
    if (channel >= 0 ? u.nvram.channel == channel : unitNameView(u) == id) return &u;
  }
  std::fprintf(stderr, "Bad unit identifier: %s\n", id);
  return nullptr;
}
