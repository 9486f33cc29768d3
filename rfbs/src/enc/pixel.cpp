// Pixel conversion from the capture's formats to a viewer's pixel format:
// prepared lookup tables per viewer, and copy/swap fast paths for viewers
// that use the capture's own 16-bit layout.
#include "rfbs/pixel.h"

#include <cstring>

#include "common/log.h"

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

inline uint16_t load16le(const uint8_t* s) { return static_cast<uint16_t>(s[0] | s[1] << 8); }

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

template <int Bytes, bool BigEndian>
size_t convert8(const pixelFormat_t* f, const uint8_t* s, size_t n, uint8_t* d) {
  for (size_t i = 0; i < n; i++) d = put<Bytes, BigEndian>(f->from8[s[i]], d);
  return n * Bytes;
}

template <int Bytes, bool BigEndian>
size_t convert16(const pixelFormat_t* f, const uint8_t* s, size_t n, uint8_t* d) {
  const uint16_t mask = f->reduced ? REDUCED_MASK_LE : 0xFFFF;
  for (size_t i = 0; i < n; i++, s += 2) {
    uint16_t v = load16le(s) & mask;
    uint32_t out = v == 0xFFFF ? f->white : (f->from16lo[v & 0xFF] | f->from16hi[v >> 8]);
    d = put<Bytes, BigEndian>(out, d);
  }
  return n * Bytes;
}

template <bool BigEndian>
size_t convertAny(const pixelFormat_t* f, bool sixteen, const uint8_t* s, size_t len, uint8_t* d) {
  if (sixteen) {
    size_t n = len / 2;
    switch (f->bitsPerPixel) {
      case 8: return convert16<1, BigEndian>(f, s, n, d);
      case 16: return convert16<2, BigEndian>(f, s, n, d);
      default: return convert16<4, BigEndian>(f, s, n, d);
    }
  }
  switch (f->bitsPerPixel) {
    case 8: return convert8<1, BigEndian>(f, s, len, d);
    case 16: return convert8<2, BigEndian>(f, s, len, d);
    default: return convert8<4, BigEndian>(f, s, len, d);
  }
}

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
    if (n < 0 || shifts[c] < 0 || shifts[c] + n > f->bitsPerPixel) return -1;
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

size_t bgrXXXtoPixel(const pixelFormat_t* f, bool sixteen, const uint8_t* s, size_t len, uint8_t* d) {
  my_assert(f->ready);
  if (sixteen) {
    my_assert(!(len & 0x1));
    if (f->same16) {
      if (!f->reduced) {
        std::memcpy(d, s, len);
      } else {
        for (size_t i = 0; i < len; i += 2) {
          d[i] = s[i] & (REDUCED_MASK_LE & 0xFF);
          d[i + 1] = s[i + 1] & (REDUCED_MASK_LE >> 8);
        }
      }
      return len;
    }
    if (f->swapped16) {
      const uint8_t lo = f->reduced ? (REDUCED_MASK_LE & 0xFF) : 0xFF;
      const uint8_t hi = f->reduced ? (REDUCED_MASK_LE >> 8) : 0xFF;
      for (size_t i = 0; i < len; i += 2) {
        uint8_t a = s[i], b = s[i + 1];
        d[i] = b & hi;
        d[i + 1] = a & lo;
      }
      return len;
    }
  } else if (f->bgr233) {
    std::memcpy(d, s, len);
    return len;
  }
  return f->bigEndian ? convertAny<true>(f, sixteen, s, len, d) : convertAny<false>(f, sixteen, s, len, d);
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
