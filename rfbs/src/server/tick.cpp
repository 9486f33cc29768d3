// The main process's one-second tick: configuration changes, host power
// sense, the local lockout, thumbnails and the screen status file every 15
// ticks, the system clock from the real-time clock every 600.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/log.h"
#include "common/sessions.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "hw/boardio.h"
#include "hw/config.h"
#include "hw/machine.h"
#include "hw/netcfg.h"
#include "rfbs/server.h"
#include "rfbs/session.h"
#include "rfbs/snapshot.h"

namespace {
constexpr int STATUS_TICKS = 15;
constexpr int CLOCK_TICKS = 600;
constexpr int PLAIN_STATUS_W = 256, PLAIN_STATUS_H = 192;

uint8_t ticks15 = 0;
int ticks600 = 0;
int lastControlSlot = -2;  // none reported yet

void thumbnailDue(screen_t* s) {
  if (cfgGetN("pngCache") == 0) {
    pngthumbDoit(0);
    return;
  }
  // Readers ask the snapshot socket instead of reading a thumbnail file.
  s->thumbTime = 1;
  if (s->status != VIDEO_OK) {
    s->thumbW = PLAIN_STATUS_W;
    s->thumbH = PLAIN_STATUS_H;
  } else {
    s->thumbW = s->width / 4;
    s->thumbH = s->height / 4;
  }
}
}  // namespace

void updateLocalLockout() {
  screen_t* s = screen;
  int slot = -1;
  const int hasControl = vncIdleCheck(&slot);
  const int lock = cfgGetN("localLockout") != 0 && hasControl;
  if (lock == s->indev.localLockout && slot == lastControlSlot) return;
  session_t* found = nullptr;
  if (hasControl && slot >= 0 && slot < SCREEN_SLOTS) {
    int index = 0;
    session_t* session = nullptr;
    while (usesSessionIter(&index, &session) == 0)
      if (session->pid == s->slots[slot].pid) {
        found = session;
        break;
      }
  }
  // Sent again next second when the console did not get it.
  if (indevLocalLockout(&s->indev, lock && found, found) == 0) lastControlSlot = slot;
}

int screenStatusWrite(const screen_t* s) {
  const std::string temp = unitPath(SCREEN_STATUS_TEMP);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror("open /var/screen.bin.tmp");
    return -1;
  }
  // A copy first: the capture child goes on changing the record meanwhile.
  screenStatus_t copy;
  memcpy(&copy, s, sizeof copy);
  const bool written = write(fd, &copy, sizeof copy) == static_cast<ssize_t>(sizeof copy);
  if (close(fd) != 0 || !written || rename(temp.c_str(), unitPath(SCREEN_STATUS_FILE).c_str()) != 0) {
    perror("write /var/screen.bin");
    unlink(temp.c_str());
    return -1;
  }
  return 0;
}

void mainTick() {
  screen_t* s = screen;
  readConfigUpdate();
  videoPollPowerIn(s);
  // The host's LEDs and link state (USB configured, mouse mode) into the
  // input state: the local console announces changes when it runs, and
  // without it nothing else would notice a host taking up the USB devices.
  indevPoll(&s->indev);
  updateLocalLockout();  // also the idle check of the viewer slots
  bool statusDue = false;
  if (++ticks15 >= STATUS_TICKS) {
    thumbnailDue(s);
    ticks15 = 0;
    statusDue = true;
  }
  if (++ticks600 >= CLOCK_TICKS) {
    time_t t = rtcGetTime(nullptr);
    if (t != static_cast<time_t>(-1) && rtcIsValid()) machineSetClock(t);
    ticks600 = 0;
  }
  if (statusDue) screenStatusWrite(s);
  houseKeepingSecond();
}
