// The strips of a scaled view: runs of capture tiles reduced by the view's
// scale and sent as Raw rectangles in the capture's depth (converted to the
// viewer's format by vbufWriteRaw).
#include <algorithm>
#include <cstring>

#include "rfbs/client.h"
#include "rfbs/screen.h"
#include "rfbs/update.h"
#include "rfbs/wire.h"

namespace {

// The tile's colour field as pixel bytes in the capture's depth.
void colourBytes(uint32_t colour, bool sixteen, uint8_t* dst) {
  if (sixteen) {
    storeBe16(dst, static_cast<uint16_t>(colour));
  } else {
    dst[0] = static_cast<uint8_t>(colour);
  }
}

} // namespace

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
