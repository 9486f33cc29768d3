// The one-line text field and the vertical choice list of the OSD, edited
// with X11 keysyms; drawn through mtvDraw.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "common/log.h"
#include "hw/osd.h"

namespace {
constexpr int ATTR_FIELD = MTV_NOWRAP | 0x71, ATTR_NORMAL = MTV_NOWRAP | 0x07, ATTR_CARET = MTV_NOWRAP | 0x0F;
constexpr int VALUE_MAX = 30;

// Keysyms the editor knows.
enum : int {
  KS_CTRL_U = 0x15, KS_BACKSPACE_ASCII = 0x08, KS_BACKSPACE = 0xFF08, KS_TAB = 0xFF09, KS_RETURN = 0xFF0D,
  KS_ESCAPE = 0xFF1B, KS_HOME = 0xFF50, KS_LEFT = 0xFF51, KS_UP = 0xFF52, KS_RIGHT = 0xFF53, KS_DOWN = 0xFF54,
  KS_PRIOR = 0xFF55, KS_NEXT = 0xFF56, KS_END = 0xFF57, KS_BEGIN = 0xFF58, KS_KP_ENTER = 0xFF8D,
  KS_KP_HOME = 0xFF95, KS_KP_INSERT = 0xFF9E, KS_KP_DELETE = 0xFF9F, KS_KP_DECIMAL = 0xFFAE, KS_KP_DIVIDE = 0xFFAF,
  KS_KP_0 = 0xFFB0, KS_KP_9 = 0xFFB9, KS_DELETE = 0xFFFF, KS_ISO_LEFT_TAB = 0xFE20,
};
// What the keypad's navigation keys type (KP_Home .. KP_Insert).
constexpr char keypadDigits[] = "7486293150";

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
  if (f->cursor == f->w - 1 && f->value[f->cursor] != '\0') {
    f->value[f->cursor] = '\0';
    return;
  }
  f->cursor = std::max(0, f->cursor - 1);
  f->value[f->cursor] = '\0';
}

void listKey(mtvField_t* f, int k) {
  const int last = f->count - 1;
  const bool wraps = f->count > 2;
  if (k == KS_CTRL_U || k == KS_HOME || k == KS_BEGIN) {
    f->index = 0;
  } else if (k == ' ') {
    f->index = f->index >= last ? 0 : f->index + 1;
  } else if (k < 0x80 && std::isalpha(k)) {
    for (int i = 0; i < f->count; i++) {
      const std::string it = item(f, i);
      if (!it.empty() && std::tolower(static_cast<unsigned char>(it[0])) == std::tolower(k)) {
        f->index = i;
        break;
      }
    }
  } else if (k == KS_LEFT || k == KS_UP || k == KS_PRIOR) {
    if (f->index > 0) f->index--;
    else if (wraps) f->index = last;
  } else if (k == KS_RIGHT || k == KS_DOWN || k == KS_NEXT) {
    if (f->index < last) f->index++;
    else if (wraps) f->index = 0;
  } else if (k == KS_END) {
    f->index = last;
  }
}

void textKey(mtvField_t* f, int k) {
  if (k >= 0x20 && k <= 0x7F) type(f, k);
  else if (k >= KS_KP_HOME && k <= KS_KP_INSERT) type(f, keypadDigits[k - KS_KP_HOME]);
  else if (k == KS_KP_DELETE || k == KS_KP_DECIMAL) type(f, '.');
  else if (k == KS_KP_DIVIDE) type(f, '/');
  else if (k >= KS_KP_0 && k <= KS_KP_9) type(f, '0' + k - KS_KP_0);
  else if (k == KS_BACKSPACE_ASCII || k == KS_BACKSPACE || k == KS_LEFT || k == KS_DELETE) backspace(f);
  else if (k == KS_CTRL_U || k == KS_HOME || k == KS_BEGIN) {
    f->value[0] = '\0';
    f->cursor = 0;
  }
}
}  // namespace

const char* mtvEditValue(mtvField_t* f) {
  if (!f->isList) return f->value;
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
  mtvDraw(f->chan, f->x, f->y, ATTR_FIELD, "%*s", -f->w, text.c_str());
  const size_t at = static_cast<size_t>(f->cursor);
  const unsigned char c = at < text.size() && text[at] != ' ' ? static_cast<unsigned char>(text[at]) : OSD_GLYPH_CARET;
  mtvDraw(f->chan, f->x + f->cursor, f->y, ATTR_CARET, "%c", c);
}

int mtvEditKey(mtvField_t* f, int keysym, int released) {
  if (released) return 0;
  if (f->isList) listKey(f, keysym);
  else textKey(f, keysym);
  int result = 0;
  for (int leaving : {KS_RETURN, KS_TAB, KS_ISO_LEFT_TAB, KS_ESCAPE, KS_KP_ENTER})
    if (keysym == leaving) result = keysym;
  mtvEditRedraw(f, mtvEditValue(f));
  return result;
}

void mtvEditDone(mtvField_t* f) {
  mtvDraw(f->chan, f->x, f->y, ATTR_NORMAL, "%*s", -f->w, shown(f, mtvEditValue(f)).c_str());
}
