// The in-view menus' entry points that the session calls: the main menu,
// notices, the welcome and information windows and the phase-search
// progress. What the toolbar shares with the menus is in rfbs/toolbar_menus.h.
#pragma once
#include <cstdint>

struct vncClient_t;

#include "rfbs/inview.h"
#include "rfbs/win.h"
#include "rfbs/ipmi.h"
#include "rfbs/toolbar_menus.h"


// ---- menus, notices and the information and welcome windows (menus/) ----
void vctrlViewOnly(vncClient_t* cl);
void vctrlRemoteControlFloater(vncClient_t* cl, int hasControl);
// The menus' key handler, here for a popup request from the command channel.
int vctrlDebugKey(vncClient_t* cl, int key);
// A new welcome window, not shown yet.
win_t* vctrlWelcome(vncClient_t* cl);
// The information window with text on top, closed after ms; hidden.
void vctrlInfoWindow(vncClient_t* cl, const char* text, int ms);
void vctrlInfoOff(vncClient_t* cl);
// The phase-search progress window (vctrlCheckPhaseProgress), as the
// session's 250 ms periodic timer (argument: the session).
void vctrlCheckPhaseProgressTimer(void* vc);
inline constexpr int PHASE_PROGRESS_MS = 250;
