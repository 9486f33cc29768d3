// The first windows built on the toolkit (rfbs/win.h): the in-view login
// window and the toolbar band with its floater. Each session process has its
// own copies; the toolbar is built once before the sessions are forked.
#pragma once
#include <cstdint>

#include "rfbs/win.h"

struct vncClient_t;

// ---- the in-view login ----
// Opens the modal login window of a session whose login is pending. Until it
// succeeds only this window takes the viewer's keys and pointer.
void lgStartWindow(vncClient_t* vc);
// The "Login" action, the cancel actions (close box, Escape, 120 s time-out).
void lgOkay(winObj_t* obj, winEvent_t* ev);
void lgCancelTimeout(winObj_t* obj, winEvent_t* ev);
void lgCancelKey(winObj_t* obj, winEvent_t* ev);
// Failed attempts of this session after which it ends.
inline constexpr int LG_MAX_FAILURES = 3;
inline constexpr int LG_TIMEOUT_MS = 120000;

// ---- the toolbar and the floater ----
// Once in the server process before any fork.
void tbSetup(vncClient_t* vc);
// A session's start: link-profile edits and the 1.5 s refresh.
void tbStartup(vncClient_t* vc);
inline constexpr int TB_REFRESH_MS = 1500;
void tbUpdate(int send);
void tbShow(vncClient_t* vc, int show, int resize);
// Whether the band is on (the frame then has its 32 rows); the session sets
// it from its user's preferences before it announces the frame.
int tbIsShown();
void tbSetShown(int shown);
void tbToggle(winObj_t* obj, winEvent_t* ev);
void topbarStartWithFloater(vncClient_t* vc);
void topbarStartFloater(vncClient_t* vc, int noRedraw);
// 1 when the toolbar is shown and tile row `row` lies in its band.
int tbRowCovered(int row);
void tbMarkAutoSync(vncClient_t* vc);
void tbRedraw(winObj_t* obj, winEvent_t* ev);
void tbAutoSync(winObj_t* obj, winEvent_t* ev);
void tbPaste(winObj_t* obj, winEvent_t* ev);
void tbMenu(winObj_t* obj, winEvent_t* ev);
void tbLogoClick(winObj_t* obj, winEvent_t* ev);
// The floater's place: the calmest block of tiles near the bottom right of
// a frame of cols x rows tiles. colourAt(col, row) gives a tile's
// descriptor colour. Pixels.
struct tbPlace_t {
  int x, y;
};
tbPlace_t tbPlaceFloater(int fw, int fh, int cols, int rows, uint32_t (*colourAt)(int col, int row));
// Forgets the toolbar and the floater (after winResetAll freed them).
void tbDiscard();
// The toolbar and floater windows (null until built).
win_t* tbWindow();
win_t* tbFloaterWindow();
