// The one-line text field and the vertical choice list of the OSD, edited
// with X11 keysyms; drawn through mtvDraw.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "common/log.h"
#include "hw/osd.h"
#include "keymap/keysyms.h"

namespace {
// Key presses edit an mtvField_t in place, and the field is repainted after each one. mtvEditStart
// must run first, because it settles the width, item count and caret that the key handlers rely
// on. mtvEditKey then passes a key to listKey or textKey, redraws, and reports the keys that end
// editing; mtvEditDone paints the final value without the caret.
constexpr int ATTR_FIELD = MTV_NOWRAP | 0x71, ATTR_NORMAL = MTV_NOWRAP | 0x07, ATTR_CARET = MTV_NOWRAP | 0x0F;
constexpr int VALUE_MAX = 30;

// Ctrl+U and Backspace as the ASCII codes some viewers send for them.
constexpr uint32_t KEYSYM_CTRL_U = 0x15, KEYSYM_BACKSPACE_ASCII = 0x08;
// What the keypad's navigation keys type (KP_Home .. KP_Insert).
constexpr char keypadDigits[] = "7486293150";

// The list begins with its own separator: "|on|off" has two items and item 1 is "off". An index
// past the end gives an empty string.
std::string item(const mtvField_t* f, int i) {
  const char sep = f->items[0];
  const char* p = f->items;
  for (int k = 0; k <= i; k++) {
    p = std::strchr(p, sep);
    if (!p) return {};
    p++;
    if (k == i) {
      const char* end = std::strchr(p, sep);
      return end ? std::string(p, end) : std::string(p);
    }
  }
  return {};
}

int itemCount(const mtvField_t* f) {
  const char sep = f->items[0];
  return static_cast<int>(std::count(f->items, f->items + std::strlen(f->items), sep));
}

std::string shown(const mtvField_t* f, const char* value) {
  return f->password ? std::string(std::strlen(value), 'X') : std::string(value);
}

bool accepts(const mtvField_t* f, int c) {
  if (f->charset == 0) return std::strchr("0123456789./", c) != nullptr;
  if (f->charset == 2) return c >= '0' && c <= '9';
  return true;
}

void type(mtvField_t* f, int c) {
  my_assert(!f->isList);
  if (!accepts(f, c)) return;
  // In the last cell the caret cannot move on, so a new character replaces the one there. With w =
  // 5 the fifth character goes to value[4] and a sixth overwrites it; value needs w + 1 bytes.
  if (f->cursor >= f->w - 1) {
    f->cursor = f->w - 1;
    f->value[f->cursor] = static_cast<char>(c);
    f->value[f->cursor + 1] = '\0';
    return;
  }
  f->value[f->cursor++] = static_cast<char>(c);
  f->value[f->cursor] = '\0';
}

void backspace(mtvField_t* f) {
  my_assert(!f->isList);
  // In a filled last cell the caret is on the character, not after it, so that one is erased and
  // the caret stays.
  if (f->cursor == f->w - 1 && f->value[f->cursor] != '\0') {
    f->value[f->cursor] = '\0';
    return;
  }
  f->cursor = std::max(0, f->cursor - 1);
  f->value[f->cursor] = '\0';
}

void listKey(mtvField_t* f, int k) {
  const int last = f->count - 1;
  // With two items the arrows stop at the ends; space cycles whatever the count.
  const bool wraps = f->count > 2;
  if (k == KEYSYM_CTRL_U || k == KEYSYM_HOME || k == KEYSYM_BEGIN) {
    f->index = 0;
  } else if (k == ' ') {
    f->index = f->index >= last ? 0 : f->index + 1;
  } else if (k < 0x80 && std::isalpha(k)) {
    // The search starts at the top each time, so repeating a letter stays on the first match.
    for (int i = 0; i < f->count; i++) {
      const std::string it = item(f, i);
      if (!it.empty() && std::tolower(static_cast<unsigned char>(it[0])) == std::tolower(k)) {
        f->index = i;
        break;
      }
    }
  } else if (k == KEYSYM_LEFT || k == KEYSYM_UP || k == KEYSYM_PAGE_UP) {
    if (f->index > 0) f->index--;
    else if (wraps) f->index = last;
  } else if (k == KEYSYM_RIGHT || k == KEYSYM_DOWN || k == KEYSYM_PAGE_DOWN) {
    if (f->index < last) f->index++;
    else if (wraps) f->index = 0;
  } else if (k == KEYSYM_END) {
    f->index = last;
  }
}

// The caret cannot move back into the text, so Left and Delete erase like Backspace, and Home
// clears the field.
void textKey(mtvField_t* f, uint32_t k) {
  if (k >= 0x20 && k <= 0x7F) type(f, k);
  else if (k >= KEYSYM_KP_HOME && k <= KEYSYM_KP_INSERT) type(f, keypadDigits[k - KEYSYM_KP_HOME]);
  else if (k == KEYSYM_KP_DELETE || k == KEYSYM_KP_DECIMAL) type(f, '.');
  else if (k == KEYSYM_KP_DIVIDE) type(f, '/');
  else if (k >= KEYSYM_KP_0 && k <= KEYSYM_KP_9) type(f, '0' + k - KEYSYM_KP_0);
  else if (k == KEYSYM_BACKSPACE_ASCII || k == KEYSYM_BACKSPACE || k == KEYSYM_LEFT || k == KEYSYM_DELETE) backspace(f);
  else if (k == KEYSYM_CTRL_U || k == KEYSYM_HOME || k == KEYSYM_BEGIN) {
    f->value[0] = '\0';
    f->cursor = 0;
  }
}
}  // namespace

const char* mtvEditValue(mtvField_t* f) {
  if (!f->isList) return f->value;
  // Shared by all lists: the returned pointer is good only until the next call for a list.
  static std::string current;
  const bool v = f->index >= 0 && f->index < itemCount(f);
  my_assert(v);
  current = item(f, f->index);
  return current.c_str();
}

void mtvEditStart(mtvField_t* f) {
  if (f->isList) {
    f->count = itemCount(f);
    f->w = 0;
    for (int i = 0; i < f->count; i++) f->w = std::max(f->w, static_cast<int32_t>(item(f, i).size()));
    f->cursor = 0;
  } else {
    // Terminated before the strlen calls below; value must hold at least 31 bytes.
    f->value[VALUE_MAX] = '\0';
    if (f->w <= 0) __my_assert("f->w", __FILE__, __func__, __LINE__);
  }
  my_assert(f->x >= 0 && f->x < OSD_W);
  f->w = std::min(f->w, OSD_W - f->x);
  my_assert(f->x + f->w <= OSD_W);
  my_assert(f->y < OSD_H);
  my_assert(f->y >= 0);
  if (f->isList) {
    f->cursor = static_cast<int32_t>(std::strlen(mtvEditValue(f)));
  } else {
    // A text wider than the field is cut to it, and the caret stays inside.
    if (static_cast<int>(std::strlen(f->value)) > f->w) f->value[f->w] = '\0';
    // A full field puts the caret on its last character, as type and backspace expect: five
    // characters with w = 5 give 4.
    f->cursor = std::min(static_cast<int32_t>(std::strlen(f->value)), f->w - 1);
  }
  mtvEditRedraw(f, mtvEditValue(f));
}

void mtvEditRedraw(mtvField_t* f, const char* value) {
  if (f->isList) {
    for (int i = 0; i < f->count; i++)
      mtvDraw(f->chan, f->x, f->y + i, i == f->index ? ATTR_FIELD : ATTR_NORMAL, "%*s", -f->w, item(f, i).c_str());
    return;
  }
  const std::string text = shown(f, value);
  // The negative width pads on the right, so blanks wipe what a longer earlier value left.
  mtvDraw(f->chan, f->x, f->y, ATTR_FIELD, "%*s", -f->w, text.c_str());
  // The caret is a second write over one cell, so it must follow the text.
  const size_t at = static_cast<size_t>(f->cursor);
  const unsigned char c = at < text.size() && text[at] != ' ' ? static_cast<unsigned char>(text[at]) : OSD_GLYPH_CARET;
  mtvDraw(f->chan, f->x + f->cursor, f->y, ATTR_CARET, "%c", c);
}

int mtvEditKey(mtvField_t* f, int keysym, int released) {
  if (released) return 0;
  if (f->isList) listKey(f, keysym);
  else textKey(f, keysym);
  // Keys that end editing leave the value as edited, Escape included; no earlier value is kept
  // here to go back to.
  int result = 0;
  for (int leaving : {KEYSYM_RETURN, KEYSYM_TAB, KEYSYM_ISO_LEFT_TAB, KEYSYM_ESCAPE, KEYSYM_KP_ENTER})
    if (keysym == leaving) result = keysym;
  mtvEditRedraw(f, mtvEditValue(f));
  return result;
}

void mtvEditDone(mtvField_t* f) {
  // A list's chosen item is painted on the top row, whichever row it was picked from.
  mtvDraw(f->chan, f->x, f->y, ATTR_NORMAL, "%*s", -f->w, shown(f, mtvEditValue(f)).c_str());
}
