// The in-view menus' entry points that the session, the toolbar and the
// server call: the main menu, notices, the welcome and information windows,
// and the actions behind the toolbar's and floater's buttons.
#pragma once
#include <cstdint>

struct vncClient_t;

#include "rfbs/inview.h"
#include "rfbs/win.h"
#include "rfbs/ipmi.h"


// ---- menus, notices and the information and welcome windows (menus/) ----
void vctrlMainMenu(vncClient_t* cl);
void vctrlViewOnly(vncClient_t* cl);
void vctrlRemoteControlFloater(vncClient_t* cl, int hasControl);
// The menus' key handler, here for a popup request from the command channel.
int vctrlDebugKey(vncClient_t* cl, int key);
// A new welcome window, not shown yet.
win_t* vctrlWelcome(vncClient_t* cl);
// A new welcome window made the session's welcome window and shown.
void vctrlWelcomeShow(vncClient_t* cl, int noRedraw);
// The information window with text on top, closed after ms; hidden.
void vctrlInfoWindow(vncClient_t* cl, const char* text, int ms);
void vctrlInfoOff(vncClient_t* cl);

// ---- actions of the toolbar and the floater (menus/) ----
// Each opens a window or runs a command of the in-view menus.
void vctrlMouseResync(winObj_t* obj, winEvent_t* ev);
void vctrlAutoPhase(winObj_t* obj, winEvent_t* ev);
void vctrlPs2Reset(winObj_t* obj, winEvent_t* ev);
void vctrlUsbReplug(winObj_t* obj, winEvent_t* ev);
void vctrlThumbnail(winObj_t* obj, winEvent_t* ev);
void vctrlHardReset(winObj_t* obj, winEvent_t* ev);
void vctrlPowerToggle(winObj_t* obj, winEvent_t* ev);
void vctrlSendVirtKey(winObj_t* obj, winEvent_t* ev);
void vctrlAltKey(winObj_t* obj, winEvent_t* ev);
void vctrlCtrlKey(winObj_t* obj, winEvent_t* ev);
void vctrlKvmMenuKey(winObj_t* obj, winEvent_t* ev);
void vctrlBandwidth(winObj_t* obj, winEvent_t* ev);
void diVideoTuning(winObj_t* obj, winEvent_t* ev);
void diVirtKeys(winObj_t* obj, winEvent_t* ev);
void diDiskMenu(winObj_t* obj, winEvent_t* ev);
void diDebugHelp(winObj_t* obj, winEvent_t* ev);
// Paste of the viewer's cut text into the host (session/paste.cpp).
void pasteStart(vncClient_t* cl);
