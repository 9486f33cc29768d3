// Hextile encoding (5) and the tile encoder it shares with ZlibHex: per
// 16 x 16 tile a background-only, subrectangle, compressed or Raw tile,
// chosen by the data, the viewer's format and the link.
#include <cstring>

#include "encdetail.h"

namespace {

struct hexState_t {
  encodeSession_t* es;
  const pixelFormat_t* pf;
  bool zlibHex;
  pixelConverter_t conv8, conv16; // Raw tiles of 8-bit and 16-bit data
  pixelConverter_t reduce233;     // 16-bit tiles to BGR233 (the reduced-colour mask does not apply)
  // The background the viewer holds, as a value in the viewer's format, so
  // that tiles from any source depth compare alike.
  bool havePrev;
  uint32_t prevBg;
};

uint8_t* emitBackground(hexState_t& hs, uint32_t value, uint8_t* out) {
  if (hs.havePrev && value == hs.prevBg) {
    *out++ = 0;
    return out;
  }
  *out++ = HEXTILE_BACKGROUND;
  out = pixelPut(hs.pf, value, out);
  hs.prevBg = value;
  hs.havePrev = true;
  return out;
}

// Raw tile: 1, then the pixels in the viewer's format. A Raw tile leaves the
// background as it was.
uint8_t* emitRaw(hexState_t& hs, const uint8_t* p, size_t stride, int tw, int th, bool data16, uint8_t* out) {
  *out++ = HEXTILE_RAW;
  const pixelConverter_t& c = data16 ? hs.conv16 : hs.conv8;
  const size_t rowBytes = static_cast<size_t>(tw) * c.dstBytes;
  pixelConvertBlock(&c, p, stride, out, rowBytes, tw, th);
  return out + rowBytes * th;
}

typedef uint8_t u8x16_t __attribute__((vector_size(16)));
typedef int8_t i8x16_t __attribute__((vector_size(16)));

// Pixels equal to their left neighbour in the same row (h) and to the one
// above (v); a whole tile's rows sixteen lanes at a time.
void countMatches(const uint8_t* p, size_t stride, int tw, int th, int& h, int& v) {
  h = v = 0;
  if (tw == TILE_SIDE) {
    i8x16_t accH{}, accV{}; // -1 per match; at most 16 a lane
    u8x16_t above{};
    for (int y = 0; y < th; y++) {
      u8x16_t row;
      std::memcpy(&row, p + y * stride, 16);
      // Lane x holds the pixel left of x; lane 0 compares with itself.
      const u8x16_t left = __builtin_shufflevector(row, row, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
      accH += reinterpret_cast<i8x16_t>(row == left);
      if (y > 0) accV += reinterpret_cast<i8x16_t>(row == above);
      above = row;
    }
    for (int i = 0; i < 16; i++) {
      h -= accH[i];
      v -= accV[i];
    }
    h -= th; // lane 0 of every row
    return;
  }
  for (int y = 0; y < th; y++) {
    const uint8_t* row = p + y * stride;
    for (int x = 0; x < tw; x++) {
      h += x > 0 && row[x] == row[x - 1];
      v += y > 0 && row[x] == p[(y - 1) * stride + x];
    }
  }
}

// Whether the 16 bytes at p are all c.
inline bool rowIs(const uint8_t* p, uint8_t c) {
  uint64_t a, b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  const uint64_t pattern = c * 0x0101010101010101ull;
  return (a ^ pattern) == 0 && (b ^ pattern) == 0;
}

// The distinct colours of a tile of 8-bit data in order of first appearance
// (raster order) with their counts; -1 when there are more than eight.
int countColours(const uint8_t* p, size_t stride, int tw, int th, uint8_t* colours, int* counts) {
  int n = 0;
  if (tw == TILE_SIDE) {
    // One colour a round, sixteen lanes at a time: the next colour is the
    // first pixel no earlier colour matched.
    u8x16_t rows[TILE_SIDE], matched[TILE_SIDE];
    for (int y = 0; y < th; y++) {
      std::memcpy(&rows[y], p + y * stride, 16);
      matched[y] = u8x16_t{};
    }
    int y0 = 0;
    for (;;) {
      int x0 = -1;
      for (; y0 < th; y0++) {
        uint64_t a, b;
        std::memcpy(&a, &matched[y0], 8);
        std::memcpy(&b, reinterpret_cast<const uint8_t*>(&matched[y0]) + 8, 8);
        if (~a | ~b) {
          for (x0 = 0; matched[y0][x0]; x0++) {
          }
          break;
        }
      }
      if (x0 < 0) return n;
      if (n == 8) return -1;
      const uint8_t c = rows[y0][x0];
      i8x16_t acc{}; // -1 per pixel of c; at most 16 a lane
      for (int y = y0; y < th; y++) {
        const u8x16_t eq = rows[y] == c;
        matched[y] |= eq;
        acc += reinterpret_cast<i8x16_t>(eq);
      }
      int count = 0;
      for (int i = 0; i < 16; i++) count -= acc[i];
      colours[n] = c;
      counts[n++] = count;
    }
  }
  int last = 0;
  for (int y = 0; y < th; y++) {
    const uint8_t* row = p + y * stride;
    for (int x = 0; x < tw; x++) {
      uint8_t c = row[x];
      if (n && colours[last] == c) {
        counts[last]++;
        continue;
      }
      int i = 0;
      while (i < n && colours[i] != c) i++;
      if (i == n) {
        if (n == 8) return -1;
        colours[n] = c;
        counts[n++] = 0;
      }
      counts[i]++;
      last = i;
    }
  }
  return n;
}

// 8-bit data: up to eight colours become subrectangles for a BGR233 viewer.
uint8_t* encode8(hexState_t& hs, const uint8_t* p, size_t stride, int tw, int th, uint8_t* out) {
  uint8_t colours[8];
  int counts[8] = {};
  const int n = countColours(p, stride, tw, th, colours, counts);
  if (n < 0) return emitRaw(hs, p, stride, tw, th, false, out);
  if (n == 1) return emitBackground(hs, hs.pf->from8[colours[0]], out);
  if (!hs.pf->bgr233) return emitRaw(hs, p, stride, tw, th, false, out);
  int hMatches, vMatches;
  countMatches(p, stride, tw, th, hMatches, vMatches);

  uint8_t bg;
  uint8_t* const start = out;
  uint8_t* countAt;
  const bool coloured = n > 2;
  if (!coloured) {
    // On a tie the colour that appeared second is the background.
    int b = counts[0] > counts[1] ? 0 : 1;
    bg = colours[b];
    *out++ = HEXTILE_BACKGROUND | HEXTILE_FOREGROUND | HEXTILE_ANY_SUBRECTS;
    *out++ = bg;
    *out++ = colours[1 - b];
  } else {
    int b = 0;
    for (int i = 1; i < n; i++)
      if (counts[i] > counts[b]) b = i;
    bg = colours[b];
    *out++ = HEXTILE_BACKGROUND | HEXTILE_ANY_SUBRECTS | HEXTILE_SUBRECTS_COLOURED;
    *out++ = bg;
  }
  countAt = out++;
  const long limit = 1 + static_cast<long>(tw) * th; // an 8-bit Raw tile
  int runs = 0;
  auto emitRun = [&](uint8_t c, int x, int y, int w, int h) {
    if ((out - start) + 3 > limit) return false;
    if (coloured) *out++ = c;
    *out++ = static_cast<uint8_t>(x << 4 | y);
    *out++ = static_cast<uint8_t>((w - 1) << 4 | (h - 1));
    runs++;
    return true;
  };
  if (hMatches < vMatches) {
    for (int x = 0; x < tw; x++) {
      for (int y = 0; y < th;) {
        uint8_t c = p[y * stride + x];
        if (c == bg) {
          y++;
          continue;
        }
        int y0 = y;
        while (y < th && p[y * stride + x] == c) y++;
        if (!emitRun(c, x, y0, 1, y - y0)) return emitRaw(hs, p, stride, tw, th, false, start);
      }
    }
  } else {
    for (int y = 0; y < th; y++) {
      const uint8_t* row = p + y * stride;
      if (tw == TILE_SIDE && rowIs(row, bg)) continue;
      for (int x = 0; x < tw;) {
        uint8_t c = row[x];
        if (c == bg) {
          x++;
          continue;
        }
        int x0 = x;
        while (x < tw && row[x] == c) x++;
        if (!emitRun(c, x0, y, x - x0, 1)) return emitRaw(hs, p, stride, tw, th, false, start);
      }
    }
  }
  *countAt = static_cast<uint8_t>(runs);
  hs.prevBg = hs.pf->from8[bg];
  hs.havePrev = true;
  return out;
}

// 16-bit data for a viewer not in BGR233: uniform tiles are background only.
uint8_t* encode16(hexState_t& hs, const uint8_t* p, size_t stride, int tw, int th, uint8_t* out) {
  const uint16_t mask = hs.es->reduced ? REDUCED_MASK_LE : 0xFFFF;
  const uint16_t first = static_cast<uint16_t>(p[0] | p[1] << 8) & mask;
  for (int y = 0; y < th; y++) {
    const uint8_t* row = p + y * stride;
    for (int x = 0; x < tw; x++)
      if ((static_cast<uint16_t>(row[2 * x] | row[2 * x + 1] << 8) & mask) != first)
        return emitRaw(hs, p, stride, tw, th, true, out);
  }
  uint32_t beValue = static_cast<uint32_t>((first & 0xFF) << 8 | first >> 8);
  return emitBackground(hs, pixelValueOne(hs.pf, true, beValue), out);
}

uint8_t* hextileCompress(hexState_t& hs, const tileView_t& t, bool flat, uint8_t* out) {
  encodeSession_t* es = hs.es;
  const pixelFormat_t* pf = hs.pf;
  if (t.solid || flat) return emitBackground(hs, pixelValueOne(pf, t.data16, t.colour), out);
  if (es->fastLink) return emitRaw(hs, t.p, t.stride, t.tw, t.th, t.data16, out);

  const uint8_t* p = t.p;
  size_t stride = t.stride;
  bool data16 = t.data16;
  uint8_t reduced[TILE_SIDE * TILE_SIDE];
  if (data16 && pf->bgr233) {
    pixelConvertBlock(&hs.reduce233, p, stride, reduced, TILE_SIDE, t.tw, t.th);
    p = reduced;
    stride = TILE_SIDE;
    data16 = false;
  }
  if (!data16 && es->slowLink && hs.zlibHex && pf->bgr233 && (es->rfbSupport & RFB_SUPPORT_ZLIBHEX)) {
    uint8_t dense[TILE_SIDE * TILE_SIDE];
    for (int y = 0; y < t.th; y++) std::memcpy(dense + y * t.tw, p + y * stride, t.tw);
    // Compress straight into the payload after the 0x20 and the length.
    encodeState_t* st = es->state;
    size_t off = static_cast<size_t>(out - st->work.p) + 3;
    long n = zlibCompress(es, true, dense, static_cast<size_t>(t.tw) * t.th, &st->work, off);
    if (n >= 0) {
      out = st->work.p + off - 3; // the buffer may have moved
      out[0] = HEXTILE_ZLIB_RAW;
      storeBe16(out + 1, static_cast<uint32_t>(n));
      return out + 3 + n;
    }
    out = st->work.p + off - 3;
  }
  if (!data16) return encode8(hs, p, stride, t.tw, t.th, out);
  return encode16(hs, p, stride, t.tw, t.th, out);
}

} // namespace

int hextileRect(vbuf_t* vb, const pixelSource_t* src, const encodeRect_t& r, bool zlibHex, const uint8_t* flat) {
  encodeSession_t* es = vb->session;
  encodeState_t* st = encodeStateOf(es);
  const int cols = (r.w + TILE_SIDE - 1) / TILE_SIDE;
  const int rows = (r.h + TILE_SIDE - 1) / TILE_SIDE;
  // Every tile is at most a Raw tile, or a compressed one of about that size.
  const size_t perTile = 1 + TILE_SIDE * TILE_SIDE * 4 + 64;
  if (!st->work.reserve(static_cast<size_t>(cols) * rows * perTile)) return -1;
  hexState_t hs{es, es->pf, zlibHex, {}, {}, {}, false, 0};
  pixelConverterInit(&hs.conv8, es->pf, false);
  pixelConverterInit(&hs.conv16, es->pf, true);
  // For a BGR233 viewer the 16-bit converter is the reduction to BGR233.
  hs.reduce233 = hs.conv16;
  hs.reduce233.mask = 0xFFFF;
  uint8_t scratch[TILE_SIDE * TILE_SIDE * 2];
  size_t used = 0;
  for (int ty = 0; ty < rows; ty++) {
    const int y = r.y + ty * TILE_SIDE;
    const int th = r.y + r.h - y < TILE_SIDE ? r.y + r.h - y : TILE_SIDE;
    for (int tx = 0; tx < cols; tx++) {
      const int x = r.x + tx * TILE_SIDE;
      const int tw = r.x + r.w - x < TILE_SIDE ? r.x + r.w - x : TILE_SIDE;
      tileView_t t = srcTileView(src, x, y, tw, th, scratch);
      const bool isFlat = flat && ty == 0 && flat[tx];
      uint8_t* end = hextileCompress(hs, t, isFlat, st->work.p + used);
      used = static_cast<size_t>(end - st->work.p);
    }
  }
  rfbRectHeader_t hdr{static_cast<uint16_t>(r.x), static_cast<uint16_t>(r.y), static_cast<uint16_t>(r.w),
                      static_cast<uint16_t>(r.h), zlibHex ? RFB_ENCODING_ZLIBHEX : RFB_ENCODING_HEXTILE};
  return vbufWrite(vb, hdr, st->work.p, used);
}

int encodeHextile(vbuf_t* vb, const pixelSource_t* src, const encodeRect_t& r) {
  return hextileRect(vb, src, r, false, nullptr);
}
