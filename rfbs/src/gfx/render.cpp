// Text into images: a line laid out in a face, its grey coverage rendered
// into a fresh image sized by the flags, then turned into colours.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>

#include "rfbs/blt.h"
#include "rfbs/colours.h"
#include "rfbs/text.h"

namespace {

constexpr size_t MAX_TEXT = 159;

int renderLine(blt_t** img, int face, int size, uint8_t back, uint8_t fore, int flags, const char* text) {
  type_t* layout = nullptr;
  if (typeStart(&layout, face, &size, text) == 0) {
    int w = typeWidth(layout) + 4, h, x = 0, y = 0;
    if (flags & BLT_TEXT_LINE) {
      h = typeHeightMax(layout);
    } else if (flags & BLT_TEXT_DESCENT) {
      h = typeHeightMax(layout);
      y = typeHeightMax(layout) - typeHeight(layout);
      if (text[0] == ' ') x = -2;
    } else if (flags & BLT_TEXT_INK) {
      h = typeHeightMin(layout);
      y = typeHeightMin(layout) - typeAscent(layout);
    } else {
      h = typeHeightMax(layout);
    }
    if (w > 0 && h > 0) {
      if (flags & BLT_TEXT_PAD) {
        w += 6;
        h += 4;
        x += 4;
        y += 2;
      }
      // A long text is cut at the right (whole glyphs) rather than ending the
      // process: the text may come from a peer.
      w = std::min(w, BLT_MAX_TEXT_W);
      h = std::min(h, BLT_MAX_TEXT_H);
      bltCreate(img, w, h, 0);
      typeRender(layout, (*img)->pixels, w, h, x, y);
      typeDone(&layout);
      size_t n = static_cast<size_t>(w) * h;
      if (flags & BLT_TEXT_TWO_TONE) {
        for (size_t i = 0; i < n; ++i) (*img)->pixels[i] = (*img)->pixels[i] > 63 ? fore : back;
      } else {
        greyToBGR((*img)->pixels, n, back, fore);
      }
      return 0;
    }
    typeDone(&layout);
  }
  std::fprintf(stderr, "bltRender: failing on \"%s\"\n", text);
  bltCreate(img, 10, 10, COLOUR_RED);
  return -1;
}

}  // namespace

int bltRender(blt_t** img, int face, int size, uint8_t back, uint8_t fore, int flags, const char* format, ...) {
  char text[MAX_TEXT + 1];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) text[0] = '\0';
  return renderLine(img, face, size, back, fore, flags, text);
}

int bltRenderText(blt_t** img, int face, int size, uint8_t back, uint8_t fore, int flags, std::string_view msg) {
  char text[MAX_TEXT + 1];
  size_t n = std::min(msg.size(), MAX_TEXT);
  if (n) std::memcpy(text, msg.data(), n);
  text[n] = '\0';
  return renderLine(img, face, size, back, fore, flags, text);
}
