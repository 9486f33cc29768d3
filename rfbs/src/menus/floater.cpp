// The take-control floater, shown while the local console may veto remote
// control, and the "Please wait" window of the automatic phase search.
#include <cstdio>

#include "menus/menus.h"
#include "rfbs/blt.h"
#include "rfbs/client.h"
#include "rfbs/screen.h"
#include "win/table_writer.h"

namespace {
constexpr int FLOATER_W = 252, FLOATER_H = 14;
constexpr uint8_t FLOATER_BACK = 0x07, FLOATER_TEXT = 63, PROGRESS_TEXT = 63;
constexpr int FLOATER_X = 48, FLOATER_FALLBACK_Y = 736;

winStep_t floaterTable[3];
winStep_t progressTable[5];
win_t* rcFloater = nullptr;
bool progressShown = false;

// A line of text on red inviting the viewer to take control.
blt_t* floaterImage() {
  static blt_t* image = nullptr;
  if (image) return image;
  blt_t* text = nullptr;
  bltRender(&text, 0, 10, FLOATER_BACK, FLOATER_TEXT, BLT_TEXT_TWO_TONE, "Click here to take control");
  bltCreate(&image, FLOATER_W, FLOATER_H, FLOATER_BACK);
  bltCopy(image, text, -1, -1);
  bltFree(&text);
  return image;
}
}  // namespace

void vctrlRemoteControlFloater(vncClient_t* vc, int show) {
  if (!rcFloater && !show) return;
  if (!rcFloater) {
    tableWriter_t w{floaterTable};
    w.add(wsAddX).x(-1).add(wsAddY).y(-12).add(wsImageButton).image(floaterImage()).act(vctrlTakeControl).gap(-1);
    rcFloater = winCreateFancy(vc, floaterTable, w.n);
    my_assert(rcFloater);  // "rcFloater"
    const int y = screen ? screen->rows * 16 - 32 : -1;
    winMove(rcFloater, FLOATER_X, y < 0 ? FLOATER_FALLBACK_Y : y);
  }
  winSetVisible(rcFloater, show, 1);
  winRedraw(rcFloater);
}

void floaterDiscard() {
  rcFloater = nullptr;
  progressShown = false;
}

void vctrlCheckPhaseProgress(vncClient_t* vc) {
  // Windows are full size: a scaled view or a thumbnail has no room for one.
  if ((vc->mode & (MODE_LOGIN_PENDING | MODE_THUMBNAIL)) || vc->scale) return;
  const bool running = screen && screen->autoPhase && screen->phaseProgress != 0;
  if (!running) {
    if (holder.phaseProgress && (holder.phaseProgress->flags & WIN_VISIBLE)) winSetVisible(holder.phaseProgress, 0, 0);
    progressShown = false;
    return;
  }
  if (!holder.phaseProgress) {
    tableWriter_t w{progressTable};
    w.add(wsTitle, "Please wait");
    w.add(wsLabel, "Video adjusting (for phase)...").colour(PROGRESS_TEXT).add(wsNewlineCentre).y(4);
    w.add(wsValue, "100%").var("percent").size(18).add(wsNewlineCentre);
    holder.phaseProgress = winCreateFancy(vc, progressTable, w.n);
    my_assert(holder.phaseProgress);  // "win"
    winMove(holder.phaseProgress, holder.phaseProgress->x, holder.phaseProgress->y / 2);
  }
  char text[16];
  snprintf(text, sizeof text, "%3d%%", screen->phaseProgress);
  winSetText(holder.phaseProgress, 1, "percent", text);
  if (!progressShown) winSetVisible(holder.phaseProgress, 1, 0);
  progressShown = true;
}

void vctrlCheckPhaseProgressTimer(void* vc) { vctrlCheckPhaseProgress(static_cast<vncClient_t*>(vc)); }
