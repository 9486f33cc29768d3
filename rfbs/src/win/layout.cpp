// The item-table layout engine: renders the items' images, flows them into
// lines, makes the window, places and draws the items and creates the
// objects of buttons, text fields and shortcuts.
#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "rfbs/colours.h"
#include "win/win_internal.h"

namespace {

// Builds a window from a table of items in three passes over the same array. passImages renders
// the images, because passGeometry needs their sizes to flow the items into lines, and
// winCreateFancy then sizes the window, turns flow positions into window positions, draws, and
// attaches event handlers. Results travel in the items themselves (blt, posX, posY, sizeW, sizeH)
// and in a geometry_t. The window and its objects keep pointers into the table, so it has to stay
// in place while they use it.
constexpr int MAX_LINES = 64;
constexpr int TABS = 10;
constexpr int MESSAGE_MIN_W = 432;

// Operations whose image exists before pass 2, which reads its width and height. Text fields are
// kept out because their image is made only in pass 3, once the window's width is known.
bool isPlaced(int op) {
  return op == wsButton || op == wsImageButton || op == wsLabel || op == wsValue || op == wsMessage ||
         op == wsImage || op == wsPlainButton;
}
bool isButton(int op) { return op == wsButton || op == wsPlainButton || op == wsImageButton; }

void renderButton(winStep_t* s) {
  const int size = s->fontSize ? s->fontSize : 14;
  bltRenderText(&s->blt, 0, size, COLOUR_BACKGROUND, s->disabled ? COLOUR_DISABLED : COLOUR_TEXT, BLT_TEXT_PAD,
                s->text ? s->text : "");
  bltBorder(s->blt, 1, s->disabled ? COLOUR_HEADING : COLOUR_VALUE);
}

// Pass 1: each item's image.
const char* passImages(winStep_t* table, int count) {
  const char* title = nullptr;
  for (int i = 0; i < count; i++) {
    winStep_t* s = &table[i];
    my_assert(s->op >= 0 && s->op <= wsResetLine);  // "unknown op"
    const int size = s->fontSize ? s->fontSize : 14;
    switch (s->op) {
      case wsTitle:
        title = s->text;
        break;
      case wsButton:
        s->blt = nullptr;
        renderButton(s);
        break;
      case wsHeading:
        s->blt = nullptr;
        bltRenderText(&s->blt, 0, 12, COLOUR_BACKGROUND, COLOUR_HEADING, BLT_TEXT_LINE, s->text ? s->text : "");
        // Pass 2 uses y as the extra space between the line above and the heading, so a heading
        // with y 0 gets 4 pixels.
        s->y += 4;
        break;
      case wsLabel:
      case wsPlainButton:
        my_assert(s->text);  // "cur->text"
        s->blt = nullptr;
        bltRenderText(&s->blt, s->face, size, COLOUR_BACKGROUND, s->colour ? s->colour : COLOUR_TEXT,
                      BLT_TEXT_DESCENT, s->text);
        break;
      case wsValue:
      case wsMessage:
        // A missing text still needs an image, since pass 2 reads blt->h without a check.
        if (!s->text) s->text = "?";
        s->blt = nullptr;
        bltRenderText(&s->blt, s->face, size, COLOUR_BACKGROUND, s->colour ? s->colour : COLOUR_VALUE,
                      BLT_TEXT_DESCENT, s->text);
        break;
      case wsImage:
        my_assert(s->blt);  // "cur->blt"
        break;
      case wsVRule:
        // Pass 2 advances the cursor by this x and pass 3 draws the rule near its middle: with 5,
        // at posX + 5 / 2 - 1, one pixel right of posX.
        if (s->x == 0) s->x = 5;
        break;
      case wsImageButton: {
        my_assert(s->blt);
        // The plain image is kept in text; blt becomes the framed one.
        blt_t* plain = s->text ? reinterpret_cast<blt_t*>(const_cast<char*>(s->text)) : s->blt;
        // When the same table is laid out again, text is already set, so the frame goes round the
        // plain image and not round the earlier frame.
        s->text = reinterpret_cast<const char*>(plain);
        s->blt = nullptr;
        // One pixel of border on each side: a 30 by 20 image gives 32 by 22, with the original
        // copied to 1,1.
        bltCreate(&s->blt, plain->w + 2, plain->h + 2, COLOUR_BACKGROUND);
        bltCopy(s->blt, plain, 1, 1);
        bltBorder(s->blt, 1, s->disabled ? COLOUR_HEADING : COLOUR_VALUE);
        break;
      }
      default:
        break;
    }
  }
  return title;
}

// What pass 3 needs from pass 2. lineW and centred are indexed by line number, so both passes have
// to count lines alike; minH is the bottom of the last ended line.
struct geometry_t {
  int lineW[MAX_LINES] = {};
  bool centred[MAX_LINES] = {};
  int widest = 0, minH = 0, lines = 0;
  bool bar = false;
};

// Pass 2: positions in the flow.
void passGeometry(winStep_t* table, int count, geometry_t& g) {
  int x = 0, y = 0, lineH = 0, line = 0;
  int ax = 0, ay = 0, bx = 0, by = 0;
  int tabs[TABS] = {};
  // Ends a line at the cursor: its width is the current x, even if an item moved x back. With y 0,
  // a tallest item of 20 and extraY 5, the next line starts at 25. The assertion catches tables
  // whose restores or negative steps would end a line above the previous one.
  auto endLine = [&](int extraY) {
    if (line < MAX_LINES) g.lineW[line] = x;
    g.widest = std::max(g.widest, x);
    y += lineH + extraY;
    line++;
    my_assert(y >= g.minH);  // "y >= minH"
    g.minH = y;
    lineH = 0;
    x = 0;
  };
  for (int i = 0; i < count; i++) {
    winStep_t* s = &table[i];
    const int op = s->op;
    if (isPlaced(op)) {
      const int gap = (op == wsButton || op == wsImageButton) && s->x == 0 ? 10 : s->x;
      s->posX = x;
      s->posY = y;
      // Centres against the tallest item so far, so the taller item has to come first in the
      // table: after one of 30, an image of 20 sits 5 lower.
      if (s->flags & STEP_MID) s->posY = y + (lineH - s->blt->h) / 2;
      lineH = std::max(lineH, s->blt->h);
      x += s->blt->w + gap;
      y += s->y;
    } else {
      switch (op) {
        case wsNewlineCentre:
          // Has to be marked before endLine, which moves on to the next line number.
          if (line < MAX_LINES) g.centred[line] = true;
          endLine(s->y);
          break;
        case wsNewline:
          endLine(s->y);
          break;
        case wsHeading:
          s->posX = 0;
          // Closes whatever line is open first, so that posY below is taken from the y after it.
          endLine(s->y);
          s->posY = y;
          y += 4 + s->blt->h;
          break;
        case wsEntry:
        case wsPassword:
          s->posX = x;
          s->posY = y;
          // The field becomes as high as the tallest item already in its line, which is why a
          // label goes before it. Its width waits for pass 3.
          s->sizeH = lineH;
          y += 4 + s->y;
          x += s->x;
          break;
        // A bar is a single line that needs no newline item, so its width and height are recorded
        // here.
        case wsBar:
          g.bar = true;
          g.lineW[0] = x;
          g.widest = x;
          g.minH = lineH;
          break;
        case wsVRule:
          s->posX = x;
          x += s->x;
          break;
        // Stores the cursor before applying the item's own x and y. A restore brings back only x
        // and y; the line number and the line height carry on.
        case wsSaveA:
        case wsSaveB:
          (op == wsSaveA ? ax : bx) = x;
          (op == wsSaveA ? ay : by) = y;
          x += s->x;
          y += s->y;
          break;
        case wsRestoreA:
          x = ax + s->x;
          y = ay + s->y;
          break;
        case wsRestoreB:
          x = bx + s->x;
          y = by + s->y;
          break;
        case wsSetTab:
          my_assert(s->x >= 0 && s->x < TABS);  // "cur->x < numberof(tabs)"
          tabs[s->x] = x;
          break;
        case wsGotoTab:
          my_assert(s->x >= 0 && s->x < TABS);
          x = tabs[s->x];
          break;
        case wsSetX:
          x = s->x;
          break;
        case wsAddX:
          x += s->x;
          break;
        case wsAddY:
          y += s->y;
          break;
        case wsResetLine:
          lineH = 0;
          break;
        default:
          break;
      }
    }
    // A message centres its line whichever newline ends it, and keeps the window wide enough for
    // longer texts set later.
    if (op == wsMessage) {
      if (line < MAX_LINES) g.centred[line] = true;
      g.widest = std::max(g.widest, MESSAGE_MIN_W);
    }
  }
  g.lines = line;
  // Without any line end nothing has recorded the width yet.
  if (line == 0 && !g.bar) g.widest = std::max(g.widest, x);
}

// Under a borderless window the title object's width is capped at 2 less than the item's posX, so
// the leftmost item decides: items at 200 and 150 leave at most 148.
winObj_t* itemObject(win_t* win, winStep_t* s) {
  winObj_t* o = objCreate(win, s->posX, s->posY, s->blt);
  o->step = s;
  if ((win->flags & WIN_BORDERLESS) && win->titleObj && o != win->titleObj)
    win->titleObj->w = std::min(win->titleObj->w, s->posX - 2);
  return o;
}

}  // namespace

win_t* winCreateFancy(vncClient_t* vc, winStep_t* table, int count) {
  const char* title = passImages(table, count);
  geometry_t g;
  passGeometry(table, count, g);

  int W = g.widest, H = g.minH + 2;
  win_t* win;
  if (g.bar) {
    win = winCreateMinimal(vc, WIN_BAR_W, WIN_BAR_H, 1);
    W = WIN_BAR_W;
    H = WIN_BAR_H;
  } else if (!title) {
    win = winCreateMinimal(vc, W, H, 0);
  } else {
    win = winCreate(vc, title, W, H);
  }
  my_assert(win);  // "ret"
  win->steps = table;
  win->numSteps = count;

  // Pass 3: placement.
  const int cw = win->contents->w, ch = win->contents->h;
  const bool framed = winFramed(win);
  const int aw = framed ? cw - 16 : cw, ah = framed ? ch - 44 : ch;
  // Centres the block vertically; items add 36 to it. A framed window with contents of H + 44
  // gives 0, so items start at 36. An unframed one with contents of H gives -22 - 9 = -31, so they
  // start at 5.
  const int yo = (ch - 44 - H) / 2 - (framed ? 0 : 9);
  // Has to advance on the same items as in pass 2: both newlines and headings. Otherwise lines get
  // each other's width and centring.
  int line = 0;
  bool anyField = false;
  for (int i = 0; i < count; i++) {
    winStep_t* s = &table[i];
    const int op = s->op;
    if (s->blt) {
      s->sizeW = s->blt->w;
      s->sizeH = s->blt->h;
    }
    const int ln = std::min(line, MAX_LINES - 1);
    // A centred line uses its own width, the others share the left edge of the whole block. With
    // cw 416, framed, aw is 400: a centred line of 100 starts at 150, a block with W 300 at 50.
    const int lo = g.centred[ln] ? aw / 2 - g.lineW[ln] / 2 : (cw - 16 - W) / 2;
    if (isPlaced(op) || op == wsEntry || op == wsPassword) {
      s->posX = lo + s->posX + 8;
      s->posY = yo + s->posY + 36;
      if (op == wsEntry || op == wsPassword) {
        // Subtracting lo and 8 gives back the flow x from pass 2. With aw 400 and a flow x of 80
        // the field is 315 wide.
        s->sizeW = aw - (s->posX - lo - 8) - 5;
        s->blt = nullptr;
        bltCreate(&s->blt, std::max(s->sizeW, 1), std::max(s->sizeH, 1), COLOUR_BACKGROUND);
        bltBorder(s->blt, 1, COLOUR_VALUE);
        anyField = true;
      }
      bltCopy(win->contents, s->blt, s->posX, s->posY);
      // A disabled button is drawn but gets no object, hence no hover, click or shortcut.
      if (isButton(op) && !s->disabled) {
        winObj_t* o = itemObject(win, s);
        objSetHandler(o, weEnter, objHover);
        objSetHandler(o, weLeave, objHover);
        objSetHandler(o, weButtonDown, cbNothing);
        objSetHandler(o, weButtonUp, cbButtonDoit);
        if (s->doit) objSetHandler(o, weDoit, s->doit);
        if (s->shortcut) objSetHandler(o, weKeyUp, cbButtonShortcut);
      } else if (op == wsEntry || op == wsPassword) {
        winObj_t* o = itemObject(win, s);
        objSetHandler(o, weKeyDown, cbEntryKeyDown);
        objSetHandler(o, weKeyUp, cbEntryKeyUp);
        if (s->doit) objSetHandler(o, weDoit, s->doit);
        objSetHandler(o, weButtonUp, cbEntryClick);
        objSetTimer(o, 1, 200, cbCursorBlink);
        s->buf[STEP_TEXT_MAX] = '\0';
      } else if (op == wsLabel || op == wsValue || op == wsMessage) {
        // The text is in the window's contents now. Buttons and fields keep their image, because
        // winRedrawStep sends it again.
        bltFree(&s->blt);
      }
    } else if (op == wsHeading) {
      const int x = aw / 20;
      s->posX = x;
      s->posY = yo + s->posY + 36;
      bltCopy(win->contents, s->blt, x + 8, s->posY);
      const int mid = s->posY + s->blt->h / 2;
      bltHLine(win->contents, 10, mid, x + 4, COLOUR_HEADING);
      bltHLine(win->contents, x + s->blt->w + 8, mid, aw + 4, COLOUR_HEADING);
      bltFree(&s->blt);
      line++;
    } else if (op == wsNewline || op == wsNewlineCentre) {
      line++;
    } else if (op == wsVRule) {
      bltVLine(win->contents, s->posX + s->x / 2 - 1, 0, ah, COLOUR_TEXT);
    } else if (op == wsShortcut) {
      my_assert(s->doit);      // "cur->doit"
      my_assert(s->shortcut);  // "cur->shortcut"
      // Has no image or place, only a key. It bypasses itemObject, whose cap would shrink the
      // title object to the shortcut's unset posX.
      winObj_t* o = objCreate(win, 0, 0, nullptr);
      o->step = s;
      objSetHandler(o, weDoit, s->doit);
      objSetHandler(o, weKeyUp, cbButtonShortcut);
    }
  }
  if (anyField) winForgetKey();
  return win;
}
