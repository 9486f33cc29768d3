// Stand-ins for the parts of the server that are not built yet: the in-view
// window toolkit with its menus, notices, login window and toolbar, and the
// network housekeeping of the board library. Each is declared here under the
// name the finished part will have, and defined in this folder; each says
// once through seamNotBuilt that its feature is missing and then behaves as
// the caller needs when the feature is absent (no window is visible, no
// window takes an event). Building a feature means deleting its stand-in.
#pragma once
#include <cstdint>

struct vncClient_t;

#include "rfbs/win.h"

// Builds what the windows of every session share, before any fork.
void winInit();

// ---- menus, notices and the information and welcome windows (windows.cpp) ----
void vctrlMainMenu(vncClient_t* cl);
void vctrlViewOnly(vncClient_t* cl);
void vctrlRemoteControlFloater(vncClient_t* cl, int hasControl);
// The menus' key handler, here for a popup request from the command channel.
void vctrlDebugKey(vncClient_t* cl, int key);
void vctrlWelcome(vncClient_t* cl);
// The information window with text, closed after ms; hidden.
void vctrlInfoWindow(vncClient_t* cl, const char* text, int ms);
void vctrlInfoOff(vncClient_t* cl);

// ---- the toolbar and the in-view login window (windows.cpp) ----
void tbStartup(vncClient_t* cl);
void tbShow(vncClient_t* cl, int on, int resize);
void tbMarkAutoSync(vncClient_t* cl);
void topbarStartWithFloater(vncClient_t* cl);
void lgStartWindow(vncClient_t* cl);
// The in-view login (also the only way to RADIUS logins) cannot be offered:
// refuses the viewer with a reason it shows. Always -1.
int lgRefuseInViewLogin(vncClient_t* cl);

// ---- the board library's network housekeeping (housekeeping.cpp) ----
// After a child process ended (log truncation) and once a second (the
// periodic gratuitous ARP).
void houseKeeping();
void houseKeepingSecond();
