// Stand-ins for the in-view menus, notices and the actions the toolbar
// offers for them: each says once that it is not built yet.
#include "common/log.h"
#include "common/seam.h"
#include "seams/seams.h"
#include "session/rfb_start_internal.h"

void vctrlWelcome(vncClient_t*) { seamNotBuilt("the welcome window"); }
void vctrlInfoWindow(vncClient_t*, const char* text, int) {
  seamNotBuilt("the information window");
  // The text is still worth having: it is what the viewer would have read.
  logIt(LOG_PRIO_LOCAL0_NOTICE, "rfbs: information: %s", text);
}
void vctrlInfoOff(vncClient_t*) {}

// The toolbar's and floater's buttons for what the menus bring.
