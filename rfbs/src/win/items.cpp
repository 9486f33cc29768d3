// Updating laid-out items by name: texts and colours, button states.
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "rfbs/colours.h"
#include "win/win_internal.h"

namespace {

// Changes items of a window that is already laid out, finding them by their variable name. A text
// update goes from winSetText through winUpdateCol to winUpdateTextColour, which stores the text
// in the step, renders it into the step's image, fits it to the window and copies it into the
// window's contents. Button changes go through winButtonSetState in the same way. The contents are
// updated even for a hidden window, while the viewer is sent the change only if asked for and, in
// the calls by name, if the window is visible.
bool updatable(int op) {
  return op == wsButton || op == wsValue || op == wsMessage || op == wsEntry || op == wsPassword ||
         op == wsPlainButton;
}

// Colour 0 stands for the default value colour, which is what winSetText relies on.
void renderText(winStep_t* s, int size, uint8_t colour, int border, const char* text) {
  bltRenderText(&s->blt, s->face, size, COLOUR_BACKGROUND, colour ? colour : COLOUR_VALUE, BLT_TEXT_DESCENT, text);
  if (border) bltBorder(s->blt, 1, COLOUR_VALUE);
}

winObj_t* objectOf(win_t* win, const winStep_t* s) {
  for (winObj_t* o = win->objs; o; o = o->next)
    if (o->step == s) return o;
  return nullptr;
}

}  // namespace

winStep_t* stepFind(winStep_t* table, int count, const char* varname) {
  if (!table || !varname) return nullptr;
  for (int i = 0; i < count; i++)
    if (table[i].varname && strcmp(table[i].varname, varname) == 0) return &table[i];
  return nullptr;
}

winStep_t* winFindStep(win_t* win, const char* varname) { return stepFind(win->steps, win->numSteps, varname); }

// The search is its own rather than winFindStep's because a step of the same name that cannot be
// updated must be passed over. An unknown name is treated as a programming error. A null text
// keeps the current text and changes just the colour.
void winUpdateCol(win_t* win, int send, const char* varname, const char* text, uint8_t colour) {
  winStep_t* found = nullptr;
  for (int i = 0; i < win->numSteps && !found; i++) {
    winStep_t* s = &win->steps[i];
    if (s->varname && strcmp(s->varname, varname) == 0 && updatable(s->op)) found = s;
  }
  if (!found) {
    fprintf(stderr, "varname=%s\n", varname);
    my_assert(!"not found");
  }
  const bool field = found->op == wsEntry || found->op == wsPassword;
  if (text && !*text && !field) text = " ";
  winUpdateTextColour(win, found, send && winVisible(win), text, colour, found->op == wsButton);
}

void winSetText(win_t* win, int send, const char* varname, const char* text) {
  winUpdateCol(win, send, varname, text, 0);
}

void winUpdateTextColour(win_t* win, winStep_t* s, int send, const char* text, uint8_t colour, int border) {
  if (!text) {
    // An image button's text field really points to a picture, as winButtonSetState shows, so it
    // must not be read as a string.
    if (!s->buf[0] && s->text && s->op != wsImageButton) snprintf(s->buf, sizeof s->buf, "%s", s->text);
    text = s->buf;
  }
  // Nothing changed: nothing to redraw or send (refreshes on slow links).
  if (strncmp(text, s->buf, STEP_TEXT_MAX) == 0 && colour == s->colour) return;
  // When the text is the buffer itself, copying is skipped, since snprintf must not read and write
  // the same memory.
  if (text != s->buf) snprintf(s->buf, sizeof s->buf, "%s", text);
  s->colour = colour;
  if (s->op == wsEntry || s->op == wsPassword) {
    winDrawTextField(win, s);
    return;
  }
  if (!s->blt) bltCreate(&s->blt, s->sizeW > 0 ? s->sizeW : 1, s->sizeH > 0 ? s->sizeH : 1, COLOUR_BACKGROUND);
  // The old image is blanked and copied over its place first, so a shorter new text leaves no
  // remains of the longer one.
  bltFill(s->blt, COLOUR_BACKGROUND);
  bltCopy(win->contents, s->blt, s->posX, s->posY);
  const winRect_t old{s->posX, s->posY, s->blt->w, s->blt->h};

  const int cw = win->contents->w;
  int size = s->fontSize ? s->fontSize : 14;
  renderText(s, size, colour, border, s->buf);
  if (s->op == wsMessage) {
    s->posX = cw / 2 - s->blt->w / 2;
    // A message stays centred and shrinks while its left edge is at 7 or less. With contents 400
    // wide, a 390 wide text starts at 5, so the size drops from 14 to 12, and at the lowest to 6.
    while (s->posX <= 7 && size - 2 >= 5) {
      size -= 2;
      renderText(s, size, colour, border, s->buf);
      s->posX = cw / 2 - s->blt->w / 2;
    }
  } else {
    // Other items keep their left edge and must end more than 16 pixels before the right side;
    // from size 14 they shrink no further than 8.
    while (s->posX + s->blt->w >= cw - 16 && size - 2 > 6) {
      size -= 2;
      renderText(s, size, colour, border, s->buf);
    }
    if (s->posX + s->blt->w >= cw - 16) {
      // Still too wide at the smallest size, so the right end is cut off: contents 400 wide and an
      // item at 300 leave 84 pixels.
      const int cut = cw - s->posX - 16;
      if (cut <= 0) {
        // Nothing of the text fits: the item shows nothing (its old area blank).
        bltCreate(&s->blt, old.w, old.h, COLOUR_BACKGROUND);
      } else {
        blt_t* whole = s->blt;
        // The step lets go of the full image first, so that the cut copy gets an image of its own
        // while the full one is still being read.
        s->blt = nullptr;
        bltCreateSub(&s->blt, whole, 0, 0, cut, whole->h);
        bltFree(&whole);
      }
    }
  }
  s->sizeW = s->blt->w;
  s->sizeH = s->blt->h;
  const bool moved = s->posX != old.x || s->posY != old.y || s->blt->w != old.w || s->blt->h != old.h;
  if (moved) bltFillRect(win->contents, old.x, old.y, old.w, old.h, COLOUR_BACKGROUND);
  bltCopy(win->contents, s->blt, s->posX, s->posY);
  if (send) winPartialRedraw(win, s, &old, moved);
}

// Changes the flag and the look but leaves the handlers alone. Hidden items and repeated states
// are ignored, and a plain button just records the flag.
void winButtonSetState(win_t* win, winStep_t* s, int send, int enabled) {
  const uint8_t disabled = enabled ? 0 : 1;
  if (s->disabled == disabled || s->op == wsHidden) return;
  s->disabled = disabled;
  if (s->op == wsPlainButton) return;
  if (s->op == wsImageButton) {
    const auto* plain = reinterpret_cast<const blt_t*>(s->text);
    if (!plain) return;
    // The picture gets one pixel more on each side for the border: 20 by 10 becomes 22 by 12, with
    // the picture at 1,1.
    bltCreate(&s->blt, plain->w + 2, plain->h + 2, COLOUR_BACKGROUND);
    bltCopy(s->blt, plain, 1, 1);
    if (disabled) bltDim(s->blt);
  } else {
    bltRenderText(&s->blt, 0, s->fontSize ? s->fontSize : 14, COLOUR_BACKGROUND,
                  disabled ? COLOUR_DISABLED : COLOUR_TEXT, BLT_TEXT_PAD, s->text ? s->text : "");
  }
  bltBorder(s->blt, 1, disabled ? COLOUR_HEADING : COLOUR_VALUE);
  bltCopy(win->contents, s->blt, s->posX, s->posY);
  if (send) winPartialRedraw(win, s, nullptr, 0);
}

// Only the first text or image button of that name is changed; unlike in winUpdateCol, an unknown
// name is silently ignored.
void winButtonEnable(win_t* win, int send, const char* varname, int enabled) {
  for (int i = 0; i < win->numSteps; i++) {
    winStep_t* s = &win->steps[i];
    if (s->varname && strcmp(s->varname, varname) == 0 && (s->op == wsButton || s->op == wsImageButton)) {
      winButtonSetState(win, s, send && winVisible(win), enabled);
      return;
    }
  }
}

void winButtonFullDisable(win_t* win, const char* varname) {
  winStep_t* s = winFindStep(win, varname);
  if (!s) {
    fprintf(stderr, "missing: %s\n", varname);
    my_assert(!"missing def");
  }
  winButtonSetState(win, s, 0, 0);
  // The handlers are removed as well, so a later winButtonEnable brings back the button's look but
  // not its action.
  if (winObj_t* o = objectOf(win, s))
    for (int t : {weEnter, weLeave, weButtonDown, weButtonUp, weDoit, weKeyUp}) objSetHandler(o, t, nullptr);
}
