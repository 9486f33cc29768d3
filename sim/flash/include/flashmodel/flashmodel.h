// The simulated board's NOR flash: its partitions as files under the unit root,
// the MTD nodes "mtd/N" (character: read, write, MEMGETINFO, MEMERASE) and
// "mtdblock/N" (block: read, write, BLKFLSBUF), the text of /proc/mtd, and the
// "mem" node showing the flash at its physical address for verification.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr uint32_t FLASH_SIZE = 0x01000000;        // 16 MiB
inline constexpr uint32_t FLASH_ERASE_SIZE = 0x00020000;  // 128 KiB blocks
inline constexpr const char* FLASH_WHOLE_NAME = "Physically mapped flash";

// One partition in flash order; mtd0 is the whole flash, partition i is mtd(i+1).
struct flashPartition {
  const char* name;
  uint32_t size;  // a multiple of FLASH_ERASE_SIZE
};
// The partition table (flash_layout.cpp); the sizes add up to FLASH_SIZE.
std::span<const flashPartition> flashLayout();

// Creates the partition files under `root` (run/board/flash/NAME.bin, erased
// when absent), registers the nodes and writes `root`/proc/mtd. The flash's
// physical base follows the board letter after "TYPE=" in `root`/proc/cmdline.
// 0 or a negative errno.
int flashModelLoad(const std::string& root);
// The same for the daemon's model table: false with the reason in *err.
bool flashModelLoad(const std::string& root, std::string* err);
// Removes the nodes and /proc/mtd. Safe to call when not loaded.
void flashModelUnload();

// The /proc/mtd text for the layout.
std::string flashProcMtdText();

// Physical address of the flash for a board letter ('R', 'T', other).
uint64_t flashPhysBase(char boardLetter);

// The "mem" node's contents: reads physical memory; the flash window shows
// the flash, every other address reads as 0. Returns the bytes read (all).
size_t flashMemRead(uint64_t physAddr, std::span<uint8_t> out);
// Called after every change of the flash with the physical range changed, so
// that a page cache over "mem" can be dropped. nullptr removes it.
void flashModelSetChangeHook(void (*hook)(uint64_t physAddr, uint64_t len));

// Control command (the words after "flash"): true with the output in `text`,
// or false with the error in `text`.
//   flash status | flash fault erase N | flash fault clear
bool flashCommand(const std::vector<std::string>& args, std::string& text);
