// The background of a framed window: a bevelled border, the black title band
// with the title centred in it, and the red close mark at its right end.
#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "rfbs/blt.h"
#include "rfbs/colours.h"

namespace {

// Colours of the title band's rows 0-35.
constexpr uint8_t TITLE_BAND[36] = {
    0x00, 0x52, 0xA4, 0xFF, 0xFF, 0xA4, 0x52, 0x49,                    // rows 0-7
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // rows 8-28
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        //
    0x52, 0xA4, 0xFF, 0xFF, 0xA4, 0x52, 0x49,                          // rows 29-35
};
// The border from the outer edge inwards: bottom rows (from the bottom row up)
// and the left columns; the right columns mirror the left.
constexpr uint8_t BORDER[8] = {0x00, 0x52, 0xA4, 0xFF, 0xFF, 0xA4, 0x52, 0x00};
constexpr int BAND_ROWS = 36;
constexpr int EDGE = 8;

// Reused across windows of the process: the last title, and the close mark.
blt_t* titleText;
blt_t* closeMark;

}  // namespace

void bltWindowSetup(blt_t** img, std::string_view title, int minW, int minH) {
  my_assert(minW <= 1600);
  my_assert(minH <= 1200);
  int h = (std::max(minH, 0) + 59) & ~15;

  if (title.find_first_of("pqygj") != std::string_view::npos)
    bltRenderText(&titleText, 0, 16, COLOUR_BLACK, COLOUR_VALUE, BLT_TEXT_DESCENT, title);
  else
    bltRenderText(&titleText, 0, 18, COLOUR_BLACK, COLOUR_VALUE, BLT_TEXT_INK, title);
  if (!closeMark) bltRender(&closeMark, 0, 24, COLOUR_BLACK, COLOUR_RED, BLT_TEXT_INK, "x");

  int w = (std::max(titleText->w + 60, minW) + 31) & ~15;
  bltCreate(img, w, h, COLOUR_BACKGROUND);
  blt_t* b = *img;
  auto row = [b](int y) { return b->pixels + static_cast<ptrdiff_t>(y) * b->w; };

  for (int y = 0; y < BAND_ROWS; ++y) std::memset(row(y), TITLE_BAND[y], static_cast<size_t>(w));
  for (int i = 0; i < EDGE; ++i) std::memset(row(h - 1 - i), BORDER[i], static_cast<size_t>(w));
  for (int y = EDGE; y < h - EDGE; ++y)
    for (int i = 0; i < EDGE; ++i) row(y)[i] = row(y)[w - 1 - i] = BORDER[i];

  // Rounded corners: row r of the top and of the bottom gets the outer r
  // border colours; then the left end is mirrored onto the right end.
  for (int r = 0; r < EDGE; ++r) {
    for (uint8_t* p : {row(r), row(h - 1 - r)}) {
      std::memcpy(p, BORDER, static_cast<size_t>(r));
      for (int i = 0; i < EDGE; ++i) p[w - 1 - i] = p[i];
    }
  }

  int ty = 18 - titleText->h / 2;
  if (ty < 0) ty = h / 2 - titleText->h / 2;
  bltCopy(b, titleText, -1, ty);
  bltCopy(b, closeMark, w - closeMark->w - 10, 18 - closeMark->h / 2);
}
