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
void ipmiStartWindow(winObj_t*, winEvent_t*) { seamNotBuilt("the IPMI window"); }

// The IPMI client: no power service to ask yet, so every command fails.
int ipmiAvailable() { return 0; }
int ipmiCommand(vncClient_t*, int) { return seamNotBuilt("the IPMI client"); }
