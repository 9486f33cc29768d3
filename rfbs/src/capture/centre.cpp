// Automatic centring: counts the black lines and columns along the picture's
// edges in the captured tiles and moves the capture window so that a blank
// band on one side only disappears. A padded last tile row or column is
// counted from its last real line or column, never from the padding.
#include <algorithm>

#include "common/byteorder.h"
#include "rfbs/tune.h"

namespace {
constexpr uint16_t LINE_MASK16 = 0x1CE7;    // the top three bits of each channel
constexpr uint16_t COLUMN_MASK16 = 0x18C6;  // the top two bits of each channel
constexpr int MAX_TOP_ROWS = 4;             // tile row 0 and up to rows 1..3
constexpr int MAX_LEFT_COLS = 12;           // tile column 0 and up to columns 1..11
constexpr int MAX_CENTRE_TRIES = 4;
constexpr int TEXT_MODE_WIDTH = 720;
constexpr int MIN_HEIGHT = 480;

uint16_t pixel16(const tile_t& t, int i) { return loadBe16(t.pixels + 2 * i); }

// Lines of the picture in the last tile row.
int realLines(const screen_t* s, int row) { return row == s->rows - 1 ? TILE_SIDE - s->padLines : TILE_SIDE; }
int realColumns(const screen_t* s, int col) {
  return col == s->cols - 1 ? s->width - (s->cols - 1) * TILE_SIDE : TILE_SIDE;
}

// Blank lines of tile row `row` counted from its top (fromBottom false) or
// from its last real line upwards.
int rowBlank(const screen_t* s, int row, bool fromBottom) {
  const int lines = realLines(s, row);
  int least = lines;
  for (int c = s->cols / 4; c < s->cols / 2; c++) {
    const tile_t& t = s->tiles[row][c];
    int n;
    if (tileIsSolid(t)) {
      n = tileColour(t, s->sixteen) == 0 ? lines : 0;
    } else if (!s->sixteen) {
      n = 0;
      for (int k = 0; k < lines; k++) {
        const int y = fromBottom ? lines - 1 - k : k;
        const uint8_t* line = t.pixels + y * TILE_SIDE;
        if (std::any_of(line, line + TILE_SIDE, [](uint8_t b) { return b != 0; })) break;
        n++;
      }
    } else {
      int pixels = 0;
      const int total = lines * TILE_SIDE;
      for (int k = 0; k < total; k++) {
        const int i = fromBottom ? total - 1 - k : k;
        if (pixel16(t, i) & LINE_MASK16) break;
        pixels++;
      }
      n = pixels / TILE_SIDE;
    }
    least = std::min(least, n);
  }
  return least;
}

// Blank columns of tile column `col` from its left edge, or from its last
// real column leftwards. Every tile row but the last is examined.
int columnBlank(const screen_t* s, int col, bool fromRight) {
  const int columns = realColumns(s, col);
  int nonBlank[TILE_SIDE] = {};
  for (int r = 0; r < s->rows - 1; r++) {
    const tile_t& t = s->tiles[r][col];
    if (tileIsSolid(t)) {
      const uint32_t colour = tileColour(t, s->sixteen);
      if (s->sixteen ? (colour & COLUMN_MASK16) != 0 : colour != 0) return 0;
      continue;
    }
    for (int k = 0; k < columns; k++) {
      const int x = fromRight ? columns - 1 - k : k;
      for (int y = 0; y < TILE_SIDE; y++) {
        const int i = y * TILE_SIDE + x;
        if (s->sixteen ? (pixel16(t, i) & COLUMN_MASK16) != 0 : t.pixels[i] != 0) nonBlank[k]++;
      }
    }
  }
  int n = 0;
  while (n < columns && nonBlank[n] <= 8) n++;
  return n;
}
}  // namespace

int videoBlankTop(const screen_t* s) {
  int top = 0;
  for (int r = 0; r < std::min(MAX_TOP_ROWS, s->rows); r++) {
    const int n = rowBlank(s, r, false);
    top += n;
    if (n < realLines(s, r)) break;
  }
  return top;
}

int videoBlankBottom(const screen_t* s) { return s->rows > 0 ? rowBlank(s, s->rows - 1, true) : 0; }

int videoBlankLeft(const screen_t* s) {
  int left = 0;
  for (int c = 0; c < std::min(MAX_LEFT_COLS, s->cols); c++) {
    const int n = columnBlank(s, c, false);
    left += n;
    if (n < realColumns(s, c)) break;
  }
  return left;
}

int videoBlankRight(const screen_t* s) { return s->cols > 0 ? columnBlank(s, s->cols - 1, true) : 0; }

void videoFineTuneXY(screen_t* s) {
  if (s->width == TEXT_MODE_WIDTH || s->height < MIN_HEIGHT || s->status != VIDEO_OK || (s->tuneFlags & TUNE_USER_FIXED))
    return;
  const int top = videoBlankTop(s), bottom = videoBlankBottom(s);
  const int left = videoBlankLeft(s), right = videoBlankRight(s);
  const int dy = top && !bottom ? top : bottom && !top ? -bottom : 0;
  const int dx = left && !right ? left : right && !left ? -right : 0;
  const auto finished = [s] {
    s->tuneFlags = static_cast<uint8_t>((s->tuneFlags & ~TUNE_CENTRE_WANTED) | TUNE_CENTRED);
  };
  if (!top && !bottom && !left && !right) {
    finished();
    return;
  }
  if (!dx && !dy) return;  // blank on opposite sides: one shift cannot help
  videoSetAdjustXY(s, dx, dy);
  // The next step counts on a whole frame taken through the new window.
  videoRequestRefresh(s, 0);
  if (++s->centreTries >= MAX_CENTRE_TRIES) finished();
}
