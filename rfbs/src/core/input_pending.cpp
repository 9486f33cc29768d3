// Seams for the parts of the session that come later: the in-view windows,
// menus and notices, the toolbar and the ADC colour presets. Each says once
// that it is not there yet and otherwise behaves as "no window took it".
#include <cstdio>

#include "common/log.h"
#include "input_internal.h"
#include "rfbs/client.h"

namespace {
void notYet(const char* what) {
  // One line per kind and process: a viewer tapping keys must not flood the log.
  static const char* said[16];
  static int count = 0;
  for (int i = 0; i < count; i++)
    if (said[i] == what) return;
  if (count < 16) said[count++] = what;
  logIt(LOG_PRIO_LOCAL0_NOTICE, "rfbs: %s is not there yet", what);
}
}  // namespace

namespace pendingWindows {
int pointerEvent(vncClient_t*, int, int, int) { return 0; }
int keyEvent(vncClient_t*, int, uint32_t) { return 0; }
void mainMenu(vncClient_t*) { logIt(LOG_PRIO_LOCAL0_NOTICE, "rfbs: the in-view menu is not there yet"); }
void viewOnlyNotice(vncClient_t*) { notYet("the \"Viewing Only\" notice"); }
void controlFloater(vncClient_t*, int) { notYet("the control floater"); }
void menuKey(vncClient_t*, int) { notYet("the in-view menus' key handler"); }
void markAutoSync(vncClient_t*) {}
void redrawAll(vncClient_t*) {}
void infoWindow(vncClient_t*, const char* text, int) {
  notYet("the information window");
  logIt(LOG_PRIO_LOCAL0_NOTICE, "rfbs: information: %s", text);
}
void infoOff(vncClient_t*) {}
void welcome(vncClient_t*) { notYet("the welcome window"); }
int loadPreset(screen_t*, int) { return -1; }
}  // namespace pendingWindows
