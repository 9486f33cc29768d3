// Text entry fields: focus, the caret and its blink, key strokes and drawing.
#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "rfbs/colours.h"
#include "win/win_internal.h"

namespace {

// Edits the text fields of a window's item table: a key stroke changes the end of item->buf, the
// field's image is rendered again and copied into the window, and the caret is painted on top.
// Focus is a flag on the item, and strokes reach the buffer of a focused item only. The caret's
// place comes from the text width that the last drawing left in item->arg, so a field is drawn
// before its caret. The key-down and key-up handlers share winState.lastKey to tell a first press
// from a repeat.
constexpr uint8_t DOT = 0xB7;  // shown for each character of a password

// The caret stays inside its field, also after a text cut at the field's edge.
int caretX(const winStep_t* item) { return item->posX + std::min(2 + item->arg, item->sizeW - 4); }

bool isField(const winStep_t* s) { return s->op == wsEntry || s->op == wsPassword; }

// The caret goes straight to the viewer's output and not into win->contents, so blinking it off
// means painting the same rectangle in the background colour.
void drawCaret(win_t* win, const winStep_t* item, uint8_t colour) {
  if (!winVisible(win) || !win->vc) return;
  winOut().clearRect(win->vc, colour, win->x + caretX(item), win->y + item->posY + 1, 3, item->sizeH - 2);
}

winStep_t* focused(win_t* win) {
  for (int i = 0; i < win->numSteps; i++)
    if (isField(&win->steps[i]) && (win->steps[i].flags & STEP_FOCUS)) return &win->steps[i];
  return nullptr;
}

// The next (dir 1) or previous (dir -1) text field after item, wrapping.
winStep_t* neighbour(win_t* win, winStep_t* item, int dir) {
  const int n = win->numSteps, at = static_cast<int>(item - win->steps);
  for (int k = 1; k < n; k++) {
    // The second "+ n) % n" keeps the index positive when going back: with 5 items, at 0 and dir
    // -1, -1 % 5 is -1 and becomes 4.
    winStep_t* s = &win->steps[((at + dir * k) % n + n) % n];
    if (isField(s) && s != item) return s;
  }
  return nullptr;
}

}  // namespace

void winForgetKey() { winState.lastKey = 0; }

void winSetFocus(win_t* win, winStep_t* item) {
  if (item->flags & STEP_FOCUS) return;
  winStep_t* was = focused(win);
  if (was) was->flags &= ~STEP_FOCUS;
  item->flags |= STEP_FOCUS;
  // The old field is redrawn after it lost the flag, which also paints over its caret.
  if (was) winDrawTextField(win, was);
  winDrawTextField(win, item);
  drawCaret(win, item, COLOUR_VALUE);
}

void winDrawTextField(win_t* win, winStep_t* item) {
  if (!item->blt) return;
  char shown[STEP_TEXT_MAX + 1];
  const size_t len = strnlen(item->buf, STEP_TEXT_MAX);
  if (item->op == wsPassword)
    memset(shown, DOT, len);
  else
    memcpy(shown, item->buf, len);
  shown[len] = '\0';
  bltFill(item->blt, COLOUR_BACKGROUND);
  int width = 0;
  if (len == 0) {
    // An empty field forgets its shrunken size, so the next text starts at 14 again; until then
    // deleting characters does not enlarge the text.
    item->fontSize = 0;
  } else {
    int size = item->fontSize ? item->fontSize : 14;
    const uint8_t fore = item->colour ? item->colour : COLOUR_VALUE;
    blt_t* text = nullptr;
    bltRenderText(&text, item->face, size, COLOUR_BACKGROUND, fore, BLT_TEXT_DESCENT, {shown, len});
    // Shrinks the text a size at a time until it fits. At size 7 it stops even if the text is
    // still too wide, and caretX then holds the caret at the edge.
    while (text->w > item->sizeW - 6 && size > 7) {
      size--;
      bltRenderText(&text, item->face, size, COLOUR_BACKGROUND, fore, BLT_TEXT_DESCENT, {shown, len});
    }
    item->fontSize = size;
    width = text->w;
    bltCopy(item->blt, text, 2, (item->blt->h - text->h) / 2);
    bltFree(&text);
  }
  bltBorder(item->blt, 1, COLOUR_VALUE);
  item->arg = width;
  bltCopy(win->contents, item->blt, item->posX, item->posY);
  winRedrawStep(win, item);
}

void inpProcessStroke(win_t* win, winStep_t* item, winEvent_t* ev) {
  if (!(item->flags & STEP_FOCUS)) return;
  const uint32_t k = ev->keysym;
  size_t len = strnlen(item->buf, STEP_TEXT_MAX);
  char c = 0;
  // Printable ASCII stands for itself. Keypad keysyms are mapped down: 0xFFAB - 0xFF80 is 0x2B,
  // '+', and 0xFFB5 gives '5'.
  if (k >= 0x20 && k <= 0x7E)
    c = static_cast<char>(k);
  else if (k == 0xFFAA || k == 0xFFAB || k == 0xFFAD || k == 0xFFAE || k == 0xFFAF)
    c = static_cast<char>(k - 0xFF80);
  else if (k >= 0xFFB0 && k <= 0xFFB9)
    c = static_cast<char>('0' + (k - 0xFFB0));

  if (c) {
    // A full field drops the stroke, so the terminator lands at index STEP_TEXT_MAX at the
    // furthest.
    if (len >= STEP_TEXT_MAX) return;
    item->buf[len] = c;
    item->buf[len + 1] = '\0';
  } else if (k == 0xFF08 || k == 0xFF51 || k == 0xFF9F || k == 0xFFFF) {
    if (len == 0) return;
    item->buf[len - 1] = '\0';
  } else if (k == 0xFF50) {
    item->buf[0] = '\0';
  } else if (k == 0xFF09 || k == 0xFE20) {
    if (winStep_t* next = neighbour(win, item, k == 0xFF09 ? 1 : -1)) winSetFocus(win, next);
    // The entry handlers skip a keysym of 0, so this event cannot move the focus a second time.
    ev->keysym = 0;
    return;
  } else {
    return;
  }
  winDrawTextField(win, item);
  drawCaret(win, item, COLOUR_VALUE);
}

void cbEntryKeyDown(winObj_t* obj, winEvent_t* ev) {
  winStep_t* item = obj->step;
  if (!item || !(item->flags & STEP_FOCUS) || ev->keysym == 0) return;
  // A first press is just remembered and the release enters the character; repeats enter one each.
  // Three key-downs and a key-up thus give three characters.
  if (ev->keysym == winState.lastKey)
    inpProcessStroke(obj->parent, item, ev);
  else
    winState.lastKey = ev->keysym;
}

void cbEntryKeyUp(winObj_t* obj, winEvent_t* ev) {
  winStep_t* item = obj->step;
  if (!item || !(item->flags & STEP_FOCUS) || ev->keysym == 0) return;
  winState.lastKey = 0;
  inpProcessStroke(obj->parent, item, ev);
}

void cbEntryClick(winObj_t* obj, winEvent_t*) {
  if (obj->step) winSetFocus(obj->parent, obj->step);
}

void cbCursorBlink(winObj_t* obj, winEvent_t*) {
  winStep_t* item = obj->step;
  if (!item || !(item->flags & STEP_FOCUS)) return;
  winState.caretOn = !winState.caretOn;
  drawCaret(obj->parent, item, winState.caretOn ? COLOUR_VALUE : COLOUR_BACKGROUND);
}
