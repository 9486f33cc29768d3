// The MTD block nodes "mtdblock/N": a disk over a partition. A write rewrites
// each erase block it touches (read, erase, program), so any bytes can be
// written; BLKFLSBUF flushes the backing files.
#include <linux/fs.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "flash_internal.h"

namespace {
// Each node carries a pointer to its element of the span given to mtdblockRegister, so that array
// must stay in place for as long as the nodes are registered.
mtdDevice& device(kFile* f) { return *static_cast<mtdDevice*>(f->devData); }

ssize_t blockRead(kFile* f, char* buf, size_t count, loff_t* ppos) {
  mtdDevice& d = device(f);
  if (*ppos < 0) return -EINVAL;
  if (*ppos >= d.size) return 0;
  // Clamping after the end check keeps the subtraction positive, so a read across the partition's
  // end comes back short and the next one returns 0.
  count = std::min<size_t>(count, d.size - *ppos);
  std::vector<uint8_t> bounce(count);
  int rc;
  {
    std::lock_guard<std::mutex> lk(flashLock());
    rc = flashReadRaw(static_cast<uint32_t>(d.offset + *ppos), bounce);
  }
  if (rc < 0) return rc;
  if (copy_to_user(buf, bounce.data(), count)) return -EFAULT;
  *ppos += static_cast<loff_t>(count);
  return static_cast<ssize_t>(count);
}

ssize_t blockWrite(kFile* f, const char* buf, size_t count, loff_t* ppos) {
  mtdDevice& d = device(f);
  if (*ppos < 0) return -EINVAL;
  if (*ppos >= d.size) return -ENOSPC;
  count = std::min<size_t>(count, d.size - *ppos);
  std::vector<uint8_t> data(count);
  if (copy_from_user(data.data(), buf, count)) return -EFAULT;
  uint32_t start = static_cast<uint32_t>(d.offset + *ppos);
  // Rounds down to the erase block. 16 bytes at 0x1fff8 of mtd9 (offset 0x9e0000) give start
  // 0x9ffff8, first 0x9e0000 and end 0xa00008, so two blocks are rewritten.
  uint32_t first = start / FLASH_ERASE_SIZE * FLASH_ERASE_SIZE;
  uint32_t end = static_cast<uint32_t>(start + count);
  std::vector<uint8_t> block(FLASH_ERASE_SIZE);
  {
    // Held across all the blocks, so no reader sees one between its erase and its program.
    std::lock_guard<std::mutex> lk(flashLock());
    for (uint32_t b = first; b < end; b += FLASH_ERASE_SIZE) {
      int rc = flashReadRaw(b, block);
      uint32_t lo = std::max(b, start), hi = std::min(b + FLASH_ERASE_SIZE, end);
      // Lays the new bytes over the old contents. In the example above, the first pass puts
      // data[0..8) at block offset 0x1fff8 and the second puts data[8..16) at offset 0.
      std::copy(data.begin() + (lo - start), data.begin() + (hi - start), block.begin() + (lo - b));
      if (rc == 0) rc = flashErase(b, FLASH_ERASE_SIZE);
      if (rc == 0) rc = flashProgram(b, block);
      if (rc < 0) return rc;
    }
  }
  // Must come after the lock is released, as flashChanged() requires. The range starts at the
  // block boundary, not at the caller's first byte.
  flashChanged(first, end - first);
  *ppos += static_cast<loff_t>(count);
  return static_cast<ssize_t>(count);
}

int blockIoctl(kFile* f, unsigned int cmd, unsigned long arg) {
  switch (cmd) {
    case BLKFLSBUF: {
      std::lock_guard<std::mutex> lk(flashLock());
      return flashSync();
    }
    case BLKGETSIZE64:
      return put_user(static_cast<uint64_t>(device(f).size), reinterpret_cast<void*>(arg));
    case BLKGETSIZE:
      // Counts 512-byte sectors, unlike the byte count above: 0x620000 bytes give 12544.
      return put_user(static_cast<unsigned long>(device(f).size / 512), reinterpret_cast<void*>(arg));
    default:
      return -ENOTTY;
  }
}

const file_operations blockFops = [] {
  file_operations ops;
  ops.read = blockRead;
  ops.write = blockWrite;
  ops.ioctl = blockIoctl;
  return ops;
}();

std::string nodeName(const mtdDevice& d) { return "mtdblock/" + std::to_string(d.index); }
}  // namespace

int mtdblockRegister(std::span<mtdDevice> devices) {
  for (size_t i = 0; i < devices.size(); i++) {
    int rc = kRegisterNode(nodeName(devices[i]).c_str(), &blockFops, &devices[i], S_IFBLK | 0666);
    if (rc != 0) {
      // Only the i nodes before the failed one exist, so just those are removed; for i = 0 the
      // span is empty.
      mtdblockUnregister(devices.first(i));
      return rc;
    }
  }
  return 0;
}

void mtdblockUnregister(std::span<mtdDevice> devices) {
  for (const mtdDevice& d : devices) kUnregisterNode(nodeName(d).c_str());
}
