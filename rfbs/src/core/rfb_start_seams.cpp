// The in-view windows (toolbar, welcome and login windows, the window
// toolkit's frame size, the phase-progress check) are not built yet. The
// session start calls them here; each says once that it is missing. The one
// path that cannot go on without them, the in-view login (also the way to
// RADIUS logins), refuses the viewer plainly.
#include "common/log.h"
#include "rfb_start_internal.h"

namespace {
void missingOnce(bool* said, const char* what) {
  if (*said) return;
  *said = true;
  logIt(LOG_PRIO_LOCAL0_NOTICE, "VNC: %s is not built yet; the session goes on without it.", what);
}
}  // namespace

void rfbSeamInitWindows() {}

void rfbSeamToolbarStartup(vncClient_t*) {
  static bool said = false;
  missingOnce(&said, "the toolbar");
}

void rfbSeamLoginWindow(vncClient_t*) {
  logIt(LOG_PRIO_LOCAL0_ERR, "VNC: the in-view login window is not built yet.");
}

void rfbSeamWelcomeWindow(vncClient_t*) {
  static bool said = false;
  missingOnce(&said, "the welcome window");
}

void rfbSeamToolbarFloater(vncClient_t*) {
  static bool said = false;
  missingOnce(&said, "the floating toolbar");
}

void rfbSeamScreenResized(vncClient_t*) {}

void rfbSeamPhaseProgressTimer(vncClient_t*) {}

int rfbSeamRefuseInViewLogin(vncClient_t* cl) {
  logIt(LOG_PRIO_LOCAL0_ERR,
        "VNC: the in-view login (fancyLogin/radiusEnable) is not built yet; connection refused.");
  vncRefuse(cl, "The login window is not available on this unit yet; connect through a scaled view or with "
                "fancyLogin and radiusEnable off.");
  return -1;
}
