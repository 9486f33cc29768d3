// The "Information" window: one line of text for the viewer, closed by a
// click on it or after the given time. The same text again keeps the window
// (and restarts its time); other text replaces it.
#include <cstdio>
#include <cstring>

#include "menus/menus.h"
#include "rfbs/blt.h"
#include "rfbs/client.h"
#include "rfbs/colours.h"

namespace {
constexpr int TEXT_FACE = 0, TEXT_SIZE = 14;
// The last text shown (longer texts are remembered in part).
char lastText[INFO_TEXT_MAX + 1];

// True when text is what the window shows: equal up to what was remembered.
bool showsText(const char* text) {
  const size_t n = strlen(lastText);
  return strncmp(lastText, text, n) == 0 && (text[n] == '\0' || n == INFO_TEXT_MAX);
}
}  // namespace

void vctrlInfoWindow(vncClient_t* vc, const char* text, int ms) {
  if (!vc->infoWin || !showsText(text)) {
    winDestroy(&vc->infoWin);
    blt_t* img = nullptr;
    bltRenderText(&img, TEXT_FACE, TEXT_SIZE, COLOUR_BACKGROUND, COLOUR_TEXT, 0, text);
    my_assert(img);
    win_t* win = winCreate(vc, "Information", img->w + 2, img->h + 2);
    my_assert(win);  // "win"
    winObj_t* o = winAddImage(win, -1, -1, img);
    objSetHandler(o, weButtonUp, winCloseCb);
    winMove(win, win->x, win->y / 2);
    vc->infoWin = win;
    snprintf(lastText, sizeof lastText, "%s", text);
  }
  // On top: a window already up is taken off the stack first.
  winSetVisible(vc->infoWin, 0, 1);
  winSetVisible(vc->infoWin, 1, 0);
  winSetTimer(vc->infoWin, 0, ms, winCloseCb);
}

void vctrlInfoOff(vncClient_t* vc) { winSetVisible(vc->infoWin, 0, 0); }

