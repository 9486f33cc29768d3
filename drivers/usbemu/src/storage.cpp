// The mass-storage seam. The bulk-only transport, its SCSI commands, the
// disk back end and the usblk block device are not built yet: until they
// are, the bulk endpoints answer STALL (logged once), the function never
// reports ready, and the disk requests answer as with no disk inserted.
// Everything the mass-storage work needs from the rest of the driver calls
// in through the functions below.
#include "usbemu_priv.h"

namespace usbemu {

namespace {
bool bulkStallLogged;
bool insertLogged;
uint32_t personality = DISK_FLOPPY;  // used from the next insert on
pid_t writeNotifyPid;                // gets SIGUSR1 on removal events

template <class T>
int readRecord(T* out, void* arg) {
  return copy_from_user(out, arg, sizeof *out) ? -EFAULT : 0;
}
}  // namespace

void mscSetup() {
  bulkStallLogged = false;
  insertLogged = false;
  personality = DISK_FLOPPY;
  writeNotifyPid = 0;
}

void mscReset() {}
bool mscReady() { return false; }
uint32_t mscPersonality() { return personality; }

void mscBulkInterrupt(uint32_t) {
  ispSetStall(EP_BULK_IN, 1);
  ispSetStall(EP_BULK_OUT, 1);
  if (!bulkStallLogged) {
    printk("usbemu: mass storage is not available yet; bulk endpoints stalled\n");
    bulkStallLogged = true;
  }
}

void mscBulkOnlyReset() {}

int mscDiskRequest(unsigned int cmd, void* arg) {
  diskInfo_t disk;
  usbemuNetdiskWork_t work;
  int value;
  switch (cmd) {
    case USBEMU_EJECT:
    case USBEMU_FORCE_EJECT:
    case USBEMU_GET_DISK:
      return -ENOENT;
    case USBEMU_INSERT_DISK:
    case USBEMU_INSERT_NETDISK:
      if (int rc = readRecord(&disk, arg)) return rc;
      if (cmd == USBEMU_INSERT_NETDISK && disk.writable && disk.personality == DISK_CDROM) return -EPERM;
      if (!insertLogged) {
        printk("usbemu: virtual disk emulation is not available yet\n");
        insertLogged = true;
      }
      return -ENOSYS;
    case USBEMU_NETDISK_WORK:
      if (int rc = readRecord(&work, arg)) return rc;
      return -ENXIO;  // no disk inserted by this process
    case USBEMU_SET_PERSONALITY:
      if (int rc = readRecord(&value, arg)) return rc;
      if (value < static_cast<int>(DISK_FLOPPY) || value > static_cast<int>(DISK_HARDDISK)) return -EINVAL;
      personality = static_cast<uint32_t>(value);
      return 0;
    case USBEMU_SET_WRITE_NOTIFY:
      if (int rc = readRecord(&value, arg)) return rc;
      writeNotifyPid = value ? kCurrent()->pid : 0;
      return 0;
    default:
      return -ENOIOCTLCMD;
  }
}

void mscDebug() { printk("mass storage: not available; personality %u\n", personality); }
void mscEjectAll() {}
int usblkSetup() { return 0; }
void usblkCleanup() {}

}  // namespace usbemu
