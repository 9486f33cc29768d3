// Pixel conversion from the capture's formats to a viewer's pixel format:
// per viewer, tables for BGR233 bytes and single pixels; per rectangle, a
// converter that handles 16-bit capture words as bit fields moved into
// place, a vector of pixels a step, with copy/swap paths for viewers that
// use the capture's own 16-bit layout.
#include "rfbs/pixel.h"

#include <bit>
#include <cstring>
#include <utility>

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

// 16-bit capture words: every viewer channel is a bit field of the word
// moved into place (the intermediate colour is the field at the top of a
// byte, and the right shift to the viewer's width only drops low bits), so
// a channel is the word's surviving bits shifted one way, and a pixel three
// such terms ORed: in 16-bit lanes for viewers of 8 and 16 bits, in 32-bit
// lanes for 32-bit viewers. The loop is chosen per format (size, byte order,
// the direction each channel moves), so no step branches on the format.
// White (0xFFFF) is ORed in: a converted value only has bits inside the
// channels, and white sets them all.
typedef uint16_t u16x8_t __attribute__((vector_size(16)));
typedef uint32_t u32x4_t __attribute__((vector_size(16)));
typedef uint16_t u16x4_t __attribute__((vector_size(8)));
typedef uint8_t u8x8_t __attribute__((vector_size(8)));
typedef uint8_t u8x4_t __attribute__((vector_size(4)));

// The vector types of one width: 8 pixels a step in 128-bit vectors.
struct lanes128_t {
  using u16 = u16x8_t;
  using u16half = u16x4_t;
  using u32 = u32x4_t;
  using u8 = u8x8_t;
  using u8half = u8x4_t;
};

// The converter's numbers as vectors, made once per block so that the loops
// keep them in registers. The reduced-colour mask is folded into the kept
// bits; a masked word is never 0xFFFF, so white is then 0. (Vectors go by
// reference: 256-bit ones by value would change the calling convention
// between functions built for different processors.)
template <typename L>
struct kernel_t {
  typename L::u16 keep16[3], white16, centre16;
  typename L::u32 keep32[3], white32, centre32;
  uint32_t move[3];
};

template <typename L>
[[gnu::always_inline]] inline void kernelInit(const pixelConverter_t* c, kernel_t<L>& k) {
  const typename L::u16 zero16{};
  const typename L::u32 zero32{};
  const uint32_t white = c->mask == 0xFFFF ? c->white : 0;
  k.white16 = zero16 + static_cast<uint16_t>(white);
  k.white32 = zero32 + white;
  k.centre16 = zero16 + static_cast<uint16_t>(c->centre);
  k.centre32 = zero32 + c->centre;
  for (int i = 0; i < 3; i++) {
    const uint16_t keep = c->term[i].keep & c->mask;
    k.keep16[i] = zero16 + keep;
    k.keep32[i] = zero32 + keep;
    k.move[i] = static_cast<uint32_t>(c->term[i].move < 0 ? -c->term[i].move : c->term[i].move);
  }
}

// Channel I moves left when bit I of Left is set, else right.
template <unsigned Left, int I, typename V>
[[gnu::always_inline]] inline void orTerm(const V* keep, const uint32_t* move, const V& p, V& v) {
  if constexpr ((Left >> I) & 1)
    v |= (p & keep[I]) << move[I];
  else
    v |= (p & keep[I]) >> move[I];
}

template <unsigned Left, typename V>
[[gnu::always_inline]] inline void terms(const V* keep, const uint32_t* move, const V& p, const V& white, V& v) {
  v = (p == 0xFFFF) & white;
  orTerm<Left, 0>(keep, move, p, v);
  orTerm<Left, 1>(keep, move, p, v);
  orTerm<Left, 2>(keep, move, p, v);
}

// The same for BGR233 bytes (one a lane): the channels' centre bits are
// added to every colour but black, and white is exact.
template <unsigned Left, typename V>
[[gnu::always_inline]] inline void terms8(const V* keep, const uint32_t* move, const V& p, const V& white,
                                          const V& centre, V& v) {
  v = centre;
  orTerm<Left, 0>(keep, move, p, v);
  orTerm<Left, 1>(keep, move, p, v);
  orTerm<Left, 2>(keep, move, p, v);
  v = (v & (p != 0)) | ((p == 0xFF) & white);
}

// Converts sizeof(L::u16) / 2 BGR233 bytes from s to d.
template <typename L, int Bytes, bool BigEndian, unsigned Left>
[[gnu::always_inline]] inline void convertStep8(const kernel_t<L>& k, const uint8_t* __restrict s,
                                                uint8_t* __restrict d) {
  using V = typename L::u16;
  using W = typename L::u32;
  if constexpr (Bytes <= 2) {
    typename L::u8 b;
    std::memcpy(&b, s, sizeof b);
    const V p = __builtin_convertvector(b, V);
    V v;
    terms8<Left>(k.keep16, k.move, p, k.white16, k.centre16, v);
    if constexpr (Bytes == 1) {
      const typename L::u8 o = __builtin_convertvector(v, typename L::u8);
      std::memcpy(d, &o, sizeof o);
    } else {
      if constexpr (BigEndian) v = v >> 8 | v << 8;
      std::memcpy(d, &v, sizeof v);
    }
  } else {
    using H = typename L::u8half;
    H ph, qh;
    std::memcpy(&ph, s, sizeof ph);
    std::memcpy(&qh, s + sizeof ph, sizeof qh);
    const W lo = __builtin_convertvector(ph, W), hi = __builtin_convertvector(qh, W);
    W a, b;
    terms8<Left>(k.keep32, k.move, lo, k.white32, k.centre32, a);
    terms8<Left>(k.keep32, k.move, hi, k.white32, k.centre32, b);
    if constexpr (BigEndian) {
      a = a >> 24 | ((a >> 8) & 0xFF00u) | ((a << 8) & 0xFF0000u) | a << 24;
      b = b >> 24 | ((b >> 8) & 0xFF00u) | ((b << 8) & 0xFF0000u) | b << 24;
    }
    std::memcpy(d, &a, sizeof a);
    std::memcpy(d + sizeof a, &b, sizeof b);
  }
}

// Converts sizeof(L::u16) / 2 pixels from s to d.
template <typename L, int Bytes, bool BigEndian, unsigned Left>
[[gnu::always_inline]] inline void convertStep(const kernel_t<L>& k, const uint8_t* __restrict s,
                                               uint8_t* __restrict d) {
  using V = typename L::u16;
  using W = typename L::u32;
  if constexpr (Bytes <= 2) {
    V p;
    std::memcpy(&p, s, sizeof p);
    V v;
    terms<Left>(k.keep16, k.move, p, k.white16, v);
    if constexpr (Bytes == 1) {
      const typename L::u8 b = __builtin_convertvector(v, typename L::u8);
      std::memcpy(d, &b, sizeof b);
    } else {
      if constexpr (BigEndian) v = v >> 8 | v << 8;
      std::memcpy(d, &v, sizeof v);
    }
  } else {
    // Each half of the step's words widened as it is loaded.
    using H = typename L::u16half;
    H ph, qh;
    std::memcpy(&ph, s, sizeof ph);
    std::memcpy(&qh, s + sizeof ph, sizeof qh);
    const W lo = __builtin_convertvector(ph, W), hi = __builtin_convertvector(qh, W);
    W a, b;
    terms<Left>(k.keep32, k.move, lo, k.white32, a);
    terms<Left>(k.keep32, k.move, hi, k.white32, b);
    if constexpr (BigEndian) {
      a = a >> 24 | ((a >> 8) & 0xFF00u) | ((a << 8) & 0xFF0000u) | a << 24;
      b = b >> 24 | ((b >> 8) & 0xFF00u) | ((b << 8) & 0xFF0000u) | b << 24;
    }
    std::memcpy(d, &a, sizeof a);
    std::memcpy(d + sizeof a, &b, sizeof b);
  }
}

// Src: bytes of a source pixel (2: capture words, 1: BGR233 bytes).
template <typename L, int Src, int Bytes, bool BigEndian, unsigned Left>
[[gnu::always_inline]] inline void step(const kernel_t<L>& k, const uint8_t* s, uint8_t* d) {
  if constexpr (Src == 2)
    convertStep<L, Bytes, BigEndian, Left>(k, s, d);
  else
    convertStep8<L, Bytes, BigEndian, Left>(k, s, d);
}

template <typename L, int Src, int Bytes, bool BigEndian, unsigned Left>
[[gnu::always_inline]] inline void convertBlock(const pixelConverter_t* c, const uint8_t* s, size_t sStride,
                                                uint8_t* d, size_t dStride, int w, int h) {
  constexpr int N = sizeof(typename L::u16) / 2;
  if (sStride == static_cast<size_t>(w) * Src && dStride == static_cast<size_t>(w) * Bytes) {
    w *= h; // one run
    h = 1;
  }
  kernel_t<L> k;
  kernelInit(c, k);
  if (w == N) { // a tile's row in wide vectors
    for (int y = 0; y < h; y++, s += sStride, d += dStride) step<L, Src, Bytes, BigEndian, Left>(k, s, d);
    return;
  }
  const int whole = w - w % N;
  for (int y = 0; y < h; y++, s += sStride, d += dStride) {
    for (int x = 0; x < whole; x += N) step<L, Src, Bytes, BigEndian, Left>(k, s + Src * x, d + Bytes * x);
    if (whole == w) continue;
    // The last few pixels of the row through a padded step.
    uint8_t in[Src * N] = {}, out[Bytes * N];
    std::memcpy(in, s + Src * whole, Src * static_cast<size_t>(w - whole));
    step<L, Src, Bytes, BigEndian, Left>(k, in, out);
    std::memcpy(d + Bytes * whole, out, static_cast<size_t>(Bytes) * (w - whole));
  }
}

// Where the vector lanes would not match the words' byte order: one pixel
// at a time from the two byte tables.
template <int Bytes, bool BigEndian>
void blockScalar16(const pixelConverter_t* c, const uint8_t* s, size_t sStride, uint8_t* d, size_t dStride, int w,
                   int h) {
  const pixelFormat_t* f = c->pf;
  for (int y = 0; y < h; y++, s += sStride, d += dStride)
    for (int x = 0; x < w; x++) {
      const uint32_t p = static_cast<uint32_t>(s[2 * x] | s[2 * x + 1] << 8) & c->mask;
      store<Bytes, BigEndian>(d + Bytes * x, p == 0xFFFF ? f->white : (f->from16lo[p & 0xFF] | f->from16hi[p >> 8]));
    }
}

// BGR233 bytes one at a time from the byte table.
template <int Bytes, bool BigEndian>
void block8(const pixelConverter_t* c, const uint8_t* s, size_t sStride, uint8_t* d, size_t dStride, int w, int h) {
  const uint32_t* from8 = c->pf->from8;
  for (int y = 0; y < h; y++, s += sStride, d += dStride)
    for (int x = 0; x < w; x++) store<Bytes, BigEndian>(d + Bytes * x, from8[s[x]]);
}

template <int Src, int Bytes, bool BigEndian, unsigned Left>
void blockVec(const pixelConverter_t* c, const uint8_t* s, size_t sStride, uint8_t* d, size_t dStride, int w,
              int h) {
  if constexpr (std::endian::native == std::endian::little)
    convertBlock<lanes128_t, Src, Bytes, BigEndian, Left>(c, s, sStride, d, dStride, w, h);
  else if constexpr (Src == 2)
    blockScalar16<Bytes, BigEndian>(c, s, sStride, d, dStride, w, h);
  else
    block8<Bytes, BigEndian>(c, s, sStride, d, dStride, w, h);
}

#if defined(__x86_64__)
// Sixteen pixels a step where the processor has 256-bit integer vectors
// (chosen once, when a converter is made).
typedef uint16_t u16x16_t __attribute__((vector_size(32)));
typedef uint32_t u32x8_t __attribute__((vector_size(32)));
typedef uint8_t u8x16_t __attribute__((vector_size(16)));
struct lanes256_t {
  using u16 = u16x16_t;
  using u16half = u16x8_t;
  using u32 = u32x8_t;
  using u8 = u8x16_t;
  using u8half = u8x8_t;
};

template <int Src, int Bytes, bool BigEndian, unsigned Left>
[[gnu::target("avx2")]] void blockVecWide(const pixelConverter_t* c, const uint8_t* s, size_t sStride, uint8_t* d,
                                          size_t dStride, int w, int h) {
  convertBlock<lanes256_t, Src, Bytes, BigEndian, Left>(c, s, sStride, d, dStride, w, h);
}
bool allowWide = true;
bool wideVectors() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && allowWide;
}
#else
bool allowWide = true;
template <int Src, int Bytes, bool BigEndian, unsigned Left>
constexpr pixelBlockFn_t blockVecWide = blockVec<Src, Bytes, BigEndian, Left>;
bool wideVectors() { return false; }
#endif

// The capture's own layout, masked when reduced (and byte-swapped for a
// big-endian viewer): the bytes are touched once, eight words a step. The
// words are handled as they lie in memory, so the mask is taken in memory
// order and a swap is a swap of each word's two bytes whatever the host.
template <bool Swap>
void blockSame16(const pixelConverter_t* c, const uint8_t* s, size_t sStride, uint8_t* d, size_t dStride, int w,
                 int h) {
  if (!Swap && c->mask == 0xFFFF) {
    if (sStride == dStride && sStride == static_cast<size_t>(w) * 2) {
      std::memcpy(d, s, sStride * h);
      return;
    }
    for (int y = 0; y < h; y++, s += sStride, d += dStride) copyRow(d, s, static_cast<size_t>(w) * 2);
    return;
  }
  if (sStride == static_cast<size_t>(w) * 2 && dStride == sStride) {
    w *= h; // one run
    h = 1;
  }
  const uint8_t maskBytes[2] = {static_cast<uint8_t>(c->mask), static_cast<uint8_t>(c->mask >> 8)};
  uint16_t mask;
  std::memcpy(&mask, maskBytes, 2);
  const u16x8_t maskV = u16x8_t{} + mask;
  constexpr int N = 8;
  for (int y = 0; y < h; y++, s += sStride, d += dStride) {
    int x = 0;
    for (; x + N <= w; x += N) {
      u16x8_t v;
      std::memcpy(&v, s + 2 * x, sizeof v);
      v &= maskV;
      if constexpr (Swap) v = v >> 8 | v << 8;
      std::memcpy(d + 2 * x, &v, sizeof v);
    }
    for (; x < w; x++) {
      uint16_t v;
      std::memcpy(&v, s + 2 * x, 2);
      v &= mask;
      if constexpr (Swap) v = static_cast<uint16_t>(v >> 8 | v << 8);
      std::memcpy(d + 2 * x, &v, 2);
    }
  }
}

void blockCopy8(const pixelConverter_t*, const uint8_t* s, size_t sStride, uint8_t* d, size_t dStride, int w, int h) {
  for (int y = 0; y < h; y++, s += sStride, d += dStride) copyRow(d, s, static_cast<size_t>(w));
}

// The vector loop for the source depth, the viewer's pixel size and byte
// order and the channels' directions (bit i: channel i moves left).
template <int Src, int Bytes, bool BigEndian, bool Wide, unsigned... Left>
pixelBlockFn_t pickFor(unsigned left, std::integer_sequence<unsigned, Left...>) {
  static constexpr pixelBlockFn_t fns[] = {
      (Wide ? blockVecWide<Src, Bytes, BigEndian, Left> : blockVec<Src, Bytes, BigEndian, Left>)...};
  return fns[left];
}
template <int Src, bool Wide>
pixelBlockFn_t pickVec(int bytes, bool bigEndian, unsigned left) {
  constexpr auto dirs = std::make_integer_sequence<unsigned, 8>{};
  switch (bytes) {
    case 1: return pickFor<Src, 1, false, Wide>(left, dirs);
    case 2: return bigEndian ? pickFor<Src, 2, true, Wide>(left, dirs) : pickFor<Src, 2, false, Wide>(left, dirs);
    default: return bigEndian ? pickFor<Src, 4, true, Wide>(left, dirs) : pickFor<Src, 4, false, Wide>(left, dirs);
  }
}
template <int Src>
pixelBlockFn_t pick(int bytes, bool bigEndian, unsigned left) {
  return wideVectors() ? pickVec<Src, true>(bytes, bigEndian, left) : pickVec<Src, false>(bytes, bigEndian, left);
}

// Each viewer channel as the source's bit field for it moved into place:
// fields at pos (bits wide) become the top of an 8-bit channel, which the
// viewer's right shift cuts and its shift moves, so the field's bits that
// survive move by one net amount. Returns the directions (bit i set:
// channel i moves left).
unsigned setTerms(pixelConverter_t* c, const pixelFormat_t* f, const int (&pos)[3], const int (&bits)[3]) {
  const int32_t rshift[3] = {f->redRShift, f->greenRShift, f->blueRShift};
  const int32_t shift[3] = {f->redShift, f->greenShift, f->blueShift};
  unsigned left = 0;
  for (int i = 0; i < 3; i++) {
    const int drop = rshift[i] - (8 - bits[i]); // low field bits the viewer does not keep (< 0: bits added)
    const int lowest = pos[i] + (drop > 0 ? drop : 0);
    const uint32_t keep = drop >= bits[i] ? 0 : (((1u << bits[i]) - 1) << pos[i]) & ~((1u << lowest) - 1);
    c->term[i] = {static_cast<uint16_t>(keep), keep ? shift[i] - drop - pos[i] : 0};
    if (c->term[i].move > 0) left |= 1u << i;
  }
  return left;
}

} // namespace

void pixelAllowWideVectors(bool allow) { allowWide = allow; }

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
  c->centre = 0;
  if (!sixteen) {
    if (f->bgr233) {
      c->block = blockCopy8;
      return;
    }
    // Fields of a BGR233 byte: red bits 0-2, green 3-5, blue 6-7; every
    // colour but black also carries the bit below each field's top that
    // centres it in the range it stands for.
    const int32_t rshift[3] = {f->redRShift, f->greenRShift, f->blueRShift};
    const int32_t shift[3] = {f->redShift, f->greenShift, f->blueShift};
    const uint32_t centreBit[3] = {0x10, 0x10, 0x20};
    for (int i = 0; i < 3; i++) c->centre |= (centreBit[i] >> rshift[i]) << shift[i];
    c->block = pick<1>(c->dstBytes, f->bigEndian, setTerms(c, f, {0, 3, 6}, {3, 3, 2}));
    return;
  }
  if (f->same16 || f->swapped16) {
    c->block = f->same16 ? blockSame16<false> : blockSame16<true>;
    return;
  }
  // Fields of the little-endian word: red bits 0-4, green 5-10, blue 11-15.
  c->block = pick<2>(c->dstBytes, f->bigEndian, setTerms(c, f, {0, 5, 11}, {5, 6, 5}));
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
