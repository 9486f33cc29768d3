// Pixel sources for the encoders: rows and 16 x 16 tiles read from the
// capture's tile grid or from a plain image, and the per-session state.
#include <cstring>

#include "encdetail.h"

// Gives the encoders one way to read pixels, whether they lie in a capture's tile grid or in a
// plain image. A non-null pixels pointer selects the image path; otherwise the readers walk the
// tile grid. Callers pass frame coordinates, and each reader subtracts the source's x0 and y0
// first. Whole rectangles are converted to the viewer's format in the session's work buffer, while
// row copies and tile views keep the source depth. The readers do no clipping, so callers must cut
// rectangles to the source beforehand.
pixelSource_t pixelSourceTiles(const tile_t* tiles, int tilesPerRow, int w, int h, bool sixteen) {
  pixelSource_t s;
  s.w = w;
  s.h = h;
  s.sixteen = sixteen;
  s.tiles = tiles;
  s.tilesPerRow = tilesPerRow;
  return s;
}

pixelSource_t pixelSourceImage(const uint8_t* pixels, size_t stride, int x0, int y0, int w, int h, bool sixteen) {
  pixelSource_t s;
  s.x0 = x0;
  s.y0 = y0;
  s.w = w;
  s.h = h;
  s.sixteen = sixteen;
  s.pixels = pixels;
  s.stride = stride;
  return s;
}

// The stride is in bytes and equals the width because these images hold one byte per pixel with no
// row padding.
pixelSource_t pixelSourceBlt(const blt_t* img, int x0, int y0) {
  return pixelSourceImage(img->pixels, static_cast<size_t>(img->w), x0, y0, img->w, img->h, false);
}

// Created on first use, so a session that never encodes has no state to free.
encodeState_t* encodeStateOf(encodeSession_t* es) {
  if (!es->state) es->state = new encodeState_t;
  return es->state;
}

void encodeSessionFree(encodeSession_t* es) {
  encodeState_t* st = es->state;
  if (!st) return;
  // deflateEnd may only run on a stream that was initialised, hence the ready flags.
  if (st->zlibReady) deflateEnd(&st->zlib);
  if (st->zlibHexReady) deflateEnd(&st->zlibHex);
  std::free(st->out.p);
  std::free(st->work.p);
  std::free(st->aux.p);
  std::free(st->runs.p);
  std::free(st->pass.p);
  delete st;
  // Makes a second call harmless and lets encodeStateOf build fresh state later.
  es->state = nullptr;
}

namespace {

// Bytes of a solid tile's colour in the source depth.
inline void solidBytes(const pixelSource_t* src, uint32_t colour, uint8_t* out) {
  // High byte first: 0x1234 is stored as 0x12, 0x34.
  if (src->sixteen) {
    out[0] = static_cast<uint8_t>(colour >> 8);
    out[1] = static_cast<uint8_t>(colour);
  } else {
    out[0] = static_cast<uint8_t>(colour);
  }
}

} // namespace

void srcConvertRect(const pixelConverter_t* c, const pixelSource_t* src, int x, int y, int w, int h, uint8_t* dst,
                    size_t dStride) {
  const int sb = c->srcBytes, vb = c->dstBytes;
  const int sx = x - src->x0;
  int sy = y - src->y0;
  if (src->pixels) {
    pixelConvertBlock(c, src->pixels + static_cast<size_t>(sy) * src->stride + static_cast<size_t>(sx) * sb,
                      src->stride, dst, dStride, w, h);
    return;
  }
  // Band by band of tile rows, tile by tile: each tile's part is one block.
  while (h > 0) {
    const int line = sy % TILE_SIDE;
    // The first band may start inside a tile. With sy = 20 and h = 30 the bands are 12, 16 and 2
    // rows high.
    const int bandH = TILE_SIDE - line < h ? TILE_SIDE - line : h;
    const tile_t* rowTiles = src->tiles + static_cast<size_t>(sy / TILE_SIDE) * src->tilesPerRow;
    uint8_t* d = dst;
    for (int tx = sx, left = w; left > 0;) {
      const tile_t& t = rowTiles[tx / TILE_SIDE];
      const int off = tx % TILE_SIDE;
      const int n = TILE_SIDE - off < left ? TILE_SIDE - off : left;
      if (tileIsSolid(t)) {
        uint8_t one[4];
        // A solid tile's colour is converted once, spread over the first row, then copied down the
        // band.
        pixelConvertOne(c->pf, sb == 2, tileColour(t, sb == 2), one);
        pixelFill(d, one, vb, n);
        for (int r = 1; r < bandH; r++) copyRow(d + r * dStride, d, static_cast<size_t>(n) * vb);
      } else {
        pixelConvertBlock(c, t.pixels + (line * TILE_SIDE + off) * sb, TILE_SIDE * sb, d, dStride, n, bandH);
      }
      d += static_cast<size_t>(n) * vb;
      tx += n;
      left -= n;
    }
    dst += static_cast<size_t>(bandH) * dStride;
    sy += bandH;
    h -= bandH;
  }
}

// The result lives in the session's work buffer, tightly packed, and the next call overwrites it.
// Null means the buffer could not be grown.
const uint8_t* srcConvertToWork(encodeSession_t* es, const pixelSource_t* src, const encodeRect_t& r) {
  encodeState_t* st = encodeStateOf(es);
  const size_t rowBytes = static_cast<size_t>(r.w) * viewerBpp(es);
  if (!st->work.reserve(rowBytes * r.h)) return nullptr;
  pixelConverter_t conv;
  pixelConverterInit(&conv, es->pf, src->sixteen);
  srcConvertRect(&conv, src, r.x, r.y, r.w, r.h, st->work.p, rowBytes);
  return st->work.p;
}

void srcCopyRow(const pixelSource_t* src, int x, int y, int w, uint8_t* dst) {
  const int sb = sourceBpp(src);
  int sx = x - src->x0, sy = y - src->y0;
  if (src->pixels) {
    std::memcpy(dst, src->pixels + static_cast<size_t>(sy) * src->stride + sx * sb, static_cast<size_t>(w) * sb);
    return;
  }
  const tile_t* rowTiles = src->tiles + static_cast<size_t>(sy / TILE_SIDE) * src->tilesPerRow;
  const int line = sy % TILE_SIDE;
  while (w > 0) {
    const tile_t& t = rowTiles[sx / TILE_SIDE];
    // Only the first tile can have a non-zero offset; after it sx sits on a tile edge.
    int off = sx % TILE_SIDE;
    int n = TILE_SIDE - off < w ? TILE_SIDE - off : w;
    if (tileIsSolid(t)) {
      uint8_t one[2];
      solidBytes(src, tileColour(t, src->sixteen), one);
      for (int i = 0; i < n; i++, dst += sb) std::memcpy(dst, one, sb);
    } else {
      std::memcpy(dst, t.pixels + (line * TILE_SIDE + off) * sb, static_cast<size_t>(n) * sb);
      dst += n * sb;
    }
    sx += n;
    w -= n;
  }
}

// Returns a view into the source where possible; only a tile-grid read off the tile edges is
// assembled in scratch. Scratch rows are TILE_SIDE pixels apart even when tw is smaller, so it
// needs room for th such rows. The view is valid only while the memory behind it is.
tileView_t srcTileView(const pixelSource_t* src, int x, int y, int tw, int th, uint8_t* scratch) {
  const int sb = sourceBpp(src);
  int sx = x - src->x0, sy = y - src->y0;
  tileView_t v{false, 0, nullptr, 0, tw, th, src->sixteen};
  if (src->pixels) {
    v.p = src->pixels + static_cast<size_t>(sy) * src->stride + sx * sb;
    v.stride = src->stride;
    return v;
  }
  // Tested relative to the source's origin, not the frame's: with x0 = 8, x = 24 is aligned.
  if (sx % TILE_SIDE == 0 && sy % TILE_SIDE == 0) {
    const tile_t& t = src->tiles[static_cast<size_t>(sy / TILE_SIDE) * src->tilesPerRow + sx / TILE_SIDE];
    if (tileIsSolid(t)) {
      v.solid = true;
      v.colour = tileColour(t, src->sixteen);
    }
    v.p = t.pixels;
    v.stride = TILE_SIDE * sb;
    return v;
  }
  for (int r = 0; r < th; r++) srcCopyRow(src, x, y + r, tw, scratch + r * TILE_SIDE * sb);
  v.p = scratch;
  v.stride = TILE_SIDE * sb;
  return v;
}
