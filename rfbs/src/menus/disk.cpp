// "Disk Control": what the virtual disk holds and how the host uses it,
// refreshed every second while visible, with insert and eject.
#include <cstdio>
#include <cstring>

#include "hw/disk.h"
#include "menus/menus.h"
#include "rfbs/client.h"
#include "rfbs/messages.h"
#include "win/table_writer.h"

namespace {
constexpr int DISK_REFRESH_MS = 1000;
constexpr const char* HOST_BROKEN = "Host broken? Not talking to USB disk.";

// Filled on the first opening only; diDiskMenu asserts that diskBuildTable added exactly
// DISK_ITEMS steps.
winStep_t diskTable[DISK_ITEMS];

void diskTimer(winObj_t*, winEvent_t*) { vctrlUpdateDisk(1); }

// The first byte of the disk record's reserved word: set when the disk is
// a local USB disk rather than an image.
uint8_t localDiskMark() {
  uint8_t first = 0;
  // Copies the byte at the lowest address, so the result does not depend on the type or width of
  // reserved2.
  memcpy(&first, &curDisk.reserved2, 1);
  return first;
}

// Shared path of insert and eject: refuse view-only sessions, reread the disk state, run the
// command by name, show its message, then refresh the window.
void diskCommand(winObj_t* obj, const char* command) {
  vncClient_t* vc = objSession(obj);
  if (!vc || menuViewOnly(vc)) return;
  diskRereadState();
  const char* message = nullptr;
  uint8_t isURL = 0;
  diskDoit(command, nullptr, &message, &isURL);
  // The pointer starts as null, so a command that leaves no message, or an empty one, shows
  // nothing.
  if (message && *message) vncInfo(vc, message);
  vctrlUpdateDisk(1);
}
}  // namespace

// vctrlUpdateDisk finds the values by their var() names "status", "url" and "access"; the texts
// here are placeholders until then.
int diskBuildTable(winStep_t* t) {
  tableWriter_t w{t};
  w.add(wsTitle, "Disk Control");
  w.add(wsLabel, "Status: ").add(wsValue, "Ejected: Use web to read/write.XXXXXXX").var("status").mid();
  w.add(wsNewline).y(2);
  w.add(wsValue, "-").var("url").y(2).size(10).add(wsNewline);
  w.add(wsLabel, "Access: ").add(wsValue, "(1.44M Floppy ready)").var("access").mid().add(wsNewline).y(8);
  w.add(wsButton, "USB Replug").act(vctrlUsbReplug).key('U');
  w.add(wsButton, "Insert").act(vctrlDiskInsert).key('i').var("dinsert");
  w.add(wsButton, "Eject").act(vctrlDiskEject).key('e').var("deject");
  // Forced eject has no button, only the key 'F', apart from the plain eject on 'e'.
  w.add(wsShortcut).act(vctrlDiskForceEject).key('F').add(wsNewline);
  return w.n;
}

void diDiskMenu(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  // Unlike the debug window, this one does not open at all for a view-only session.
  if (!vc || menuViewOnly(vc)) return;
  if (!holder.disk) {
    const int n = diskBuildTable(diskTable);
    my_assert(n == DISK_ITEMS);
    holder.disk = winCreateFancy(vc, diskTable, n);
    my_assert(holder.disk);  // "holder.disk"
    winSetTimer(holder.disk, 1, DISK_REFRESH_MS, diskTimer);
  }
  // Fills in the current texts before the window is shown, so it does not come up with the
  // placeholders; send is 0 because winShowOnly follows.
  vctrlUpdateDisk(0);
  winShowOnly(holder.disk);
}

void vctrlUpdateDisk(int send) {
  diskRereadState();
  char url[1024];
  // A failed read counts as no address; the buffer is not used in whatever state the call left it.
  if (diskReadURL(url, sizeof url) != 0) url[0] = '\0';
  char status[64], access[64];
  const uint8_t local = localDiskMark();
  if (diskInserted) {
    if (local == 0) {
      if (curDisk.personality == 1)
        snprintf(status, sizeof status, "CD-ROM image");
      else if (curDisk.personality == 2)
        snprintf(status, sizeof status, "%dM Ramdisk",
                 static_cast<int>((static_cast<uint64_t>(curDisk.numBlocks) * curDisk.blockSize) >> 20));
      else
        snprintf(status, sizeof status, "1.44M Floppy");
    } else {
      // The cast comes before the multiplication to get a 64-bit product. 8388608 blocks of 512
      // bytes are 4 GiB, which 32 bits cannot hold; shifted right by 20 that shows as "4096M".
      // Fractions of a megabyte are dropped.
      snprintf(status, sizeof status, "%dM USB %sdisk",
               static_cast<int>((static_cast<uint64_t>(curDisk.numBlocks) * curDisk.blockSize) >> 20),
               curDisk.personality == 1 ? "CD/DVD " : "");
    }
    // A silent host is reported ahead of the counters, whatever the disk holds.
    if (!diskHostAlive)
      snprintf(access, sizeof access, "%s", HOST_BROKEN);
    else if (curDisk.writable)
      snprintf(access, sizeof access, "%d/%d (reads/writes)", curDisk.blocksRead, curDisk.blocksWritten);
    else
      snprintf(access, sizeof access, "%d (read-only)", curDisk.blocksRead);
  } else {
    snprintf(status, sizeof status, "Ejected");
    snprintf(access, sizeof access, "%s", diskHostAlive ? "Press Insert!" : HOST_BROKEN);
  }
  // The address is kept only for a CD-ROM image, personality 1 without the local mark. The other
  // kinds of disk get a blank line.
  if (curDisk.personality != 1 || local != 0) url[0] = '\0';
  // Checked only now, so a call made before the window exists still rereads the disk state.
  if (!holder.disk) return;
  winSetText(holder.disk, send, "status", status);
  winSetText(holder.disk, send, "access", access);
  winSetText(holder.disk, send, "url", url[0] ? url : " ");
}

void vctrlDiskInsert(winObj_t* obj, winEvent_t*) { diskCommand(obj, "insert"); }
void vctrlDiskEject(winObj_t* obj, winEvent_t*) { diskCommand(obj, "eject"); }

void vctrlDiskForceEject(winObj_t* obj, winEvent_t*) {
  vncClient_t* vc = objSession(obj);
  if (!vc || menuViewOnly(vc)) return;
  diskRereadState();
  // Calls diskEject directly instead of going through diskDoit, so unlike the plain eject this has
  // no message to show.
  diskEject(0, 1);
  vctrlUpdateDisk(1);
}
