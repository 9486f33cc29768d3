// The tile store: generation stamps, the empty checkerboard and the status
// picture drawn into the tiles when there is no usable video.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/log.h"
#include "rfbs/colours.h"
#include "rfbs/screen.h"
#include "rfbs/snapshot.h"

namespace {
constexpr int NO_VIDEO_W = 720, NO_VIDEO_H = 400;  // where to centre without a mode
constexpr int FRAME_WIDTH = 4;

void setSolid(tile_t* t, int row, int col, uint32_t colour) {
  t->descriptor = tileDescriptor(static_cast<uint32_t>(row), static_cast<uint32_t>(col), colour, true);
}

// BGR233 to the 16-bit form; black and white stay exact.
uint16_t bgr233To16(uint8_t v) {
  if (v == 0) return 0x0000;
  if (v == 0xFF) return 0xFFFF;
  return static_cast<uint16_t>(0x8410 | (v & 7) << 10 | (v & 0xD0) | ((v >> 3) & 7));
}

// Copies one 16x16 block of the image into the tile, solid when uniform.
void copyImageTile(screen_t* s, const blt_t* img, int bx, int by, int row, int col) {
  tile_t* t = &s->tiles[row][col];
  const uint8_t* src = img->pixels + static_cast<ptrdiff_t>(by) * img->w + bx;
  const uint8_t first = src[0];
  bool uniform = true;
  for (int y = 0; y < TILE_SIDE; y++) {
    const uint8_t* line = src + static_cast<ptrdiff_t>(y) * img->w;
    for (int x = 0; x < TILE_SIDE; x++) {
      uint8_t v = line[x];
      uniform &= v == first;
      if (s->sixteen)
        storeBe16(t->pixels + 2 * (y * TILE_SIDE + x), bgr233To16(v));
      else
        t->pixels[y * TILE_SIDE + x] = v;
    }
  }
  uint32_t colour = s->sixteen ? bgr233To16(first) : first;
  t->descriptor = tileDescriptor(static_cast<uint32_t>(row), static_cast<uint32_t>(col), colour, uniform);
  videoStampTile(s, row, col);
}
}  // namespace

namespace {
// n consecutive new generations, the first returned: one step of the shared
// counter for all of them. A run that would pass 0 is given up and another
// taken, as 0 never stamps anything.
uint32_t newGenerations(screen_t* s, uint32_t n) {
  for (;;) {
    const uint32_t first = s->generationCounter.fetch_add(n, std::memory_order_acq_rel) + 1;
    if (first != 0 && first <= UINT32_MAX - (n - 1)) return first;
  }
}
}  // namespace

uint32_t videoNewGeneration(screen_t* s) { return newGenerations(s, 1); }

void videoStampTile(screen_t* s, int row, int col) {
  uint32_t g = videoNewGeneration(s);
  // Release: a reader that sees the new generation also sees the pixels.
  __atomic_store_n(&s->tiles[row][col].generation, g, __ATOMIC_RELEASE);
  __atomic_store_n(&s->rowGeneration[row], g, __ATOMIC_RELEASE);
  __atomic_store_n(&s->latestGeneration, g, __ATOMIC_RELEASE);
}

void videoStampTiles(screen_t* s, const uint16_t* where, int n) {
  if (n <= 0) return;
  uint32_t g = newGenerations(s, static_cast<uint32_t>(n));
  for (int i = 0; i < n; i++, g++) {
    const int col = where[i] >> 8, row = where[i] & 0xFF;
    __atomic_store_n(&s->tiles[row][col].generation, g, __ATOMIC_RELEASE);
    __atomic_store_n(&s->rowGeneration[row], g, __ATOMIC_RELEASE);
  }
  __atomic_store_n(&s->latestGeneration, g - 1, __ATOMIC_RELEASE);
}

void videoResetTiles(screen_t* s) {
  const uint32_t grey = s->sixteen ? CHECKER_COLOUR16 : CHECKER_COLOUR8;
  const uint32_t g = videoNewGeneration(s);
  for (int r = 0; r < MAX_TILE_Y; r++) {
    for (int c = 0; c < MAX_TILE_X; c++) {
      tile_t* t = &s->tiles[r][c];
      setSolid(t, r, c, (r & 1) == (c & 1) ? grey : 0);
      t->heat = 0;
      __atomic_store_n(&t->generation, g, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&s->rowGeneration[r], g, __ATOMIC_RELEASE);
  }
  __atomic_store_n(&s->latestGeneration, g, __ATOMIC_RELEASE);
}

void videoBlankOutside(screen_t* s) {
  const uint32_t g = videoNewGeneration(s);
  for (int r = 0; r < MAX_TILE_Y; r++) {
    bool any = false;
    for (int c = 0; c < MAX_TILE_X; c++) {
      if (r < s->rows && c < s->cols) continue;
      setSolid(&s->tiles[r][c], r, c, 0);
      __atomic_store_n(&s->tiles[r][c].generation, g, __ATOMIC_RELEASE);
      any = true;
    }
    if (any) __atomic_store_n(&s->rowGeneration[r], g, __ATOMIC_RELEASE);
  }
  __atomic_store_n(&s->latestGeneration, g, __ATOMIC_RELEASE);
}

void videoRenderNoVideo(screen_t* s, int status) {
  // What is left of the old picture turns into blocks of each tile's colour.
  for (int r = 0; r < MAX_TILE_Y; r++)
    for (int c = 0; c < MAX_TILE_X; c++) {
      tile_t* t = &s->tiles[r][c];
      if (t->descriptor & TILE_SOLID) continue;
      t->descriptor |= TILE_SOLID;
      videoStampTile(s, r, c);
    }

  blt_t* img = nullptr;
  statusMessageBlt(&img, status, 1);
  bltBorder(img, FRAME_WIDTH, COLOUR_RED);
  my_assert(!(img->w % 16));
  my_assert(!(img->h % 16));

  const int W = s->width ? s->width : NO_VIDEO_W;
  const int H = s->height ? s->height : NO_VIDEO_H;
  const int left = std::max((W / 2 - img->w / 2) & ~15, 0);
  const int top = std::max((H / 4 - img->h / 2) & ~15, 0);
  for (int by = 0; by < img->h; by += TILE_SIDE) {
    const int row = (top + by) / TILE_SIDE;
    if (row >= MAX_TILE_Y) break;
    for (int bx = 0; bx < img->w; bx += TILE_SIDE) {
      const int col = (left + bx) / TILE_SIDE;
      if (col >= MAX_TILE_X) break;
      copyImageTile(s, img, bx, by, row, col);
    }
  }
  bltFree(&img);
}
