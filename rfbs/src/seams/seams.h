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

// ---- the in-view window toolkit (windows.cpp) ----
// The viewer's pointer or key event offered to the visible windows: 1 when a
// window took it. No window is ever visible: 0.
int winPointerEvent(vncClient_t* cl, int x, int y, int buttons);
int winKeyEvent(vncClient_t* cl, int down, uint32_t keysym);
// Tile row `row` meets a visible window / tile (row, col) lies under one: never.
int winRowCovered(int row);
int winTileCovered(int row, int col);
// Redraws every visible window (there are none).
void winRedrawAll(vncClient_t* cl);
// The frame size changed (toolbar: the toolbar band is on).
void winScreenResized(vncClient_t* cl, int toolbar, int w, int h);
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
