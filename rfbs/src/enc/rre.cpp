// RRE encoding (2): a background pixel and subrectangles of other colours.
// Runs of one colour along a row become subrectangles, grown downwards while
// the row below repeats the same run. A rectangle that would come out larger
// than Raw goes out as Raw. (Sessions send RRE only as one-colour fills,
// vncClearRect; this encoder serves the encoding table.)
#include <bit>
#include <cstring>

#include "encdetail.h"

namespace {

struct run_t {
  uint16_t x, w;
  uint32_t colour;
  uint32_t at; // offset of its subrectangle in the payload
};

template <int B>
inline uint32_t pixelAt(const uint8_t* p) {
  if constexpr (B == 1) return p[0];
  uint32_t v = 0;
  std::memcpy(&v, p, B);
  return v;
}

// Where runs start: per row a bitmap with a bit for every pixel that differs
// from its left neighbour (and for the row's first pixel), plus the bit just
// past the row's end, so that the next start is always found.
inline int wordsPerRow(int w) { return (w + 64) / 64; }

template <int B>
void markRunStarts(const uint8_t* row, int w, uint64_t* bits) {
  const int words = wordsPerRow(w);
  for (int k = 0; k < words; k++) {
    const int x0 = k * 64, x1 = x0 + 64 < w ? x0 + 64 : w;
    uint64_t m = 0;
    for (int x = x0 > 0 ? x0 : 1; x < x1; x++)
      m |= static_cast<uint64_t>(pixelAt<B>(row + static_cast<size_t>(x) * B) !=
                                 pixelAt<B>(row + static_cast<size_t>(x - 1) * B))
           << (x - x0);
    bits[k] = m;
  }
  bits[0] |= 1;
  bits[w / 64] |= uint64_t{1} << (w % 64);
}

// The first run start after x.
inline int nextStart(const uint64_t* bits, int x) {
  x++;
  int k = x / 64;
  uint64_t m = bits[k] & (~uint64_t{0} << (x % 64));
  while (!m) m = bits[++k];
  return k * 64 + std::countr_zero(m);
}

// A row whose runs average less than four pixels.
inline bool dense(const uint64_t* rowBits, int w) {
  int runs = -1; // less the end mark
  for (int k = 0; k < wordsPerRow(w); k++) runs += std::popcount(rowBits[k]);
  return runs * 4 > w;
}

template <int B>
long buildRRE(const uint8_t* px, int w, int h, uint8_t* out, size_t limit, run_t* prev, run_t* cur, uint64_t* bits) {
  const int words = wordsPerRow(w);
  for (int y = 0; y < h; y++) markRunStarts<B>(px + static_cast<size_t>(y) * w * B, w, bits + static_cast<size_t>(y) * words);

  // The background: the majority colour when there is one (one pass, no
  // table), the vote taken over the pixels in raster order. A run of n equal
  // pixels counts as n single votes, so each run is one step; the steps have
  // no branches, as the colours of a busy picture are not predictable.
  uint32_t bg = pixelAt<B>(px);
  size_t votes = 0;
  auto vote = [&](uint32_t c, size_t k) {
    const bool same = c == bg, take = !same && votes < k;
    votes = same ? votes + k : take ? k - votes : votes - k;
    bg = take ? c : bg;
  };
  for (int y = 0; y < h; y++) {
    const uint8_t* row = px + static_cast<size_t>(y) * w * B;
    const uint64_t* rowBits = bits + static_cast<size_t>(y) * words;
    if (dense(rowBits, w)) { // mostly single pixels: walking the bitmap costs more
      for (int x = 0; x < w; x++) vote(pixelAt<B>(row + static_cast<size_t>(x) * B), 1);
      continue;
    }
    for (int x = 0; x < w;) {
      const uint32_t c = pixelAt<B>(row + static_cast<size_t>(x) * B);
      const int end = nextStart(rowBits, x);
      vote(c, static_cast<size_t>(end - x));
      x = end;
    }
  }

  std::memcpy(out + 4, &bg, B);
  size_t size = 4 + B;
  uint32_t count = 0;
  int nPrev = 0;
  for (int y = 0; y < h; y++) {
    const uint8_t* row = px + static_cast<size_t>(y) * w * B;
    const uint64_t* rowBits = bits + static_cast<size_t>(y) * words;
    const bool walkPixels = dense(rowBits, w);
    int nCur = 0, k = 0;
    for (int x = 0; x < w;) {
      const uint32_t c = pixelAt<B>(row + static_cast<size_t>(x) * B);
      const int start = x;
      if (walkPixels)
        while (++x < w && pixelAt<B>(row + static_cast<size_t>(x) * B) == c) {
        }
      else
        x = nextStart(rowBits, x);
      if (c == bg) continue;
      while (k < nPrev && prev[k].x < start) k++;
      if (k < nPrev && prev[k].x == start && prev[k].w == x - start && prev[k].colour == c) {
        uint8_t* hField = out + prev[k].at + B + 6;
        storeBe16(hField, static_cast<uint16_t>(loadBe16(hField) + 1));
        cur[nCur++] = prev[k];
        continue;
      }
      if (size + B + 8 > limit) return -1;
      std::memcpy(out + size, &c, B);
      storeBe16(out + size + B, static_cast<uint32_t>(start));
      storeBe16(out + size + B + 2, static_cast<uint32_t>(y));
      storeBe16(out + size + B + 4, static_cast<uint32_t>(x - start));
      storeBe16(out + size + B + 6, 1);
      cur[nCur++] = {static_cast<uint16_t>(start), static_cast<uint16_t>(x - start), c, static_cast<uint32_t>(size)};
      size += B + 8;
      count++;
    }
    std::memcpy(prev, cur, sizeof(run_t) * nCur);
    nPrev = nCur;
  }
  storeBe32(out, count);
  return static_cast<long>(size);
}

} // namespace

int encodeRRE(vbuf_t* vb, const pixelSource_t* src, const encodeRect_t& r) {
  encodeSession_t* es = vb->session;
  encodeState_t* st = encodeStateOf(es);
  const int B = viewerBpp(es);
  const size_t raw = static_cast<size_t>(r.w) * B * r.h;
  // Run lists of two rows, then the run-start bitmap (8-byte aligned).
  const size_t listBytes = (sizeof(run_t) * 2 * (r.w + 1) + 7) / 8 * 8;
  const size_t bitmapBytes = sizeof(uint64_t) * wordsPerRow(r.w) * r.h;
  if (!st->aux.reserve(raw + 4 + B) || !st->runs.reserve(listBytes + bitmapBytes) || !srcConvertToWork(es, src, r))
    return -1;
  run_t* prev = reinterpret_cast<run_t*>(st->runs.p);
  run_t* cur = prev + r.w + 1;
  uint64_t* bits = reinterpret_cast<uint64_t*>(st->runs.p + listBytes);
  long n;
  switch (B) {
    case 1: n = buildRRE<1>(st->work.p, r.w, r.h, st->aux.p, raw, prev, cur, bits); break;
    case 2: n = buildRRE<2>(st->work.p, r.w, r.h, st->aux.p, raw, prev, cur, bits); break;
    default: n = buildRRE<4>(st->work.p, r.w, r.h, st->aux.p, raw, prev, cur, bits); break;
  }
  rfbRectHeader_t hdr{static_cast<uint16_t>(r.x), static_cast<uint16_t>(r.y), static_cast<uint16_t>(r.w),
                      static_cast<uint16_t>(r.h), RFB_ENCODING_RRE};
  if (n < 0) {
    hdr.encoding = RFB_ENCODING_RAW;
    return vbufWrite(vb, hdr, st->work.p, raw);
  }
  return vbufWrite(vb, hdr, st->aux.p, static_cast<size_t>(n));
}
