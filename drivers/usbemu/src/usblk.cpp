// The usblk block device: the inserted image as /dev/usblk/ro (minor 0)
// and /dev/usblk/rw (minor 1) for programs on the unit itself. Reads and
// writes go through the disk back end's server like the host's commands.
// Positions are bytes; a transfer that starts or ends inside an image block
// reads that block first. Opening "rw" makes the unit the medium's writer:
// the host then sees it as not ready until "rw" is closed.
#include <sys/stat.h>

#include <cstring>
#include <linux/fs.h>

#include "msc_priv.h"

namespace usbemu {

uint8_t isLinuxWriter;

namespace {
constexpr const char* NODE_RO = "usblk/ro";
constexpr const char* NODE_RW = "usblk/rw";
constexpr unsigned MINOR_RO = 0;
constexpr unsigned MINOR_RW = 1;

// Both minors: the image's block size and size, 0 before the first disk.
uint32_t blockSize;
uint64_t sizeBytes;

usbemuDiskRequest_t blockRequest;
uint8_t blockData[MSC_DATA_MAX];
bool blockOwned;               // a transfer holds blockRequest
wait_queue_head_t prChangeQ;   // the host changed its removal lock
bool nodesRegistered;

void doneHandler(usbemuDiskRequest_t*) { wake_up(&diskStateQ); }

// Takes blockRequest for one transfer. 0 or -EINTR.
int acquireRecord() {
  if (wait_event_interruptible(diskStateQ, !blockOwned)) return -EINTR;
  blockOwned = true;
  return 0;
}

void releaseRecord() {
  blockOwned = false;
  wake_up(&diskStateQ);
}

// One request through the back end with the record held, waiting for its
// answer. 0, -EIO or -EINTR.
int blockDoit(uint32_t operation, uint32_t start, uint32_t count) {
  // The back end takes one request from anyone: wait for a free slot
  // rather than fail while the host's command is being served.
  if (wait_event_interruptible(diskStateQ, diskSlotFree())) return -EINTR;
  if (!curDisk) return -EIO;
  blockRequest = usbemuDiskRequest_t{0, 0, operation, start, count, doneHandler, blockData};
  diskDoit(&blockRequest);
  // The server owns the record until it answers (or the disk ends).
  wait_event(diskStateQ, !blockRequest.busy);
  return blockRequest.status ? -EIO : 0;
}

ssize_t blockTransfer(kFile* f, char* buf, size_t count, loff_t* ppos, bool write) {
  kIrqGuard noInterrupts;
  if (write && f->minor != MINOR_RW) return -EIO;
  if (!curDisk || !blockSize) return -EIO;
  const uint64_t bs = blockSize;
  const uint64_t size = static_cast<uint64_t>(curDisk->numBlocks) * curDisk->blockSize;
  if (*ppos < 0) return -EINVAL;
  const uint64_t pos = static_cast<uint64_t>(*ppos);
  if (pos >= size) return write && count ? -ENOSPC : 0;
  if (count > size - pos) count = static_cast<size_t>(size - pos);

  size_t done = 0;
  int rc = 0;
  while (done < count && rc == 0) {
    const uint64_t at = pos + done;
    const uint32_t first = static_cast<uint32_t>(at / bs);
    const uint32_t offset = static_cast<uint32_t>(at % bs);
    uint64_t blocks = (offset + (count - done) + bs - 1) / bs;
    if (blocks > MSC_DATA_MAX / bs) blocks = MSC_DATA_MAX / bs;
    uint64_t n = blocks * bs - offset;
    if (n > count - done) n = count - done;
    const uint32_t nblocks = static_cast<uint32_t>(blocks);
    rc = acquireRecord();
    const bool held = rc == 0;
    if (rc == 0 && !write) {
      rc = blockDoit(DISK_OP_READ, first, nblocks);
      if (rc == 0 && copy_to_user(buf + done, blockData + offset, n)) rc = -EFAULT;
    } else if (rc == 0) {
      if (offset != 0 || (offset + n) % bs != 0) rc = blockDoit(DISK_OP_READ, first, nblocks);
      if (rc == 0 && copy_from_user(blockData + offset, buf + done, n)) rc = -EFAULT;
      if (rc == 0) rc = blockDoit(DISK_OP_WRITE, first, nblocks);
    }
    if (held) releaseRecord();
    if (rc == 0) done += n;
  }
  *ppos += static_cast<loff_t>(done);
  if (done) return static_cast<ssize_t>(done);
  return rc;
}

ssize_t usblkRead(kFile* f, char* buf, size_t count, loff_t* ppos) { return blockTransfer(f, buf, count, ppos, false); }
ssize_t usblkWrite(kFile* f, const char* buf, size_t count, loff_t* ppos) {
  return blockTransfer(f, const_cast<char*>(buf), count, ppos, true);
}

int usblk_open(kFile* f) {
  kIrqGuard noInterrupts;
  if (!sizeBytes || !curDisk) return -EIO;
  if (f->minor != MINOR_RW) return 0;
  if (!curDisk->writable) return -EROFS;
  if (isLinuxWriter) return -EBUSY;
  if (wait_event_interruptible(prChangeQ, !fddPreventRemoval() || isLinuxWriter || !curDisk)) return -EINTR;
  if (isLinuxWriter) return -EBUSY;
  if (!curDisk) return -EIO;
  isLinuxWriter = 1;
  fddMediaChanged();
  f->private_data = &isLinuxWriter;  // this open is the writer
  return 0;
}

int usblk_release(kFile* f) {
  kIrqGuard noInterrupts;
  if (f->private_data == &isLinuxWriter) {
    isLinuxWriter = 0;
    fddMediaChanged();
  }
  return 0;
}

int usblkIoctl(kFile*, unsigned int cmd, unsigned long arg) {
  if (cmd != BLKGETSIZE64) return -ENOTTY;
  uint64_t bytes;
  {
    kIrqGuard noInterrupts;
    bytes = curDisk ? sizeBytes : 0;
  }
  return copy_to_user(reinterpret_cast<void*>(arg), &bytes, sizeof bytes) ? -EFAULT : 0;
}

const file_operations usblkFops = [] {
  file_operations f;
  f.open = usblk_open;
  f.release = usblk_release;
  f.read = usblkRead;
  f.write = usblkWrite;
  f.ioctl = usblkIoctl;
  return f;
}();
}  // namespace

void blockNewDisk(const diskInfo_t* disk) {
  blockSize = disk ? disk->blockSize : 0;
  sizeBytes = disk ? static_cast<uint64_t>(disk->numBlocks) * disk->blockSize : 0;
}

void blockPRStateChange() { wake_up_interruptible(&prChangeQ); }

int usblkSetup() {
  diskSetup();
  init_waitqueue_head(&prChangeQ);
  isLinuxWriter = 0;
  blockOwned = false;
  blockSize = 0;
  sizeBytes = 0;
  if (kRegisterNodeMinor(NODE_RO, &usblkFops, nullptr, S_IFBLK | 0600, MINOR_RO) != 0 ||
      kRegisterNodeMinor(NODE_RW, &usblkFops, nullptr, S_IFBLK | 0600, MINOR_RW) != 0) {
    printk("<3>usblk: cannot register block device\n");
    kUnregisterNode(NODE_RO);
    return -ENXIO;
  }
  nodesRegistered = true;
  return 0;
}

void usblkCleanup() {
  if (!nodesRegistered) return;
  if (kUnregisterNode(NODE_RO) != 0 || kUnregisterNode(NODE_RW) != 0)
    printk("<3>usblk: unregister of device failed\n");
  nodesRegistered = false;
}

}  // namespace usbemu
