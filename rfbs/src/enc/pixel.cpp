// Pixel conversion from the capture's formats to a viewer's pixel format:
// per viewer, tables for BGR233 bytes and single pixels; per rectangle, a
// converter that handles 16-bit capture words as bit fields moved into
// place, eight at a time, with copy/swap paths for viewers that use the
// capture's own 16-bit layout.
#include "rfbs/pixel.h"

#include <bit>
#include <cstring>

#include "common/log.h"
#include "encdetail.h"

namespace {

struct rgb8_t {
  uint32_t r, g, b;
};

// Intermediate colour of a BGR233 byte: the channel's bits at the top of the
// byte, centred in the range they stand for; black and white stay exact.
rgb8_t rgbOf233(uint32_t v) {
  if (v == 0xFF) return {255, 255, 255};
  if (v == 0) return {0, 0, 0};
  return {(v & 7) << 5 | 0x10, ((v >> 3) & 7) << 5 | 0x10, (v & 0xC0) | 0x20};
}

// Bits of a channel maximum of 2^n - 1, or -1 for anything else.
int channelBits(int32_t max) {
  for (int n = 0; n <= 8; n++)
    if (max == (1 << n) - 1) return n;
  return -1;
}

template <int Bytes, bool BigEndian>
inline uint8_t* put(uint32_t v, uint8_t* d) {
  if constexpr (Bytes == 1) {
    d[0] = static_cast<uint8_t>(v);
  } else if constexpr (Bytes == 2) {
    if constexpr (BigEndian) {
      d[0] = static_cast<uint8_t>(v >> 8);
      d[1] = static_cast<uint8_t>(v);
    } else {
      d[0] = static_cast<uint8_t>(v);
      d[1] = static_cast<uint8_t>(v >> 8);
    }
  } else {
    if constexpr (BigEndian) {
      d[0] = static_cast<uint8_t>(v >> 24);
      d[1] = static_cast<uint8_t>(v >> 16);
      d[2] = static_cast<uint8_t>(v >> 8);
      d[3] = static_cast<uint8_t>(v);
    } else {
      d[0] = static_cast<uint8_t>(v);
      d[1] = static_cast<uint8_t>(v >> 8);
      d[2] = static_cast<uint8_t>(v >> 16);
      d[3] = static_cast<uint8_t>(v >> 24);
    }
  }
  return d + Bytes;
}

// Stores one pixel value in the viewer's byte order.
template <int Bytes, bool BigEndian>
inline void store(uint8_t* __restrict d, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (Bytes == 1) {
      *d = static_cast<uint8_t>(v);
    } else if constexpr (Bytes == 2) {
      uint16_t w = static_cast<uint16_t>(v);
      if constexpr (BigEndian) w = static_cast<uint16_t>(w >> 8 | w << 8);
      std::memcpy(d, &w, 2);
    } else {
      if constexpr (BigEndian) v = __builtin_bswap32(v);
      std::memcpy(d, &v, 4);
    }
  } else {
    put<Bytes, BigEndian>(v, d);
  }
}

// 16-bit capture words: each viewer channel is a bit field of the word moved
// into place (the intermediate colour is the field at the top of a byte, and
// the right shift to the viewer's width only drops low bits), so a pixel is
// three shift-mask-shift steps and the white exception. Eight pixels at a
// time in vector registers (16-bit lanes while the viewer's pixel fits,
// else 32-bit lanes); the rest one by one.
typedef uint16_t u16x8_t __attribute__((vector_size(16)));
typedef uint32_t u32x4_t __attribute__((vector_size(16)));
typedef uint8_t u8x8_t __attribute__((vector_size(8)));

template <typename V, typename T>
inline V channels(const pixelConverter_t* c, V p) {
  V v = ((p >> static_cast<T>(c->fieldShift[0])) & static_cast<T>(c->fieldMask[0])) << static_cast<T>(c->valueShift[0]);
  v |= ((p >> static_cast<T>(c->fieldShift[1])) & static_cast<T>(c->fieldMask[1])) << static_cast<T>(c->valueShift[1]);
  v |= ((p >> static_cast<T>(c->fieldShift[2])) & static_cast<T>(c->fieldMask[2])) << static_cast<T>(c->valueShift[2]);
  const V isWhite = reinterpret_cast<V>(p == static_cast<T>(0xFFFF));
  return (v & ~isWhite) | (static_cast<T>(c->white) & isWhite);
}

template <int Bytes, bool BigEndian>
inline void row16(const pixelConverter_t* c, const uint8_t* __restrict s, uint8_t* __restrict d, int w) {
  int x = 0;
  if constexpr (std::endian::native == std::endian::little) {
    const uint16_t mask = c->mask;
    for (; x + 8 <= w; x += 8) {
      u16x8_t p;
      std::memcpy(&p, s + 2 * x, 16);
      p &= mask;
      if constexpr (Bytes == 4) {
        u32x4_t lo = __builtin_convertvector(__builtin_shufflevector(p, p, 0, 1, 2, 3), u32x4_t);
        u32x4_t hi = __builtin_convertvector(__builtin_shufflevector(p, p, 4, 5, 6, 7), u32x4_t);
        lo = channels<u32x4_t, uint32_t>(c, lo);
        hi = channels<u32x4_t, uint32_t>(c, hi);
        if constexpr (BigEndian) {
          lo = lo >> 24 | ((lo >> 8) & 0xFF00u) | ((lo << 8) & 0xFF0000u) | lo << 24;
          hi = hi >> 24 | ((hi >> 8) & 0xFF00u) | ((hi << 8) & 0xFF0000u) | hi << 24;
        }
        std::memcpy(d + 4 * x, &lo, 16);
        std::memcpy(d + 4 * x + 16, &hi, 16);
      } else {
        u16x8_t v = channels<u16x8_t, uint16_t>(c, p);
        if constexpr (Bytes == 2) {
          if constexpr (BigEndian) v = v >> 8 | v << 8;
          std::memcpy(d + 2 * x, &v, 16);
        } else {
          u8x8_t b = __builtin_convertvector(v, u8x8_t);
          std::memcpy(d + x, &b, 8);
        }
      }
    }
  }
  for (; x < w; x++) {
    uint32_t p = static_cast<uint32_t>(s[2 * x] | s[2 * x + 1] << 8) & c->mask;
    uint32_t v = 0;
    for (int i = 0; i < 3; i++) v |= ((p >> c->fieldShift[i]) & c->fieldMask[i]) << c->valueShift[i];
    store<Bytes, BigEndian>(d + Bytes * x, p == 0xFFFF ? c->white : v);
  }
}

template <int Bytes, bool BigEndian>
void block16(const pixelConverter_t* c, const uint8_t* s, size_t sStride, uint8_t* d, size_t dStride, int w, int h) {
  if (sStride == static_cast<size_t>(w) * 2 && dStride == static_cast<size_t>(w) * Bytes) {
    w *= h; // one run
    h = 1;
  }
  // A local copy: stores through d could otherwise alias the converter and
  // force its fields to be reloaded for every group of pixels.
  const pixelConverter_t k = *c;
  for (int y = 0; y < h; y++, s += sStride, d += dStride) row16<Bytes, BigEndian>(&k, s, d, w);
}

// The capture's own layout, masked when reduced (and byte-swapped for a
// big-endian viewer): the bytes are touched once.
template <bool Swap>
void blockSame16(const pixelConverter_t* c, const uint8_t* s, size_t sStride, uint8_t* d, size_t dStride, int w,
                 int h) {
  const uint16_t mask = c->mask;
  if (!Swap && mask == 0xFFFF) {
    if (sStride == dStride && sStride == static_cast<size_t>(w) * 2) {
      std::memcpy(d, s, sStride * h);
      return;
    }
    for (int y = 0; y < h; y++, s += sStride, d += dStride) copyRow(d, s, static_cast<size_t>(w) * 2);
    return;
  }
  for (int y = 0; y < h; y++, s += sStride, d += dStride) {
    const uint8_t* __restrict sr = s;
    uint8_t* __restrict dr = d;
    for (int x = 0; x < w; x++) {
      uint16_t v = static_cast<uint16_t>((sr[2 * x] | sr[2 * x + 1] << 8) & mask);
      if constexpr (Swap) {
        dr[2 * x] = static_cast<uint8_t>(v >> 8);
        dr[2 * x + 1] = static_cast<uint8_t>(v);
      } else {
        dr[2 * x] = static_cast<uint8_t>(v);
        dr[2 * x + 1] = static_cast<uint8_t>(v >> 8);
      }
    }
  }
}

// BGR233 bytes: one table look-up a pixel.
template <int Bytes, bool BigEndian>
void block8(const pixelConverter_t* c, const uint8_t* s, size_t sStride, uint8_t* d, size_t dStride, int w, int h) {
  const uint32_t* from8 = c->pf->from8;
  for (int y = 0; y < h; y++, s += sStride, d += dStride)
    for (int x = 0; x < w; x++) store<Bytes, BigEndian>(d + Bytes * x, from8[s[x]]);
}

void blockCopy8(const pixelConverter_t*, const uint8_t* s, size_t sStride, uint8_t* d, size_t dStride, int w, int h) {
  for (int y = 0; y < h; y++, s += sStride, d += dStride) copyRow(d, s, static_cast<size_t>(w));
}

template <template <int, bool> class Pick>
pixelBlockFn_t pickFor(int bytes, bool bigEndian) {
  switch (bytes) {
    case 1: return Pick<1, false>::fn;
    case 2: return bigEndian ? Pick<2, true>::fn : Pick<2, false>::fn;
    default: return bigEndian ? Pick<4, true>::fn : Pick<4, false>::fn;
  }
}
template <int B, bool E>
struct pick16 {
  static constexpr pixelBlockFn_t fn = block16<B, E>;
};
template <int B, bool E>
struct pick8 {
  static constexpr pixelBlockFn_t fn = block8<B, E>;
};

} // namespace

int pixelFormatSetup(pixelFormat_t* f) {
  f->same16 = f->swapped16 = f->bgr233 = 0;
  f->ready = 0;
  if (f->bitsPerPixel != 8 && f->bitsPerPixel != 16 && f->bitsPerPixel != 32) return -1;
  const int32_t maxes[3] = {f->redMax, f->greenMax, f->blueMax};
  const int32_t shifts[3] = {f->redShift, f->greenShift, f->blueShift};
  int32_t rshift[3];
  for (int c = 0; c < 3; c++) {
    int n = channelBits(maxes[c]);
    // A channel of no bits still needs its shift inside the pixel: the
    // converters shift every value by it.
    if (n < 0 || shifts[c] < 0 || shifts[c] >= f->bitsPerPixel || shifts[c] + n > f->bitsPerPixel) return -1;
    rshift[c] = 8 - n;
  }
  f->redRShift = rshift[0];
  f->greenRShift = rshift[1];
  f->blueRShift = rshift[2];

  if (f->bitsPerPixel == 8 && f->depth == 8 && f->redMax == 7 && f->greenMax == 7 && f->blueMax == 3 &&
      f->redShift == 0 && f->greenShift == 3 && f->blueShift == 6)
    f->bgr233 = 1;
  if (f->bitsPerPixel == 16 && f->depth == 16 && f->redMax == 31 && f->greenMax == 63 && f->blueMax == 31 &&
      f->redShift == 0 && f->greenShift == 5 && f->blueShift == 11) {
    if (f->bigEndian)
      f->swapped16 = 1;
    else
      f->same16 = 1;
  }

  auto value = [&](uint32_t r, uint32_t g, uint32_t b) {
    return (r >> rshift[0]) << shifts[0] | (g >> rshift[1]) << shifts[1] | (b >> rshift[2]) << shifts[2];
  };
  for (uint32_t v = 0; v < 256; v++) {
    rgb8_t c = rgbOf233(v);
    f->from8[v] = value(c.r, c.g, c.b);
    // Low byte of a little-endian BGR565 word: red, and green bits 2..0 in
    // bits 7..5; high byte: green bits 5..3 in bits 2..0, blue in bits 7..3.
    // Each half converts on its own because a right shift distributes over
    // the OR of disjoint bit fields.
    f->from16lo[v] = value((v & 0x1F) << 3, (v >> 5) << 2, 0);
    f->from16hi[v] = value(0, (v & 7) << 5, v & 0xF8);
  }
  f->white = value(255, 255, 255);
  f->ready = 1;
  return 0;
}

void pixelConverterInit(pixelConverter_t* c, const pixelFormat_t* f, bool sixteen) {
  my_assert(f->ready);
  c->pf = f;
  c->srcBytes = sixteen ? 2 : 1;
  c->dstBytes = f->bitsPerPixel / 8;
  c->mask = sixteen && f->reduced ? REDUCED_MASK_LE : 0xFFFF;
  c->white = f->white;
  if (!sixteen) {
    c->block = f->bgr233 ? blockCopy8 : pickFor<pick8>(c->dstBytes, f->bigEndian);
    return;
  }
  if (f->same16 || f->swapped16) {
    c->block = f->same16 ? blockSame16<false> : blockSame16<true>;
    return;
  }
  // Fields of the little-endian word: red bits 0-4, green 5-10, blue 11-15.
  // The 8-bit channel is the field << (8 - bits); the viewer's channel is
  // that >> its right shift, then << its shift.
  const int pos[3] = {0, 5, 11}, bits[3] = {5, 6, 5};
  const int32_t rshift[3] = {f->redRShift, f->greenRShift, f->blueRShift};
  const int32_t shift[3] = {f->redShift, f->greenShift, f->blueShift};
  for (int i = 0; i < 3; i++) {
    const int drop = rshift[i] - (8 - bits[i]); // low field bits the viewer does not keep
    if (drop >= 0) {
      c->fieldShift[i] = static_cast<uint32_t>(pos[i] + (drop < bits[i] ? drop : 0));
      c->fieldMask[i] = drop < bits[i] ? ((1u << bits[i]) - 1) >> drop : 0;
      c->valueShift[i] = static_cast<uint32_t>(shift[i]);
    } else {
      c->fieldShift[i] = static_cast<uint32_t>(pos[i]);
      c->fieldMask[i] = (1u << bits[i]) - 1;
      c->valueShift[i] = static_cast<uint32_t>(shift[i] - drop);
    }
  }
  c->block = pickFor<pick16>(c->dstBytes, f->bigEndian);
}

size_t bgrXXXtoPixel(const pixelFormat_t* f, bool sixteen, const uint8_t* s, size_t len, uint8_t* d) {
  my_assert(f->ready);
  if (sixteen) my_assert(!(len & 0x1));
  pixelConverter_t c;
  pixelConverterInit(&c, f, sixteen);
  const size_t n = sixteen ? len / 2 : len;
  if (n) c.block(&c, s, 0, d, 0, static_cast<int>(n), 1);
  return n * static_cast<size_t>(c.dstBytes);
}

uint32_t pixelValueOne(const pixelFormat_t* f, bool sixteen, uint32_t pixel) {
  my_assert(f->ready);
  if (!sixteen) return f->from8[pixel & 0xFF];
  // pixel is read high byte first; the word is little-endian.
  uint16_t v = static_cast<uint16_t>(((pixel & 0xFF) << 8) | ((pixel >> 8) & 0xFF));
  return v == 0xFFFF ? f->white : (f->from16lo[v & 0xFF] | f->from16hi[v >> 8]);
}

uint8_t* pixelPut(const pixelFormat_t* f, uint32_t value, uint8_t* d) {
  switch (f->bitsPerPixel) {
    case 8: return put<1, false>(value, d);
    case 16: return f->bigEndian ? put<2, true>(value, d) : put<2, false>(value, d);
    default: return f->bigEndian ? put<4, true>(value, d) : put<4, false>(value, d);
  }
}

uint8_t* pixelConvertOne(const pixelFormat_t* f, bool sixteen, uint32_t pixel, uint8_t* d) {
  my_assert(f->ready);
  if (!sixteen && f->bgr233) {
    *d = static_cast<uint8_t>(pixel);
    return d + 1;
  }
  if (sixteen && f->same16) {
    d[0] = static_cast<uint8_t>(pixel >> 8);
    d[1] = static_cast<uint8_t>(pixel);
    return d + 2;
  }
  if (sixteen && f->swapped16) {
    d[0] = static_cast<uint8_t>(pixel);
    d[1] = static_cast<uint8_t>(pixel >> 8);
    return d + 2;
  }
  return pixelPut(f, pixelValueOne(f, sixteen, pixel), d);
}
