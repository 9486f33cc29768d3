// Stand-ins for the in-view menus, notices and the actions the toolbar
// offers for them: each says once that it is not built yet.
#include "common/log.h"
#include "common/seam.h"
#include "seams/seams.h"
#include "session/rfb_start_internal.h"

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

// The toolbar's and floater's buttons for what the menus bring.
void vctrlMouseResync(winObj_t*, winEvent_t*) { seamNotBuilt("the mouse resync action"); }
void vctrlAutoPhase(winObj_t*, winEvent_t*) { seamNotBuilt("the auto-tune action"); }
void vctrlPs2Reset(winObj_t*, winEvent_t*) { seamNotBuilt("the PS/2 reset action"); }
void vctrlUsbReplug(winObj_t*, winEvent_t*) { seamNotBuilt("the USB reset action"); }
void vctrlThumbnail(winObj_t*, winEvent_t*) { seamNotBuilt("the thumbnail actions"); }
void vctrlHardReset(winObj_t*, winEvent_t*) { seamNotBuilt("the host reset action"); }
void vctrlPowerToggle(winObj_t*, winEvent_t*) { seamNotBuilt("the host power action"); }
void vctrlSendVirtKey(winObj_t*, winEvent_t*) { seamNotBuilt("the key-combination buttons"); }
void vctrlAltKey(winObj_t*, winEvent_t*) { seamNotBuilt("the key-combination buttons"); }
void vctrlCtrlKey(winObj_t*, winEvent_t*) { seamNotBuilt("the key-combination buttons"); }
void vctrlKvmMenuKey(winObj_t*, winEvent_t*) { seamNotBuilt("the KVM menu key"); }
void vctrlBandwidth(winObj_t*, winEvent_t*) { seamNotBuilt("the bandwidth buttons"); }
void diVideoTuning(winObj_t*, winEvent_t*) { seamNotBuilt("the video tuning window"); }
void diVirtKeys(winObj_t*, winEvent_t*) { seamNotBuilt("the virtual keys window"); }
void diDiskMenu(winObj_t*, winEvent_t*) { seamNotBuilt("the virtual disk window"); }
void diDebugHelp(winObj_t*, winEvent_t*) { seamNotBuilt("the debug help window"); }
void pasteStart(vncClient_t*) { seamNotBuilt("paste into the host"); }
