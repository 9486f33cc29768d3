// Flash partitions: lookup by type code in /proc/mtd (device path and offset
// within the flash), flushing a partition's block device, the flash base.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/unitroot.h"
#include "hw/boardio.h"

namespace {
// Translates a type code into a partition name and finds that name in /proc/mtd, giving a device
// path and the partition's distance from the start of the flash. The index into this table is bits
// 8 to 11 of the code, so the order of the entries matters. Flushing and the flash base address
// stand apart from that lookup.
constexpr const char* partitionNames[] = {
    nullptr, "kern", "boot", "fpga", "cramfs", "fpga1", "fpga2", "unique", "muxfp", "dualfp",
};
constexpr const char* WHOLE_FLASH = "Physically mapped flash";

// "mtdN: SIZE ERASESIZE \"name\"": the number N, or -1.
int lineNumber(const std::string& line) {
  if (line.compare(0, 3, "mtd") != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') return -1;
  return static_cast<int>(std::strtol(line.c_str() + 3, nullptr, 10));
}
}  // namespace

const char* mtdPartitionName(unsigned code) {
  // Code 0x300 gives index 3, fpga. Index 0 and indexes past the table give null.
  unsigned index = (code >> 8) & 0xf;
  return index < std::size(partitionNames) ? partitionNames[index] : nullptr;
}

const char* mtdLookupPartition(unsigned code, uint32_t* offset) {
  // Shared by all calls: the returned path lasts until the next successful lookup.
  static char device[32];
  const char* name = mtdPartitionName(code);
  if (!name) return nullptr;
  // With the quotes included, fpga does not match the line of fpga1.
  const std::string quoted = std::string("\"") + name + "\"";

  std::ifstream mtd(unitPath("/proc/mtd"));
  std::string line;
  uint32_t before = 0;
  while (std::getline(mtd, line)) {
    if (line.find(quoted) != std::string::npos) {
      int number = lineNumber(line);
      if (number < 0) return nullptr;
      std::snprintf(device, sizeof device, "/dev/mtd/%d", number);
      if (offset) *offset = before;
      return device;
    }
    // Sums the sizes of the partitions listed earlier: 0x20000 and 0x40000 put the next one at
    // 0x60000. The entry for the whole flash is left out, as it overlaps the others.
    if (lineNumber(line) >= 0 && line.find(WHOLE_FLASH) == std::string::npos && line.size() > 5)
      before += static_cast<uint32_t>(std::strtoul(line.c_str() + 5, nullptr, 16));
  }
  return nullptr;
}

int mtdFlush(int partition) {
  std::string path = unitPath("/dev/mtdblock/" + std::to_string(partition));
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ::ioctl(fd, BLKFLSBUF, 0);
  ::close(fd);
  return rc < 0 ? -1 : 0;
}

uint32_t flashBaseForBoard(char board) {
  switch (board) {
    case 'R': return 0x80000000u;
    case 'T': return 0xff000000u;
    default: return 0x10000000u;
  }
}

uint32_t memmapFlashBase() { return flashBaseForBoard(boardLetter()); }
