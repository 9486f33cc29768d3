// What keeps the OSD busy or moving on by itself: the commit of changed
// settings in a child process with its progress bar, the boot progress, the
// 2 s OSD tick and the set-up button while the menus are open.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/log.h"
#include "common/mux.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "hw/config.h"
#include "hw/oem.h"
#include "hw/sysfiles.h"
#include "localcon.h"
#include "screens.h"

namespace {
constexpr int COMMIT_TICK_MS = 200, BOOT_TICK_MS = 150, BAR_ROW = 12;

// Looks below the unit root, and a stat that fails for whatever reason counts as absent.
bool exists(const char* unitFile) {
  struct stat st;
  return ::stat(unitPath(unitFile).c_str(), &st) == 0;
}

void commitProgressBar(void*) {
  int status = 0;
  // WNOHANG gives 0 while the child still runs, so the main loop is not held up. A waitpid error
  // gives -1, which ends the wait and counts as a failed commit below.
  const pid_t done = waitpid(osdMenu.commitChild, &status, WNOHANG);
  if (done == 0) {
    mtvProgressBar(0, BAR_ROW, 7, 1, osdMenu.commitStep++);
    muxTimer(COMMIT_TICK_MS, 1, commitProgressBar, nullptr);
    return;
  }
  const bool ok = done == osdMenu.commitChild && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  osdMenu.commitChild = 0;
  osdScreenDraw(ok ? nullptr : "\nERROR: Commit failed.");
}

void drawBootPage() {
  mtvClear(0);
  if (!oem) {
    mtvDraw1(0, 28, 0, 4, 0xAE);
  } else {
    mtvTitleLine(0, " ", "");
    mtvDraw(0, -1, 2, 7, "%s", oem->product ? oem->product : "");
    if (oem->from && *oem->from) {
      mtvDraw(0, -1, 4, 7, "from");
      mtvDraw(0, -1, 5, 7, "%s", oem->from);
    }
  }
  if (osdMenu.erased) mtvDraw(0, -1, 10, 0x0C, "> All Settings Cleared <");
  else mtvDraw(0, -1, 10, 0x0F, "Booting...");
}

// The number drawn also tells the stage: 1 to 9 until oem is set, then up to 89 while files are
// awaited. Each stage wraps at its top, so only 100 ends the ticks.
void bootProgressTick(void*) {
  int& p = osdMenu.bootProgress;
  if (!oem) {
    oemSetup();
    p = p >= 9 ? 1 : p + 1;
    if (oem) {
      drawBootPage();
      p = 10;
    }
  } else if (!exists(VAR_CONFIG_FILE)) {
    p = p >= 89 ? 10 : p + 1;
  } else if (!exists("/var/png-pipe")) {
    // Keeps this stage at 20 or above: 12 becomes 21, 50 becomes 51, and 89 falls back to 20.
    p = p >= 89 ? 20 : std::max(p, 20) + 1;
  } else {
    readConfigUpdate();
    p = 100;
  }
  mtvProgressBar(0, BAR_ROW, 7, 0, p);
  if (p < 100) {
    muxTimer(BOOT_TICK_MS, 1, bootProgressTick, nullptr);
    return;
  }
  osdMenu.busy = false;
  if (cfgGetN("osdBlank") == 0) {
    osdShowSummary();
  } else {
    osdClose();
  }
}
}  // namespace

void commitStart(bool passwordsOnly) {
  mtvClear(0);
  osdTitle("Commit changes");
  mtvDraw(0, 2, 2, 7, "Committing changes to settings and applying them now.");
  mtvDraw(0, -1, 6, 0x0F, "Please wait...");
  const pid_t child = fork();
  if (child < 0) _pdie("doCommitWithProgress", "fork");
  if (child == 0) {
    // The password step runs only if the save returned 0; the exit status is 0 only if both did.
    // _exit keeps the child from flushing stdio buffers copied from the parent.
    if (passwordsOnly) _exit(updateCfgSave() != 0 || updateCfgPasswd() != 0 ? 1 : 0);
    _exit((commitCfgChanges() & 0xFF) != 0 ? 1 : 0);
  }
  osdMenu.commitChild = child;
  osdMenu.commitStep = 0;
  // Must precede the first poll: if the child has already ended, that call redraws the screen and
  // clears busy, and setting it afterwards would leave keys ignored.
  osdMenu.busy = true;
  commitProgressBar(nullptr);
}

void osdBootStart(int erased) {
  osdMenu.erased = erased != 0;
  drawBootPage();
  osdOpen();
  mtvProgressBar(0, BAR_ROW, 7, 0, 0);
  osdMenu.busy = true;
  osdMenu.bootProgress = 0;
  muxTimer(BOOT_TICK_MS, 1, bootProgressTick, nullptr);
}

void osdBootScreen(int erased) { osdBootStart(erased); }

void osdTick(void*) {
  if (!lcOsd.open) return;
  if (osdMenu.cur == SCR_ACCESS_REQUEST) {
    a4cTick();
    return;
  }
  // A changed configuration redraws only the idle summary page, so an editor open on another
  // screen keeps its text.
  if (osdMenu.cur == NO_SCREEN && !osdMenu.busy && readConfigUpdate()) osdScreenDraw(nullptr);
  // Set to 5 by the button, this closes the OSD on the fifth tick, 8 to 10 s later; 0 stays off.
  if (osdMenu.displayCountdown && --osdMenu.displayCountdown == 0) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "OSD display timeout");
    osdClose();
  }
}

// Each press restarts the countdown, even while busy. Going straight to osdGoTo passes by the
// login check in osdScreenEnter.
void osdMenuButton() {
  osdMenu.displayCountdown = 5;
  if (osdMenu.busy) return;
  if (osdMenu.cur == SCR_REMOTE_ACTIVE) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "Setup button: select eject feature.");
    osdGoTo(SCR_CONFIRM_EJECT);
  } else if (osdMenu.cur == SCR_CONFIRM_EJECT) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "Setup button: confirm eject.");
    osdGoTo(SCR_TAKEN_BACK);
  }
}

void osdShowMenus() {
  lockoutIconOff();
  int first = NO_SCREEN;
  switch (cfgGetN("kickable")) {
    case 1: first = exists(REMOTE_LOCKOUT_FILE) ? SCR_LOCAL_DISABLED : SCR_LOCAL; break;
    case 2: first = lockoutIsActive() ? SCR_REMOTE_ACTIVE : NO_SCREEN; break;
    default: break;
  }
  // Cleared first so that osdGoTo records the summary as the previous screen, and Back from the
  // first page leads there.
  osdMenu.cur = NO_SCREEN;
  if (first == NO_SCREEN) osdScreenDraw(nullptr);
  else osdGoTo(first);
  if (lcOsd.open) mtvOpen(0);
  else osdOpen();
}
