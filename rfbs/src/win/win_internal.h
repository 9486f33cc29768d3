// The toolkit's process state and the helpers its files share.
#pragma once
#include "rfbs/win.h"

struct winState_t {
  win_t* all = nullptr;                      // every window, newest first
  win_t* stack[MAX_VISIBLE_WINS] = {};       // visible windows, 0 topmost
  int numVisible = 0;
  win_t* bar = nullptr;
  int loCol = 0, hiCol = -1, loRow = 0, hiRow = -1;  // coverage box (tiles), hiCol -1: empty
  winObj_t* grab = nullptr;
  int lastButtons = 0, lastX = 0, lastY = 0;
  uint32_t lastKey = 0;                      // a text field's remembered key press
  int caretOn = 0;                           // blink phase
  win_t* exclusive = nullptr;
  blt_t* scratch = nullptr;                  // compositor cut-outs, hover copies
};
extern winState_t winState;

const winOutput_t& winOut();
// Frame size of the window's viewer.
int winFrameW(const win_t* win);
int winFrameH(const win_t* win);
// The topmost visible window whose rectangle holds the pixel, or null.
win_t* winAt(int x, int y);
inline bool winFramed(const win_t* w) { return !(w->flags & (WIN_BAR | WIN_BORDERLESS)); }
inline bool winVisible(const win_t* w) { return (w->flags & WIN_VISIBLE) != 0; }
// The image an object shows: its item's, else its own.
blt_t* objImage(winObj_t* obj);
