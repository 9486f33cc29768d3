// The two image children of the server: the snapshot child answers one
// request on the snapshot socket, the thumbnail child renews the thumbnail
// file. Both run at reduced priority so that capture and viewers go first;
// only one thumbnail child runs at a time (they share one temporary file).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "common/log.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "rfbs/screen.h"
#include "rfbs/server.h"
#include "rfbs/snapshot.h"

namespace {
constexpr int REQUEST_MS = 500;
constexpr int SNAPSHOT_NICE = 10;
constexpr int THUMBNAIL_WIDE = 1600;  // pictures this wide get the smaller thumbnail
pid_t thumbnailChild = 0;             // the thumbnail child still running, 0 none

[[noreturn]] void thumbnailMain(int delay) {
  processTitle("PTHU");
  if (delay) sleep(static_cast<unsigned>(delay));
  setpriority(PRIO_PROCESS, 0, 19);
  const std::string temp = unitPath(THUMBNAIL_TEMP);
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) _pdie("pngthumbDoit", "open /var/thumbnail.png");
  int w = 0, h = 0;
  const int scale = screen->width == THUMBNAIL_WIDE ? 8 : 4;
  const bool written = pngWrite(fd, scale, &w, &h) == 0;
  if (close(fd) != 0 || !written || rename(temp.c_str(), unitPath(THUMBNAIL_FILE).c_str()) != 0) {
    // The old thumbnail stays.
    unlink(temp.c_str());
    _exit(1);
  }
  screen->thumbTime = static_cast<int32_t>(time(nullptr));
  screen->thumbW = w;
  screen->thumbH = h;
  _exit(0);
}
}  // namespace

void pngStart(int fd) {
  uint8_t request = 0;
  if (readTO(fd, &request, 1, REQUEST_MS) != 1) _pdie("pngStart", "PNG read 1");
  setpriority(PRIO_PROCESS, 0, SNAPSHOT_NICE);
  videoSetupSlave(0);
  if (request == SNAPSHOT_BMP) {
    bmpWrite(fd);
  } else {
    const int scale = (request & 15) == 0 ? 16 : request & 15;
    if (pngWrite(fd, scale, nullptr, nullptr) != 0) logIt(LOG_PRIO_LOCAL0_ERR, "pngWrite failed.\n");
  }
  close(fd);
}

pid_t pngthumbDoit(int delay) {
  if (thumbnailChild > 0) return -1;  // the last one is still writing
  const pid_t pid = forkChildOfParent(SIGKILL);
  if (pid < 0) return -1;
  if (pid == 0) thumbnailMain(delay);
  thumbnailChild = pid;
  return pid;
}

void pngthumbReaped(pid_t pid) {
  if (pid == thumbnailChild) thumbnailChild = 0;
}
