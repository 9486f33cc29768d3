// The toolbar band under the picture and the floater it folds into: building
// them, showing and hiding, the 1.5 s refresh of their texts and colours, and
// the floater's place on a calm part of the picture.
#include <cstdio>
#include <cstring>

#include "common/tf.h"
#include "common/log.h"
#include "common/mux.h"
#include "hw/disk.h"
#include "hw/oem.h"
#include "indev/indev.h"
#include "rfbs/client.h"
#include "rfbs/colours.h"
#include "rfbs/messages.h"
#include "rfbs/screen.h"
#include "rfbs/update.h"
#include "rfbs/ipmi.h"
#include "rfbs/toolbar_menus.h"
#include "session/paste.h"
#include "win/toolbar_internal.h"
#include "win/win_internal.h"

namespace {

// Runs the toolbar band and the small floater that takes its place when folded. tbSetup adapts the
// item table to the unit and creates the band, tbStartup ties it to a viewer and starts the
// refresh timer, and tbUpdate then carries the viewer's, mouse's and disk's state into texts and
// colours. tbToggle swaps band and floater. The windows, their tables and the last values seen are
// single copies for the process, and tbDiscard resets them in part before another band is built.
constexpr uint8_t GREY = 82, GREEN = 56, WHITE = 255, TEXT = 63, NOT_READY = 7;
constexpr int PLACE_STEPS = 20;

winStep_t tbTable[TB_ITEMS];
winStep_t floaterTable[TB_FLOATER_ITEMS];
win_t* tbWin;
win_t* tbFloater;
blt_t* tbLogo;
int tbShown = 1;
uint32_t lastSupport = ~0u;
int lastViewOnly = -1;  // matches neither state: the first refresh applies everything
uint32_t lastRead, lastWritten;

// The entry keeps its slot and name and changes just its op, so the table's count stays the same.
// This has to happen before winCreateFancy lays the table out.
void hide(const char* var) {
  if (winStep_t* s = stepFind(tbTable, TB_ITEMS, var)) s->op = wsHidden;
}

vncClient_t* session() { return tbWin ? tbWin->vc : nullptr; }

// Key buttons are recognised by their handler, because many of them have no name in the table.
bool keyAction(objHandler_t f) {
  return f == vctrlSendVirtKey || f == vctrlAltKey || f == vctrlCtrlKey || f == vctrlKvmMenuKey;
}

// Tiles outside the map read as colour 0, so the floater search may probe there without a bounds
// check of its own.
uint32_t screenTileColour(int col, int row) {
  return screen && row >= 0 && row < MAX_TILE_Y && col >= 0 && col < MAX_TILE_X
             ? screen->tiles[row][col].descriptor & 0xFFFF
             : 0;
}

void buildFloater(vncClient_t* vc) {
  // The floater is built at the first fold and reused until tbDiscard; later calls return here.
  if (tbFloater) return;
  const int n = tbBuildFloaterTable(floaterTable, tbLogo ? tbLogo : bltBuiltinLogoSmall());
  tbFloater = winCreateFancy(vc, floaterTable, n);
  my_assert(tbFloater);  // "tbFloater"
}

void placeFloater(vncClient_t* vc) {
  const tbPlace_t at = tbPlaceFloater(tbFloater->w / 16, tbFloater->h / 16, vc->maxScreenW / 16,
                                      vc->maxScreenH / 16, screenTileColour);
  winMove(tbFloater, at.x, at.y);
}

// The refresh runs while the band or the floater shows: with the band
// folded it still takes the local administrator's answer to ask-for-control.
void refreshTimer(void*) {
  if ((tbWin && winVisible(tbWin)) || (tbFloater && winVisible(tbFloater))) tbUpdate(1);
}

// A host on the USB high-speed link runs the mouse absolute: nothing drifts,
// so M-AutoSync stays off and shows so.
bool highSpeed(const vncClient_t* vc) { return vc->indev && vc->indev->usbMouseAbsolute; }
uint8_t autoSyncColour(const vncClient_t* vc) {
  return (vc->linkFlags & LINK_AUTOSYNC) && !highSpeed(vc) ? WHITE : GREY;
}

}  // namespace

win_t* tbWindow() { return tbWin; }
void tbDiscard() {
  // The timer goes before the pointers it reads. The windows are not destroyed here, only
  // forgotten, and the reset markers make the next band's first refresh apply its button states in
  // full.
  muxTimerDel(0, refreshTimer, nullptr);
  tbWin = tbFloater = nullptr;
  tbShown = 1;
  lastSupport = ~0u;
  lastViewOnly = -1;
}
win_t* tbFloaterWindow() { return tbFloater; }

const char* vctrlFormatRate(uint32_t rate, int32_t delay, const char** delayOut) {
  // The texts live in static buffers, so a result holds until the next call.
  static char rateText[32], delayText[32], both[64];
  if (rate > 1000) {
    // Rounds to the nearest tenth: 1260 Kbps gives (1260 + 50) / 100 = 13, shown as "1.3 Mbps".
    // Exactly 1000 still reads "1000 Kbps".
    const uint32_t tenths = (rate + 50) / 100;
    snprintf(rateText, sizeof rateText, "%u.%u Mbps", tenths / 10, tenths % 10);
  } else {
    snprintf(rateText, sizeof rateText, "%u Kbps", rate);
  }
  // The delay is in microseconds: 12345 reads "12.3ms", 100000 and above drop the decimal and read
  // "100ms".
  if (delay < 1000)
    snprintf(delayText, sizeof delayText, "<1ms");
  else if (delay <= 99999)
    snprintf(delayText, sizeof delayText, "%d.%dms", delay / 1000, delay % 1000 / 100);
  else
    snprintf(delayText, sizeof delayText, "%dms", delay / 1000);
  if (delayOut) {
    *delayOut = delayText;
    return rateText;
  }
  snprintf(both, sizeof both, "%s/%s", rateText, delayText);
  return both;
}

tbPlace_t tbPlaceFloater(int fw, int fh, int cols, int rows, uint32_t (*colourAt)(int col, int row)) {
  // Counts the tiles under the floater that differ from its top left one; 0 means a plain,
  // single-coloured spot.
  auto disorder = [&](int x, int y) {
    const uint32_t first = colourAt(x, y);
    int n = 0;
    for (int j = 0; j < fh; j++)
      for (int i = 0; i < fw; i++) n += colourAt(x + i, y + j) != first;
    return n;
  };
  // Positions are in 16-pixel tiles and leave one tile free at the right and bottom. A 6 x 2
  // floater on 64 x 48 tiles starts at 57, 45 and walks diagonally up and left until a spot is
  // calm.
  int x = cols - fw - 1, y = rows - fh - 1;
  bool calm = false;
  for (int step = 0; step < PLACE_STEPS && x >= 0 && y >= 0; step++) {
    if (disorder(x, y) == 0) {
      calm = true;
      break;
    }
    x--;
    y--;
  }
  // With no calm spot the floater sits two tiles in from the corner, at 896, 704 for the same
  // sizes; the max keeps it on a frame smaller than itself.
  if (!calm) return {std::max(0, (cols - fw - 2) * 16), std::max(0, (rows - fh - 2) * 16)};
  // From the calm spot it slides back right, then down, as far as the ground stays calm. The
  // disorder is 0 at the start, so "no worse" means still 0.
  for (int step = 0; step < PLACE_STEPS && x + 1 < cols - fw && disorder(x + 1, y) <= disorder(x, y); step++) x++;
  for (int step = 0; step < PLACE_STEPS && y + 1 < rows - fh && disorder(x, y + 1) <= disorder(x, y); step++) y++;
  return {x * 16, y * 16};
}

void tbSetup(vncClient_t* vc) {
  // The brand's logos when the unit has them (kept for the process's life).
  blt_t* logo = bltBuiltinLogo();
  blt_t* small = bltBuiltinLogoSmall();
  bltLogosLoad(&logo, &small);
  tbLogo = small;
  const int n = tbBuildTable(tbTable, small, tbBuiltinIcons());
  // tbBuildTable pads with hidden items, so its count equals TB_ITEMS unless more items were
  // written than the constant allows for.
  my_assert(n == TB_ITEMS);
  if (cfgGetN("externalKvm") == 0) hide("kvmmenu");
  if (!vexa_pcard && !ipmiAvailable()) {
    // No host power wiring: the rule before "Reset" and the two buttons go.
    winStep_t* rule = stepFind(tbTable, TB_ITEMS, "ponly");
    for (int i = 0; rule && i < 3; i++) rule[i].op = wsHidden;
  } else {
    hide("altf4");
    hide("thumb1");
  }
  if (ipmiAvailable()) {
    // The entry is built hidden but with its handler and text in place, so changing the op is
    // enough to turn it into a button.
    stepFind(tbTable, TB_ITEMS, "ipmi")->op = wsButton;
    hide("kvmmenu");
  }
  tbWin = winCreateFancy(vc, tbTable, TB_ITEMS);
  my_assert(tbWin);  // "tbWin"
  // The first wsImage is the logo. Its position is read after winCreateFancy, since the table's
  // entries start out without one.
  for (int i = 0; i < TB_ITEMS; i++)
    if (tbTable[i].op == wsImage) {
      winObj_t* o = objCreate(tbWin, tbTable[i].posX, tbTable[i].posY, tbTable[i].blt);
      objSetHandler(o, weButtonUp, tbLogoClick);
      break;
    }
  winSetVisible(tbWin, 1, 1);
}

void tbStartup(vncClient_t* vc) {
  if (!tbWin) return;
  tbWin->vc = vc;
  // On these links the speed is not for the user to choose: the "minbw" button becomes a label
  // naming the link, loses its handler, and the four bandwidth buttons are disabled.
  if (vc->linkFlags & (LINK_MODEM | LINK_REDUCED_CAPTURE)) {
    winStep_t* min = winFindStep(tbWin, "minbw");
    winUpdateCol(tbWin, 0, "minbw", (vc->linkFlags & LINK_REDUCED_CAPTURE) ? " Extremely Low " : "  Modem Link  ",
                 WHITE);
    if (min) min->doit = nullptr;
    for (const char* v : {"minbw", "avgbw", "maxbw", "autobw"}) winButtonFullDisable(tbWin, v);
  }
  // Deleting first keeps a single refresh timer when a second viewer starts up.
  muxTimerDel(0, refreshTimer, nullptr);
  muxTimer(TB_REFRESH_MS, 0, refreshTimer, nullptr);
}

void tbUpdate(int send) {
  vncClient_t* vc = session();
  if (!tbWin || !vc || !vc->indev) return;
  indevState_t* in = vc->indev;
  // The resize buttons are touched only when the viewer's support mask changes, not at each
  // refresh.
  if (vc->rfbSupport != lastSupport) {
    lastSupport = vc->rfbSupport;
    for (const char* v : {"thumb1", "thumb2", "resize0"}) winButtonEnable(tbWin, send, v, (vc->rfbSupport & FB_RESIZE) != 0);
  }
  const char* delay = nullptr;
  const char* rate = vctrlFormatRate(vc->rateKbps, vc->rtt, &delay);
  winSetText(tbWin, send, "txrate", rate);
  winSetText(tbWin, send, "rtt", delay);
  // The lock LEDs, and the local administrator's answer to ask-for-control:
  // the band is up even while the menu stays closed.
  vctrlUpdateLocks(tbWin, send, 1);
  winUpdateCol(tbWin, 1, "upsmode", in->usbActive ? "USB" : "PS/2", in->notReady ? NOT_READY : WHITE);
  winUpdateCol(tbWin, 1, "mas", nullptr, autoSyncColour(vc));
  diskRereadState();

  const int viewOnly = (vc->mode & MODE_VIEW_ONLY) ? 1 : 0;
  if (viewOnly != lastViewOnly) {
    lastViewOnly = viewOnly;
    // "resync" is set in both branches because the mouse can switch between absolute and relative
    // while view-only stays the same.
    winButtonEnable(tbWin, send, "resync", !viewOnly && !in->usbMouseAbsolute);
    for (const char* v : {"vidtune", "ps2", "usb", "keys"}) winButtonEnable(tbWin, send, v, !viewOnly);
    // Hidden key buttons are skipped, so the state change cannot bring them into play on a unit
    // where tbSetup removed them.
    for (int i = 0; i < TB_ITEMS; i++)
      if (keyAction(tbTable[i].doit) && tbTable[i].op != wsHidden)
        winButtonSetState(tbWin, &tbTable[i], send && winVisible(tbWin), !viewOnly);
  } else {
    winButtonEnable(tbWin, send, "resync", !viewOnly && !in->usbMouseAbsolute);
  }

  const bool present = diskInserted && diskHostAlive;
  // Grey is no disk or no writing, green is traffic since the last refresh, white is idle. If the
  // count goes from 100 to 108 this refresh shows green, and the next, still at 108, white. Both
  // colours are worked out before the counts are stored.
  const uint8_t written = !present || !curDisk.writable ? GREY : curDisk.blocksWritten != lastWritten ? GREEN : WHITE;
  const uint8_t read = !present ? GREY : curDisk.blocksRead != lastRead ? GREEN : WHITE;
  lastWritten = curDisk.blocksWritten;
  lastRead = curDisk.blocksRead;
  winUpdateCol(tbWin, send, "usbW", nullptr, written);
  winUpdateCol(tbWin, send, "usbR", nullptr, read);
  // "Local" is tested first, as it shares personality 2 with "  8M" and differs by reserved2.
  const char* type = curDisk.reserved2 != 0 && curDisk.personality == 2 ? "Local"
                     : curDisk.personality == 0                          ? "Flpy"
                     : curDisk.personality == 2                          ? "  8M"
                                                                         : "  CD";
  winUpdateCol(tbWin, send, "usbType", type, present ? WHITE : GREY);
  winUpdateCol(tbWin, send, "paste", nullptr, !vc->pasteText[0] ? GREY : pasteRunning() ? GREEN : WHITE);

  // Here tbStartup has put the link's name in "minbw"; the colours below would undo its disabled
  // look.
  if (vc->linkFlags & (LINK_MODEM | LINK_REDUCED_CAPTURE)) return;
  const bool slow = vc->linkFlags & LINK_SLOW, fast = vc->linkFlags & LINK_FAST;
  winUpdateCol(tbWin, send, "minbw", nullptr, slow ? WHITE : GREY);
  // The middle button is lit when neither slow nor fast is set. "autobw" has its own flag and can
  // be lit beside one of the three.
  winUpdateCol(tbWin, send, "avgbw", nullptr, slow || fast ? GREY : WHITE);
  winUpdateCol(tbWin, send, "maxbw", nullptr, fast ? WHITE : GREY);
  winUpdateCol(tbWin, send, "autobw", nullptr, (vc->linkFlags & LINK_AUTO) ? TEXT : GREY);
}

int tbIsShown() { return tbShown; }
void tbSetShown(int shown) { tbShown = shown ? 1 : 0; }

void tbShow(vncClient_t* vc, int show, int resize) {
  tbShown = show ? 1 : 0;
  if (tbWin) {
    tbWin->vc = vc;
    winSetVisible(tbWin, tbShown, 1);
  }
  // Unlike tbToggle, this leaves the floater as it is, and the frame is resized only if the caller
  // asks. tbShown is set by then, so tbIsShown already gives the new state.
  if (resize) vncResizeIfNeeded(vc);
  if (tbWin && tbShown) winScreenResized(vc, 0, vc->maxScreenW, vc->maxScreenH);
}

void tbToggle(winObj_t*, winEvent_t*) {
  vncClient_t* vc = session();
  if (!vc) return;
  tbShown = !tbShown;
  // A viewer that takes a new frame size gets a whole new picture; any other
  // keeps its frame, so what the window that goes covered is redrawn.
  const int noRedraw = (vc->rfbSupport & FB_RESIZE) ? 1 : 0;
  if (tbShown) {
    // The floater leaves before the band appears, and the frame is resized once the band is
    // visible.
    if (tbFloater) winSetVisible(tbFloater, 0, noRedraw);
    winSetVisible(tbWin, 1, 1);
    vncResizeIfNeeded(vc);
    winScreenResized(vc, 1, vc->maxScreenW, vc->maxScreenH);
  } else {
    winSetVisible(tbWin, 0, noRedraw);
    // The frame loses the band's rows first, so that the floater is placed
    // in the frame it will live in (placed in the taller one it could end
    // up outside the new frame).
    vncResizeIfNeeded(vc);
    topbarStartFloater(vc, 0);
  }
}

void topbarStartWithFloater(vncClient_t* vc) {
  my_assert(tbWin);  // "tbWin"
  // Starts out folded: the band is hidden and the floater shown without a frame resize here.
  tbShown = 0;
  winSetVisible(tbWin, 0, 1);
  buildFloater(vc);
  placeFloater(vc);
  winSetVisible(tbFloater, 1, 1);
}

void topbarStartFloater(vncClient_t* vc, int noRedraw) {
  buildFloater(vc);
  placeFloater(vc);
  winSetVisible(tbFloater, 1, noRedraw);
}

int tbRowCovered(int row) {
  // Rows are 16 pixels high: with the band at y 768, row 48 starts at 768 and is covered, while
  // row 47 starts at 752 and is not.
  return tbShown && tbWin && winVisible(tbWin) && row * 16 >= tbWin->y && row * 16 < tbWin->y + WIN_BAR_H;
}

void tbMarkAutoSync(vncClient_t*) {
  // The green lasts until the next tbUpdate, which sets the colour from the link flags again.
  if (tbShown && tbWin) winUpdateCol(tbWin, 1, "mas", nullptr, GREEN);
}

void tbMenu(winObj_t*, winEvent_t*) {
  if (vncClient_t* vc = session()) vctrlMainMenu(vc);
}

void tbPaste(winObj_t*, winEvent_t*) {
  if (vncClient_t* vc = session()) pasteStart(vc);
}

void tbAutoSync(winObj_t*, winEvent_t*) {
  vncClient_t* vc = session();
  if (!vc) return;
  vc->linkFlags ^= LINK_AUTOSYNC;
  // With an absolute mouse the flag just toggled is cleared again, so a click leaves it off.
  if (highSpeed(vc)) vc->linkFlags &= ~LINK_AUTOSYNC;
  winUpdateCol(tbWin, 1, "mas", nullptr, autoSyncColour(vc));
}

void tbLogoClick(winObj_t*, winEvent_t*) {
  vncClient_t* vc = session();
  if (vc && winNumVisible() < 5) vctrlWelcomeShow(vc, 0);
}

void tbRedraw(winObj_t*, winEvent_t*) {
  vncClient_t* vc = session();
  if (!vc) return;
  // The capture is refreshed only for a viewer that holds control; the viewer who clicked gets its
  // full redraw either way. The slot is checked before it is used as an index.
  if (screen && vc->slot >= 0 && (screen->slots[vc->slot].flags & SLOT_HAS_CONTROL)) videoRequestRefresh(screen, 1);
  vncFullRedraw(vc);
}
