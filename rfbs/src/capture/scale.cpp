// The reduction of one capture tile by 2, 4, 8 or 16, for scaled views and
// the reduced snapshots.
#include "rfbs/screen.h"

namespace {

// One channel field of a pixel.
struct channel_t {
  int shift, bits;
};
// BGR233 bytes: blue 7-6, green 5-3, red 2-0.
constexpr channel_t CHANNELS8[3] = {{6, 2}, {3, 3}, {0, 3}};
// Little-endian BGR565 words: blue 15-11, green 10-5 (its five high bits take
// part: 10-6), red 4-0.
constexpr channel_t CHANNELS16[3] = {{11, 5}, {6, 5}, {0, 5}};

uint32_t loadPixel(const uint8_t* pic, int i, bool sixteen) {
  return sixteen ? static_cast<uint32_t>(pic[2 * i] | pic[2 * i + 1] << 8) : pic[i];
}

void storePixel(uint8_t* pic, int i, uint32_t v, bool sixteen) {
  if (sixteen) {
    pic[2 * i] = static_cast<uint8_t>(v);
    pic[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  } else {
    pic[i] = static_cast<uint8_t>(v);
  }
}

// Halves an n x n picture into out (n/2 x n/2, dense); out may be in. Output
// row i averages input rows 2i and 2i + 1, except the last, which averages
// rows 2i and 2i - 1. True when every output pixel is the same.
bool tileHalve(const uint8_t* in, uint8_t* out, int n, bool sixteen) {
  const channel_t* ch = sixteen ? CHANNELS16 : CHANNELS8;
  const int half = n / 2;
  uint32_t result[64];
  for (int i = 0; i < half; i++) {
    const int r0 = 2 * i, r1 = i == half - 1 ? 2 * i - 1 : 2 * i + 1;
    for (int j = 0; j < half; j++) {
      const uint32_t p[4] = {loadPixel(in, r0 * n + 2 * j, sixteen), loadPixel(in, r0 * n + 2 * j + 1, sixteen),
                             loadPixel(in, r1 * n + 2 * j, sixteen), loadPixel(in, r1 * n + 2 * j + 1, sixteen)};
      uint32_t v = 0;
      for (int k = 0; k < 3; k++) {
        const uint32_t mask = (1u << ch[k].bits) - 1;
        uint32_t sum = 0;
        for (uint32_t px : p) sum += (px >> ch[k].shift) & mask;
        v |= (sum / 4) << ch[k].shift;
      }
      result[i * half + j] = v;
    }
  }
  bool same = true;
  for (int i = 0; i < half * half; i++) {
    storePixel(out, i, result[i], sixteen);
    same = same && result[i] == result[0];
  }
  return same;
}

} // namespace

void tileScale(int scale, const tile_t* src, tile_t* out, bool sixteen) {
  out->descriptor = src->descriptor;
  out->generation = src->generation;
  out->heat = src->heat;
  if (scale >= 16 || tileIsSolid(*src)) {
    out->descriptor |= TILE_SOLID;
    return;
  }
  out->descriptor &= ~TILE_SOLID;
  bool same = tileHalve(src->pixels, out->pixels, TILE_SIDE, sixteen);
  int n = TILE_SIDE / 2;
  for (int s = scale / 2; s >= 2 && !same; s /= 2, n /= 2) same = tileHalve(out->pixels, out->pixels, n, sixteen);
  if (same) {
    // Uniform after halving: the tile is one colour, which its colour field
    // must then say.
    const uint32_t v = loadPixel(out->pixels, 0, sixteen);
    const uint32_t colour = sixteen ? loadBe16(out->pixels) : v;
    out->descriptor = (out->descriptor & ~0xFFFFu) | TILE_SOLID | colour;
  }
}
