// Shared by the session's message, input, control and link files: the clock
// of the session table, and the calls into parts of the session that are not
// built yet (in-view windows and menus, the toolbar, ADC presets), each a
// plain seam in input_pending.cpp.
#pragma once
#include <cstdint>

struct vncClient_t;
struct screen_t;

// Seconds as the session table counts them (lastActive, the idle rule).
int64_t sessionNowSeconds();
// Forgets the held menu key, the modifier and AltGr state and M-AutoSync's
// state (the input files' process-wide state).
void vncInputStateReset();

namespace pendingWindows {
// The in-view windows' share of a pointer or key event: 1 when a window
// took it (none exist yet: 0).
int pointerEvent(vncClient_t* cl, int x, int y, int buttons);
int keyEvent(vncClient_t* cl, int down, uint32_t keysym);
void mainMenu(vncClient_t* cl);
void viewOnlyNotice(vncClient_t* cl);
void controlFloater(vncClient_t* cl, int hasControl);
void menuKey(vncClient_t* cl, int key);
void markAutoSync(vncClient_t* cl);
void redrawAll(vncClient_t* cl);
void infoWindow(vncClient_t* cl, const char* text, int ms);
void infoOff(vncClient_t* cl);
void welcome(vncClient_t* cl);
// Loads an ADC colour preset (waiting for the picture); 0, or -1 when there
// is none.
int loadPreset(screen_t* s, int preset);
}  // namespace pendingWindows
