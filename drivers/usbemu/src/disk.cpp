// The disk back end: the inserted image lives in a user process, which
// serves block requests either from inside USBEMU_INSERT_DISK (a served
// disk) or through USBEMU_NETDISK_WORK (the network-disk program). Exactly
// one request is pending at a time; the mass-storage commands and usblk
// queue theirs with diskDoit. Also the disk requests of /dev/usbemu and the
// host's write notifier.
//
// The serving process and the notifier are tied to the open file they came
// through: when that file is closed they are forgotten, so a later process
// that happens to get the same pid is never signalled.
#include <csignal>
#include <cstring>

#include "msc_priv.h"

namespace usbemu {

diskInfo_t* curDisk;
wait_queue_head_t diskStateQ;

namespace {
constexpr long PERSONALITY_SETTLE_TICKS = 200;  // the host forgets the old device
constexpr long NETDISK_EJECT_TICKS = 10;
constexpr uint32_t MIN_BLOCK_SIZE = 512;
constexpr uint32_t MAX_BLOCK_SIZE = 32768;

diskInfo_t diskCopy;
usbemuDiskRequest_t* pendingRequest;
bool handedOut;           // the network-disk program holds the pending request
uint8_t isNetdisk;
uint8_t ejectDiskPlease;  // an eject was asked and the server has not acknowledged it
bool inserting;           // an insert is between its checks and the disk going in
wait_queue_head_t disk_thread_wait;  // the server sleeps here

kFile* diskOwner;         // the file the disk was inserted through
pid_t diskOwnerPid;
kFile* notifyFile;        // the file that registered the notifier
pid_t wrNotifier;

uintptr_t imageAt(uint32_t block) {
  return reinterpret_cast<uintptr_t>(curDisk->image) + static_cast<uintptr_t>(block) * curDisk->blockSize;
}

// A read or write that lies wholly inside the image and fits the data area.
bool transferInRange(const usbemuDiskRequest_t* r) {
  if (r->operation != DISK_OP_READ && r->operation != DISK_OP_WRITE) return false;
  return r->count <= MSC_DATA_MAX / curDisk->blockSize && r->start < curDisk->numBlocks &&
         r->count <= curDisk->numBlocks - r->start;
}

// Answers a request; its completion may queue the next one at once.
void answer(usbemuDiskRequest_t* r, int status) {
  if (pendingRequest == r) {
    pendingRequest = nullptr;
    handedOut = false;
  }
  r->status = static_cast<int8_t>(status);
  r->busy = 0;
  wake_up(&diskStateQ);
  if (r->done) r->done(r);
}

// The disk is gone: whatever was pending fails, the host sees a new medium state.
void endDisk() {
  usbemuDiskRequest_t* left = pendingRequest;
  ejectDiskPlease = 0;
  fddMediaChanged();
  curDisk = nullptr;
  isNetdisk = 0;
  diskOwner = nullptr;
  diskOwnerPid = 0;
  if (left) answer(left, -1);
  wake_up(&diskStateQ);
}

// Served disk: the copy happens here, in the serving process.
void serveRequest(usbemuDiskRequest_t* r) {
  int status = -1;
  if (r->operation == DISK_OP_CLEAR) {
    static const uint8_t zeros[65536] = {};
    const uint64_t total = static_cast<uint64_t>(curDisk->numBlocks) * curDisk->blockSize;
    status = 0;
    for (uint64_t at = 0; at < total && status == 0; at += sizeof zeros) {
      uint64_t n = total - at < sizeof zeros ? total - at : sizeof zeros;
      if (copy_to_user(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(curDisk->image) + at), zeros, n))
        status = -1;
    }
    if (status == 0) curDisk->blocksWritten += curDisk->numBlocks;
  } else if (transferInRange(r)) {
    void* at = reinterpret_cast<void*>(imageAt(r->start));
    const unsigned long bytes = static_cast<unsigned long>(r->count) * curDisk->blockSize;
    if (r->operation == DISK_OP_READ && !copy_from_user(r->data, at, bytes)) {
      curDisk->blocksRead += r->count;
      status = 0;
    } else if (r->operation == DISK_OP_WRITE && !copy_to_user(at, r->data, bytes)) {
      curDisk->blocksWritten += r->count;
      status = 0;
    }
  }
  answer(r, status);
}

int diskServe() {
  for (;;) {
    int rc = wait_event_interruptible(disk_thread_wait, pendingRequest != nullptr || ejectDiskPlease);
    if (rc) {
      endDisk();
      return -EINTR;
    }
    if (ejectDiskPlease) {
      endDisk();
      return 0;
    }
    while (pendingRequest && !ejectDiskPlease) serveRequest(pendingRequest);
  }
}

bool blockSizeValid(uint32_t size) {
  return size >= MIN_BLOCK_SIZE && size <= MAX_BLOCK_SIZE && (size & (size - 1)) == 0;
}

int diskInsert(kFile* f, const diskInfo_t& disk, bool net) {
  if (fddPreventRemoval() || inserting) return -EAGAIN;
  if (net && curDisk) return -EAGAIN;
  if (disk.personality > DISK_HARDDISK) return -EINVAL;
  if (net && disk.writable && disk.personality == DISK_CDROM) return -EPERM;
  const uint64_t bytes = static_cast<uint64_t>(disk.numBlocks) * disk.blockSize;
  const uintptr_t image = reinterpret_cast<uintptr_t>(disk.image);
  if (!blockSizeValid(disk.blockSize) || disk.numBlocks == 0 || image + bytes < image) return -EINVAL;

  inserting = true;
  diskEject();
  diskCopy = disk;
  blockNewDisk(&diskCopy);
  // A new personality needs a new enumeration, but a device that user
  // space disconnected on purpose stays disconnected.
  bool reconnect = false;
  if (disk.personality != fddGetPersonality() && (ispRead(ISP_MODE) & MODE_SOFT_CONNECT)) {
    workerUSBDisconnect();
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule_timeout(PERSONALITY_SETTLE_TICKS);
    reconnect = true;
  }
  diskCopy.pid = static_cast<uint32_t>(kCurrent()->pid);
  diskCopy.blocksRead = diskCopy.blocksWritten = 0;
  curDisk = &diskCopy;
  fddSetPersonality(disk.personality);
  fddMediaChanged();
  if (reconnect) workerUSBConnect();
  pendingRequest = nullptr;
  handedOut = false;
  diskOwner = f;
  diskOwnerPid = kCurrent()->pid;
  isNetdisk = net ? 1 : 0;
  inserting = false;
  if (net) return 0;
  return diskServe();
}

int diskNetdiskWork(kFile* f, usbemuNetdiskWork_t* w) {
  if (!curDisk || !isNetdisk || f != diskOwner || kCurrent()->pid != diskOwnerPid) return -ENXIO;
  if (pendingRequest && handedOut) {
    usbemuDiskRequest_t* r = pendingRequest;
    int status = -1;
    if ((w->flags & NETDISK_COMPLETING) && !(w->flags & NETDISK_ERROR)) {
      if (r->operation == DISK_OP_WRITE && (w->flags & NETDISK_WRITE)) {
        curDisk->blocksWritten += r->count;
        status = 0;
      } else if (r->operation == DISK_OP_READ && !(w->flags & NETDISK_WRITE) &&
                 !copy_from_user(r->data, w->readBuffer, static_cast<unsigned long>(r->count) * curDisk->blockSize)) {
        curDisk->blocksRead += r->count;
        status = 0;
      }
    }
    answer(r, status);
  }
  for (;;) {
    int rc = wait_event_interruptible(
        disk_thread_wait, (pendingRequest && !handedOut) || ejectDiskPlease || !curDisk || diskOwner != f);
    if (rc || ejectDiskPlease || !curDisk || diskOwner != f) {
      w->flags |= NETDISK_EJECTED;
      if (curDisk && diskOwner == f) endDisk();
      return rc ? -EINTR : 0;
    }
    usbemuDiskRequest_t* r = pendingRequest;
    USBEMU_ASSERT(r != nullptr, "disk");
    if (!transferInRange(r)) {
      answer(r, -1);
      continue;
    }
    if (r->operation == DISK_OP_WRITE) {
      if (copy_to_user(w->writeBuffer, r->data, static_cast<unsigned long>(r->count) * curDisk->blockSize)) {
        answer(r, -1);
        continue;
      }
      w->flags = NETDISK_WRITE;
    } else {
      w->flags = 0;
    }
    w->firstBlock = r->start;
    w->numBlocks = r->count;
    handedOut = true;
    return 0;
  }
}
}  // namespace

void diskDoit(usbemuDiskRequest_t* r) {
  if (!curDisk || pendingRequest) {
    r->busy = 0;
    r->status = -1;
    if (r->done) r->done(r);
    return;
  }
  r->busy = 1;
  pendingRequest = r;
  handedOut = false;
  wake_up_interruptible(&disk_thread_wait);
}

bool diskSlotFree() { return !curDisk || !pendingRequest; }
bool diskHostMayUse() { return curDisk && !isLinuxWriter; }

int diskEject() {
  if (!curDisk) return 0;
  ejectDiskPlease = 1;
  wake_up_interruptible(&disk_thread_wait);
  if (!isNetdisk) {
    wait_event(diskStateQ, !ejectDiskPlease);
    return 0;
  }
  wait_event_timeout(diskStateQ, !ejectDiskPlease, NETDISK_EJECT_TICKS);
  if (ejectDiskPlease && curDisk) {
    printk("usbemu: network disk process %d did not let go of the disk\n", diskOwnerPid);
    if (diskOwner) kill_proc(diskOwnerPid, SIGKILL, 1);
    endDisk();
  }
  return 0;
}

void diskEjectIsr() {
  if (!curDisk) return;
  ejectDiskPlease = 1;
  wake_up_interruptible(&disk_thread_wait);
}

void diskSignalNotifier() {
  if (!wrNotifier) return;
  if (kill_proc(wrNotifier, SIGUSR1, 1) != 0) {
    wrNotifier = 0;
    notifyFile = nullptr;
  }
}

void diskRelease(kFile* f) {
  if (f == notifyFile) {
    notifyFile = nullptr;
    wrNotifier = 0;
  }
  if (f == diskOwner && isNetdisk && curDisk) {
    // The network-disk program is gone: nothing will answer the host any more.
    printk("usbemu: network disk process %d went away\n", diskOwnerPid);
    endDisk();
  }
}

int diskRequest(kFile* f, unsigned int cmd, void* arg) {
  diskInfo_t disk;
  usbemuNetdiskWork_t work;
  int value;
  switch (cmd) {
    case USBEMU_EJECT:
      if (!curDisk) return -ENOENT;
      if (fddPreventRemoval()) return -EAGAIN;
      return diskEject();
    case USBEMU_FORCE_EJECT:
      if (!curDisk) return -ENOENT;
      return diskEject();
    case USBEMU_GET_DISK:
      if (!curDisk) return -ENOENT;
      return copy_to_user(arg, curDisk, sizeof *curDisk) ? -EFAULT : 0;
    case USBEMU_INSERT_DISK:
    case USBEMU_INSERT_NETDISK:
      if (int rc = get_user(disk, arg)) return rc;
      return diskInsert(f, disk, cmd == USBEMU_INSERT_NETDISK);
    case USBEMU_NETDISK_WORK: {
      if (int rc = get_user(work, arg)) return rc;
      int rc = diskNetdiskWork(f, &work);
      if (copy_to_user(arg, &work, sizeof work)) return -EFAULT;
      return rc;
    }
    case USBEMU_SET_PERSONALITY:
      if (int rc = get_user(value, arg)) return rc;
      if (value < static_cast<int>(DISK_FLOPPY) || value > static_cast<int>(DISK_HARDDISK)) return -EINVAL;
      fddSetPersonality(static_cast<uint32_t>(value));
      return 0;
    case USBEMU_SET_WRITE_NOTIFY:
      if (int rc = get_user(value, arg)) return rc;
      notifyFile = value ? f : nullptr;
      wrNotifier = value ? kCurrent()->pid : 0;
      return 0;
    default: return -ENOIOCTLCMD;
  }
}

// ---- the seam the rest of the driver calls ----
int mscDiskRequest(kFile* f, unsigned int cmd, void* arg) { return diskRequest(f, cmd, arg); }
void mscRelease(kFile* f) { diskRelease(f); }

void mscEjectAll() {
  diskEject();
  wrNotifier = 0;
  notifyFile = nullptr;
}

void diskSetup() {
  init_waitqueue_head(&disk_thread_wait);
  init_waitqueue_head(&diskStateQ);
  curDisk = nullptr;
  pendingRequest = nullptr;
  handedOut = false;
  isNetdisk = ejectDiskPlease = 0;
  inserting = false;
  diskOwner = notifyFile = nullptr;
  diskOwnerPid = wrNotifier = 0;
}

}  // namespace usbemu
