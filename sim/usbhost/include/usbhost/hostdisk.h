// The host computer's mass-storage class driver as seen from outside: what it
// found on the medium, block reads and writes through it, and the text of the
// control tool's `host-disk` command.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

struct usbHost;

// One request to the driver; it runs between the host's polls.
struct hostDiskJob {
  enum class kind { READ, WRITE, PREVENT_REMOVAL, ALLOW_REMOVAL, EJECT };
  kind what = kind::READ;
  uint32_t lba = 0, count = 0;  // blocks
  std::vector<uint8_t> data;    // WRITE: count blocks in; READ: filled in

  std::mutex lock;  // protects the three fields below
  std::condition_variable done;
  bool finished = false;
  bool ok = false;
  std::string error;  // why it failed, readable
};

// What the driver knows about the device and its medium.
struct hostDiskInfo {
  bool bound = false;            // a mass-storage interface is driven
  bool present = false;          // a medium is in and its capacity was read
  bool writeProtected = false;   // MODE SENSE device-specific byte, bit 7
  uint8_t deviceType = 0;        // INQUIRY peripheral device type (0 disk, 5 CD/DVD)
  std::string vendor, product, revision;
  uint32_t blockSize = 0, blocks = 0;
  unsigned commands = 0, failedCommands = 0, phaseErrors = 0, resetRecoveries = 0;
  uint64_t blocksRead = 0, blocksWritten = 0;
  uint8_t senseKey = 0, asc = 0, ascq = 0;  // the last sense data read
};

// Queues a job; false when no mass-storage interface is bound.
bool hostDiskSubmit(usbHost* host, std::shared_ptr<hostDiskJob> job);
hostDiskInfo hostDiskState(usbHost* host);

// `host-disk` words:
//   status             medium, capacity, identity, counters and the host's errors
//   read LBA COUNT     the blocks as hex lines and their CRC-32 (hex up to 8 KiB)
//   write LBA HEX      writes the bytes from block LBA on (a partial last block
//                      is read first and only its start replaced)
//   boot | mbr         block 0 as a FAT boot sector (OEM name, label, file
//                      system) or as a partition table
//   lock on|off        PREVENT / ALLOW MEDIUM REMOVAL
//   eject              START STOP UNIT with load-eject
// `wait` runs the host until the job finished (false: it did not in time).
// Returns the text to print; errors start with "error: ".
std::string hostDiskCommand(usbHost* host, const std::vector<std::string>& args,
                            const std::function<bool(hostDiskJob&)>& wait);

// Pieces of the command's output, for tests.
uint32_t hostDiskCrc32(std::span<const uint8_t> bytes);
std::string hostDiskBootText(std::span<const uint8_t> block0);
std::string hostDiskMbrText(std::span<const uint8_t> block0);
