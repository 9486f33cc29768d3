// Scaled views: the reduction of one capture tile by 2, 4, 8 or 16, and the
// strips of a scaled view, sent as Raw rectangles in the capture's depth
// (converted to the viewer's format by vbufWriteRaw).
#include <algorithm>
#include <cstring>

#include "rfbs/client.h"
#include "rfbs/screen.h"
#include "rfbs/update.h"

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

// The tile's colour field as pixel bytes in the capture's depth.
void colourBytes(uint32_t colour, bool sixteen, uint8_t* dst) {
  if (sixteen) {
    storeBe16(dst, static_cast<uint16_t>(colour));
  } else {
    dst[0] = static_cast<uint8_t>(colour);
  }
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

void sendStripMini(vbuf_t* vb, vncClient_t* cl, int row, int first, int last) {
  const int scale = cl->scale;
  if (scale < 2 || scale > 16 || first > last) return;
  const int f = TILE_SIDE / scale;
  const int x = first * f, y = row * f;
  // Cut to the frame, not to the picture: around a picture smaller than the
  // frame the tile store holds plain black tiles, and the lines below the
  // picture in its last tile row hold what the capture puts there, so the
  // reduction of whole tiles is what the view must show.
  const int w = std::min((last - first + 1) * f, cl->maxScreenW - x);
  const int h = std::min(f, cl->maxScreenH - y);
  if (x < 0 || y < 0 || x >= cl->maxScreenW || y >= cl->maxScreenH || w <= 0 || h <= 0) return;
  const bool sixteen = cl->sixteen;
  const int bytes = sixteen ? 2 : 1;
  // At most 100 tiles of 8 pixels side by side, 8 rows.
  static uint8_t strip[MAX_TILE_X * 8 * 8 * 2];
  const int tiles = (w + f - 1) / f;
  for (int t = 0; t < tiles; t++) {
    const int col = first + t;
    tile_t* st = &screen->tiles[row][col];
    cl->gens.tileGen[row][col] = __atomic_load_n(&st->generation, __ATOMIC_ACQUIRE);
    tile_t reduced;
    tileScale(scale, st, &reduced, sixteen);
    const int cols = std::min(f, w - t * f);
    for (int r = 0; r < h; r++) {
      uint8_t* dst = strip + (static_cast<size_t>(r) * w + t * f) * bytes;
      if (tileIsSolid(reduced)) {
        uint8_t px[2];
        colourBytes(reduced.descriptor & 0xFFFF, sixteen, px);
        for (int c = 0; c < cols; c++) std::memcpy(dst + c * bytes, px, bytes);
      } else {
        std::memcpy(dst, reduced.pixels + static_cast<size_t>(r) * f * bytes, static_cast<size_t>(cols) * bytes);
      }
    }
  }
  rfbRectHeader_t hdr{static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(w),
                      static_cast<uint16_t>(h), RFB_ENCODING_RAW};
  if (vbufWriteRaw(vb, hdr, strip, static_cast<size_t>(w) * h * bytes, false) < 0) vncAbort(cl);
}
