// The stack of visible windows, the coverage the video path asks about,
// moving windows, and the compositor that decides tile by tile whether the
// viewer gets window pixels or the captured picture.
#include <algorithm>

#include "common/log.h"
#include "rfbs/client.h"
#include "win/win_internal.h"

namespace {

// Keeps the visible windows in winState.stack, index 0 on top, and sends each screen area from the
// window that owns it or from the captured picture. winSetVisible and winMove change the stack or
// a position, then refresh the coverage box, and only then redraw, because winRedrawArea consults
// that box. Ownership is decided by a tile's top left pixel, which works because winMove puts
// windows on tile corners.
constexpr int TILE = 16;

int stackIndex(const win_t* win) {
  for (int i = 0; i < winState.numVisible; i++)
    if (winState.stack[i] == win) return i;
  return -1;
}

bool holds(const win_t* w, int x, int y) { return x >= w->x && x < w->x + w->w && y >= w->y && y < w->y + w->h; }

void sendVideo(vncClient_t* vc, int x, int y, int w, int h) {
  if (w > 0 && h > 0) winOut().sendRedraw(vc, x, y, w, h);
}

// The bar's row test, supplied by the toolbar; no toolbar: never.
int barRowCovered(int row) {
  // The bar is left out of the coverage box, so winRedrawArea has to ask for its rows separately.
  const win_t* bar = winState.bar;
  return bar && winVisible(bar) && row * TILE >= bar->y && row * TILE < bar->y + bar->h;
}

}  // namespace

// Searches from the top down, so the first hit is the window seen at that pixel.
win_t* winAt(int x, int y) {
  for (int i = 0; i < winState.numVisible; i++)
    if (holds(winState.stack[i], x, y)) return winState.stack[i];
  return nullptr;
}

int winNumVisible() { return winState.numVisible; }
win_t* winVisibleAt(int i) { return i >= 0 && i < winState.numVisible ? winState.stack[i] : nullptr; }
win_t* winBar() { return winState.bar; }

// Moves the topmost unframed window to the bottom when a framed one lies there: floater, A, B
// becomes A, B, floater. It moves one window per call and does nothing if the bottom one is
// already unframed.
void winSinkFloaters() {
  const int n = winState.numVisible;
  if (n < 2 || !winFramed(winState.stack[n - 1])) return;
  for (int i = 0; i < n; i++) {
    win_t* w = winState.stack[i];
    if (winFramed(w)) continue;
    std::copy(winState.stack + i + 1, winState.stack + n, winState.stack + i);
    winState.stack[n - 1] = w;
    return;
  }
}

void winComputeCoverage() {
  // An empty box: hiCol stays -1 if no window other than a bar is visible, and the tests below
  // take that as nothing covered.
  winState.loCol = winState.loRow = 1 << 20;
  winState.hiCol = winState.hiRow = -1;
  for (int i = 0; i < winState.numVisible; i++) {
    const win_t* w = winState.stack[i];
    if (w->flags & WIN_BAR) continue;
    winState.loCol = std::min(winState.loCol, w->x / TILE);
    winState.loRow = std::min(winState.loRow, w->y / TILE);
    // The last pixel counts, not the one after it: x 16 and width 32 end at pixel 47, so columns 1
    // to 2.
    winState.hiCol = std::max(winState.hiCol, (w->x + w->w - 1) / TILE);
    winState.hiRow = std::max(winState.hiRow, (w->y + w->h - 1) / TILE);
  }
}

// The box rejects most tiles cheaply; only those inside it walk the stack.
int winTileCovered(int row, int col) {
  if (winState.hiCol < 0 || col < winState.loCol || col > winState.hiCol || row < winState.loRow ||
      row > winState.hiRow)
    return 0;
  return winAt(col * TILE, row * TILE) != nullptr;
}

int winRowCovered(int row) {
  if (winState.hiCol < 0 || row < winState.loRow || row > winState.hiRow) return 0;
  // With a single window the box is that window, so the row is covered. With more, the box may
  // span gaps: windows on rows 0 to 3 and 10 to 12 leave row 6 free.
  if (winState.numVisible <= 1) return 1;
  for (int i = 0; i < winState.numVisible; i++) {
    const win_t* w = winState.stack[i];
    if (row * TILE + TILE > w->y && row * TILE < w->y + w->h) return 1;
  }
  return 0;
}

// Takes x and y relative to the window and judges by the rectangle's four corners. A hidden window
// counts as obscured, since winAt can't return it.
int winIsObscured(win_t* win, int x, int y, int w, int h) {
  if (winState.numVisible > 0 && winState.stack[0] == win) return 0;
  const int ax = win->x + x, ay = win->y + y;
  const int corners[4][2] = {{ax, ay}, {ax + w - 1, ay}, {ax, ay + h - 1}, {ax + w - 1, ay + h - 1}};
  for (const auto& c : corners)
    if (winAt(c[0], c[1]) != win) return 1;
  return 0;
}

// Does nothing if the window is already in the wanted state, so showing a visible window does not
// raise it. noRedraw holds back the drawing and the menu pointer messages, but the stack, the
// coverage and the pointer are still brought up to date.
void winSetVisible(win_t* win, int show, int noRedraw) {
  if (!win || (winVisible(win) ? 1 : 0) == (show ? 1 : 0)) return;
  vncClient_t* vc = win->vc;
  if (show) {
    my_assert(winState.numVisible + 1 != MAX_VISIBLE_WINS);  // "numVisible != MAX_VISIBLE_WINS"
    // Source and target overlap, so the copy runs from the end to free index 0.
    std::copy_backward(winState.stack, winState.stack + winState.numVisible,
                       winState.stack + winState.numVisible + 1);
    winState.stack[0] = win;
    winState.numVisible++;
    win->flags |= WIN_VISIBLE;
  } else {
    const int i = stackIndex(win);
    if (i >= 0) {
      std::copy(winState.stack + i + 1, winState.stack + winState.numVisible, winState.stack + i);
      winState.numVisible--;
    }
    win->flags &= ~WIN_VISIBLE;
    for (winObj_t* o = win->objs; o; o = o->next) o->inside = 0;
  }
  winSinkFloaters();
  winComputeCoverage();
  if (!noRedraw) {
    if (!show)
      winRedrawArea(win, 1, 0, win->x, win->y, win->w, win->h);
    else if (winFramed(win) || winState.numVisible == 1)
      winRedraw(win);
    else
      winRedrawArea(win, 1, 1, win->x, win->y, win->w, win->h);
    if (vc && winState.numVisible == 0)
      winOut().menuPtr(vc, false, 0, 0);
    else if (vc && winState.numVisible == 1)
      winOut().menuPtr(vc, true, vc->ptrX, vc->ptrY);
  }
  if (vc && winState.numVisible > 0) {
    // Plays the pointer to the corner and back to its real place, so that it is matched against
    // the new stack.
    winPointerEvent(vc, 0, 0, 0);
    winPointerEvent(vc, 0, vc->ptrX, vc->ptrY);
  }
}

void winShowOnly(win_t* win) {
  for (int i = winState.numVisible - 1; i >= 0; i--) {
    // A hide also runs pointer events, which may change the stack, so the index is checked again
    // before use.
    if (i >= winState.numVisible) continue;
    win_t* w = winState.stack[i];
    if (w != win && winFramed(w)) winSetVisible(w, 0, 0);
  }
  winSetVisible(win, 1, 0);
}

void winHideAll() {
  for (int i = winState.numVisible - 1; i >= 0; i--) {
    if (i >= winState.numVisible) continue;
    win_t* w = winState.stack[i];
    if (!(w->flags & WIN_BAR)) winSetVisible(w, 0, 0);
  }
}

void winMove(win_t* win, int x, int y) {
  my_assert(x >= 0);
  my_assert(y >= 0);
  // Rounds up to a tile: 1 becomes 16, 16 stays, 17 becomes 32.
  x = (x + 15) & ~15;
  y = (y + 15) & ~15;
  if (x == win->x && y == win->y) return;
  if (!winVisible(win)) {
    win->x = x;
    win->y = y;
    return;
  }
  const int ox = win->x, oy = win->y, fw = winFrameW(win), fh = winFrameH(win);
  // A copy needs its source and destination inside the viewer's frame (real
  // viewers drop the connection otherwise): after the frame shrank, the
  // window is hidden at its old place and shown at the new one instead.
  const bool fits = ox + win->w <= fw && oy + win->h <= fh && x + win->w <= fw && y + win->h <= fh;
  if (!fits) {
    // Has to come before the new position is stored, as hiding redraws the area at the window's
    // current x and y. Showing it again puts it at the front of the stack.
    winSetVisible(win, 0, 0);
    win->x = x;
    win->y = y;
    winSetVisible(win, 1, 0);
    return;
  }
  winOut().shiftArea(win->vc, ox, oy, win->w, win->h, x, y);
  win->x = x;
  win->y = y;
  // The strips below have to be judged by the new position, or the old place would still count as
  // covered.
  winComputeCoverage();
  const int ux = std::min(ox, x), uy = std::min(oy, y);
  const int uw = std::max(ox, x) + win->w - ux, uh = std::max(oy, y) + win->h - uy;
  const int dx = x - ox, dy = y - oy;
  // Redraws what the move uncovered, within the box round both places. A window 160 wide going
  // from x 16 to 48 gives a box of 192 and a strip from 16 to 47 on the left.
  if (dx > 0) winRedrawArea(win, 1, 0, ux, uy, dx, uh);
  if (dx < 0) winRedrawArea(win, 1, 0, ux + uw + dx, uy, -dx, uh);
  if (dy > 0) winRedrawArea(win, 1, 0, ux, uy, uw, dy);
  if (dy < 0) winRedrawArea(win, 1, 0, ux, uy + uh + dy, uw, -dy);
}

void winScreenResized(vncClient_t* vc, int redraw, int width, int height) {
  for (win_t* w = winState.all; w; w = w->next) {
    if (w->vc != vc || (w->flags & WIN_BAR)) continue;
    // Windows that now hang over the edge go to the corner; one wider than the screen stays, as
    // moving it would not make it fit.
    if ((w->x + w->w > width || w->y + w->h > height) && w->w <= width) winMove(w, 0, 0);
  }
  win_t* bar = winState.bar;
  if (!bar || bar->vc != vc || !winVisible(bar)) return;
  // The band starts on a tile row: the captured height rounded up to a tile.
  const int captured = (winOut().capturedHeight() + TILE - 1) & ~(TILE - 1);
  // A captured height of 1080 gives 1088, unless the frame is too short for the bar below that;
  // then the bar moves up, but not above 0.
  const int y = std::max(0, std::min(height - WIN_BAR_H, captured));
  if (bar->y == y && bar->x == 0) {
    if (redraw) winRedraw(bar);
    return;
  }
  winSetVisible(bar, 0, !redraw);
  bar->x = 0;
  bar->y = y;
  winSetVisible(bar, 1, !redraw);
}

void winRedraw(win_t* win) {
  if (win && winVisible(win)) winOut().sendBlt(win->vc, win->x, win->y, win->contents);
}

void winRedrawAll(vncClient_t* vc) {
  // From the bottom up, so that upper windows paint over lower ones.
  for (int i = winState.numVisible - 1; i >= 0; i--)
    if (winState.stack[i]->vc == vc) winRedraw(winState.stack[i]);
}

// Repairs a screen area. tileWise forces the tile by tile walk even with one window, as needed
// when a window has gone or moved; skipTop leaves out tiles owned by the topmost window.
void winRedrawArea(win_t* win, int tileWise, int skipTop, int x, int y, int w, int h) {
  vncClient_t* vc = win->vc;
  if (!vc || w <= 0 || h <= 0) return;
  // On a slow link the picture under a window is left to the next update
  // pass (the window senders forgot those tiles), unless the view is hidden.
  const bool video = !((vc->linkFlags & LINK_SLOW) && !(vc->mode & MODE_HIDDEN));
  if (winState.numVisible == 0 || (winState.numVisible == 1 && !tileWise)) {
    if (video) sendVideo(vc, x, y, w, h);
    return;
  }
  // Widens the area to whole tiles: x 10 and width 30 give columns 0 to 2, pixels 0 to 47.
  const int firstCol = x / TILE, endCol = (x + w + TILE - 1) / TILE;
  for (int row = y / TILE; row * TILE < y + h; row++) {
    const int py = row * TILE;
    if (!winRowCovered(row) && !barRowCovered(row)) {
      if (video) sendVideo(vc, firstCol * TILE, py, (endCol - firstCol) * TILE, TILE);
      continue;
    }
    int col = firstCol;
    while (col < endCol) {
      // Neighbouring tiles with the same owner are joined into one run, so each run costs one
      // send.
      win_t* owner = winAt(col * TILE, py);
      int end = col + 1;
      while (end < endCol && winAt(end * TILE, py) == owner) end++;
      const int rx = col * TILE, rw = (end - col) * TILE;
      if (!owner) {
        if (video) sendVideo(vc, rx, py, rw, TILE);
      } else if (!(skipTop && owner == winState.stack[0])) {
        // The owner's contents are addressed from its own corner, hence the subtraction. The
        // scratch image is shared and refilled for each run.
        bltCreateSub(&winState.scratch, owner->contents, rx - owner->x, py - owner->y, rw, TILE);
        winOut().sendBlt(vc, rx, py, winState.scratch);
      }
      col = end;
    }
  }
}

void winPartialRedraw(win_t* win, winStep_t* item, const winRect_t* old, int clearOld) {
  if (!winVisible(win) || !item->blt) return;
  const winRect_t now{item->posX, item->posY, item->blt->w, item->blt->h};
  const winRect_t was = old ? *old : now;
  const bool topmost = winState.numVisible > 0 && winState.stack[0] == win;
  // The item's image may be sent directly only if no other window owns the corners of its old or
  // new place.
  if (topmost || (!winIsObscured(win, was.x, was.y, was.w, was.h) && !winIsObscured(win, now.x, now.y, now.w, now.h))) {
    if (clearOld && old) winOut().clearRect(win->vc, 0x40, win->x + was.x, win->y + was.y, was.w, was.h);
    winOut().sendBlt(win->vc, win->x + now.x, win->y + now.y, item->blt);
    return;
  }
  // Adding 31 makes up for the start being rounded down: an unmoved item at 20, 30 wide, gives 16
  // and 48, covering 16 to 63. This path sends the window's contents, not the item's image, so the
  // item has to be drawn into them beforehand.
  const int ax = (win->x + std::min(was.x, now.x)) & ~15, ay = (win->y + std::min(was.y, now.y)) & ~15;
  const int aw = (std::max(was.w, now.w) + 31) & ~15, ah = (std::max(was.h, now.h) + 31) & ~15;
  winRedrawArea(win, 1, 1, ax, ay, aw, ah);
}

void winRedrawStep(win_t* win, winStep_t* item) {
  // Uses the stored size as the old rectangle, which may differ from the size of the current
  // image.
  const winRect_t r{item->posX, item->posY, item->sizeW, item->sizeH};
  winPartialRedraw(win, item, &r, 0);
}
