// Stand-ins for the in-view windows, menus, notices, the toolbar and the
// in-view login window. No window ever exists: events are never taken, no
// tile is covered, and what would open a window says once that it cannot.
#include "common/log.h"
#include "common/seam.h"
#include "seams/seams.h"
#include "session/rfb_start_internal.h"

namespace {
constexpr const char* TOOLBAR = "the toolbar";
}  // namespace

void winInit() { seamNotBuilt(TOOLBAR); }

void vctrlMainMenu(vncClient_t*) { seamNotBuilt("the in-view menu"); }
void vctrlViewOnly(vncClient_t*) { seamNotBuilt("the \"Viewing Only\" notice"); }
void vctrlRemoteControlFloater(vncClient_t*, int) { seamNotBuilt("the control floater"); }
void vctrlDebugKey(vncClient_t*, int) { seamNotBuilt("the in-view menus' key handler"); }
void vctrlWelcome(vncClient_t*) { seamNotBuilt("the welcome window"); }
void vctrlInfoWindow(vncClient_t*, const char* text, int) {
  seamNotBuilt("the information window");
  // The text is still worth having: it is what the viewer would have read.
  logIt(LOG_PRIO_LOCAL0_NOTICE, "rfbs: information: %s", text);
}
void vctrlInfoOff(vncClient_t*) {}

void tbStartup(vncClient_t*) { seamNotBuilt(TOOLBAR); }
void tbShow(vncClient_t*, int, int) {}
void tbMarkAutoSync(vncClient_t*) {}
void topbarStartWithFloater(vncClient_t*) { seamNotBuilt("the floating toolbar"); }
void lgStartWindow(vncClient_t*) { seamNotBuilt("the in-view login window"); }

int lgRefuseInViewLogin(vncClient_t* cl) {
  seamNotBuilt("the in-view login (fancyLogin, radiusEnable)");
  vncRefuse(cl, "The login window is not available on this unit yet; connect through a scaled view or with "
                "fancyLogin and radiusEnable off.");
  return -1;
}
