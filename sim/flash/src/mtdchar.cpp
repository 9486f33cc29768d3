// The MTD character nodes "mtd/N": reads and writes at the file position
// (writes program the NOR way), MEMGETINFO for the geometry and MEMERASE for
// whole erase blocks, as the flash image writer uses them.
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <mtd/mtd-user.h>

#include "flash_internal.h"

namespace {
constexpr size_t CHUNK = FLASH_ERASE_SIZE;  // bounce buffer, as the kernel's

mtdDevice& device(kFile* f) { return *static_cast<mtdDevice*>(f->devData); }

// Copies through a bounce buffer of at most one erase block. The lock is taken per chunk, so a
// longer read may see another task's write or erase between two chunks.
ssize_t mtdRead(kFile* f, char* buf, size_t count, loff_t* ppos) {
  mtdDevice& d = device(f);
  if (*ppos < 0) return -EINVAL;
  if (*ppos >= d.size) return 0;
  count = std::min<size_t>(count, d.size - *ppos);
  std::vector<uint8_t> bounce(std::min(count, CHUNK));
  for (size_t done = 0; done < count;) {
    size_t n = std::min(count - done, CHUNK);
    int rc;
    {
      std::lock_guard<std::mutex> lk(flashLock());
      rc = flashReadRaw(static_cast<uint32_t>(d.offset + *ppos + done), {bounce.data(), n});
    }
    if (rc < 0) return rc;
    // Runs without the lock, so the storage is not held while user memory is reached.
    if (copy_to_user(buf + done, bounce.data(), n)) return -EFAULT;
    done += n;
  }
  *ppos += static_cast<loff_t>(count);
  return static_cast<ssize_t>(count);
}

// Programs without erasing first: a bit that is already 0 stays 0, and the call still returns the
// full count. Callers that need ones must use MEMERASE beforehand.
ssize_t mtdWrite(kFile* f, const char* buf, size_t count, loff_t* ppos) {
  mtdDevice& d = device(f);
  if (*ppos < 0) return -EINVAL;
  if (*ppos >= d.size) return -ENOSPC;
  count = std::min<size_t>(count, d.size - *ppos);
  std::vector<uint8_t> bounce(std::min(count, CHUNK));
  for (size_t done = 0; done < count;) {
    size_t n = std::min(count - done, CHUNK);
    // Each chunk is fetched before it is programmed, so a bad user pointer fails before its chunk
    // touches the flash.
    if (copy_from_user(bounce.data(), buf + done, n)) return -EFAULT;
    uint32_t at = static_cast<uint32_t>(d.offset + *ppos + done);
    int rc;
    {
      std::lock_guard<std::mutex> lk(flashLock());
      rc = flashProgram(at, {bounce.data(), n});
    }
    if (rc < 0) return rc;
    // Reported per chunk and outside the lock, so chunks already programmed are announced even if
    // a later one fails.
    flashChanged(at, n);
    done += n;
  }
  *ppos += static_cast<loff_t>(count);
  return static_cast<ssize_t>(count);
}

// Takes start and length relative to the partition and checks them against its size before adding
// its offset, so a request can't reach a neighbouring partition.
int mtdErase(kFile* f, unsigned long arg) {
  mtdDevice& d = device(f);
  if ((f->f_flags & O_ACCMODE) == O_RDONLY) return -EPERM;
  erase_info_user e{};
  if (copy_from_user(&e, reinterpret_cast<const void*>(arg), sizeof e)) return -EFAULT;
  // The sum is widened to 64 bits because it could wrap in 32: start 0xfffe0000 plus length
  // 0x20000 would become 0 and pass the size check.
  if (static_cast<uint64_t>(e.start) + e.length > d.size || e.start % FLASH_ERASE_SIZE || e.length % FLASH_ERASE_SIZE)
    return -EINVAL;
  // An empty erase succeeds without using up a pending fault or calling the change hook.
  if (e.length == 0) return 0;
  uint32_t at = d.offset + e.start;
  int rc;
  {
    std::lock_guard<std::mutex> lk(flashLock());
    rc = flashErase(at, e.length);
    // A worn block: the erase reports success but one cell keeps its zero bits.
    if (rc == 0 && flashTakeEraseFault()) {
      // Programming 0x00 clears all eight bits of the first byte in the erased range. The fault is
      // taken only after a successful erase, and under the same lock, so nobody sees the range
      // fully erased in between.
      const uint8_t zero = 0;
      rc = flashProgram(at, {&zero, 1});
    }
  }
  if (rc == 0) flashChanged(at, e.length);
  return rc;
}

int mtdIoctl(kFile* f, unsigned int cmd, unsigned long arg) {
  switch (cmd) {
    case MEMGETINFO: {
      mtd_info_user info{};
      info.type = MTD_NORFLASH;
      info.flags = MTD_CAP_NORFLASH;
      info.size = device(f).size;
      info.erasesize = FLASH_ERASE_SIZE;
      // Any byte count can be programmed; only erases have to be block-aligned.
      info.writesize = 1;
      return copy_to_user(reinterpret_cast<void*>(arg), &info, sizeof info) ? -EFAULT : 0;
    }
    case MEMERASE:
      return mtdErase(f, arg);
    default:
      return -ENOTTY;
  }
}

const file_operations mtdFops = [] {
  file_operations ops;
  ops.read = mtdRead;
  ops.write = mtdWrite;
  ops.ioctl = mtdIoctl;
  ops.seekable = true;
  return ops;
}();

std::string nodeName(const mtdDevice& d) { return "mtd/" + std::to_string(d.index); }
}  // namespace

int mtdcharRegister(std::span<mtdDevice> devices) {
  for (size_t i = 0; i < devices.size(); i++) {
    int rc = kRegisterNode(nodeName(devices[i]).c_str(), &mtdFops, &devices[i], S_IFCHR | 0666);
    if (rc != 0) {
      // Undoes the nodes registered before index i, so a failure leaves none of this span's nodes
      // behind.
      mtdcharUnregister(devices.first(i));
      return rc;
    }
  }
  return 0;
}

void mtdcharUnregister(std::span<mtdDevice> devices) {
  for (const mtdDevice& d : devices) kUnregisterNode(nodeName(d).c_str());
}
