// The flash's partition table, in flash order. Partition numbers are single
// digits in /proc/mtd (mtd1..mtd9 after the whole flash as mtd0), so nine fit;
// this board carries no "dualfp" partition.
#include "flashmodel/flashmodel.h"

namespace {
constexpr flashPartition LAYOUT[] = {
    {"kern", 0x00100000},    // mtd1 at 0x000000
    {"boot", 0x00040000},    // mtd2 at 0x100000
    {"fpga", 0x00080000},    // mtd3 at 0x140000
    {"cramfs", 0x00600000},  // mtd4 at 0x1c0000
    {"fpga1", 0x00080000},   // mtd5 at 0x7c0000
    {"fpga2", 0x00080000},   // mtd6 at 0x840000
    {"unique", 0x00020000},  // mtd7 at 0x8c0000
    {"muxfp", 0x00100000},   // mtd8 at 0x8e0000
    {"user", 0x00620000},    // mtd9 at 0x9e0000, the /setup file system
};

constexpr bool layoutFits() {
  uint64_t total = 0;
  for (const flashPartition& p : LAYOUT) {
    if (p.size == 0 || p.size % FLASH_ERASE_SIZE) return false;
    total += p.size;
  }
  return total == FLASH_SIZE && std::size(LAYOUT) <= 9;
}
static_assert(layoutFits(), "partitions must be whole erase blocks, fill the flash and number at most nine");
}  // namespace

std::span<const flashPartition> flashLayout() { return LAYOUT; }
