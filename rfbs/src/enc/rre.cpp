// RRE encoding (2): a background pixel and subrectangles of other colours.
// Runs of one colour along a row become subrectangles, grown downwards while
// the row below repeats the same run. A rectangle that would come out larger
// than Raw goes out as Raw.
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

template <int B>
long buildRRE(const uint8_t* px, int w, int h, uint8_t* out, size_t limit, run_t* prev, run_t* cur) {
  const size_t n = static_cast<size_t>(w) * h;
  // The background: the majority colour when there is one (one pass, no table).
  uint32_t bg = pixelAt<B>(px);
  size_t votes = 0;
  for (size_t i = 0; i < n; i++) {
    uint32_t c = pixelAt<B>(px + i * B);
    if (votes == 0) {
      bg = c;
      votes = 1;
    } else {
      if (c == bg)
        votes++;
      else
        votes--;
    }
  }
  std::memcpy(out + 4, &bg, B);
  size_t size = 4 + B;
  uint32_t count = 0;
  int nPrev = 0;
  for (int y = 0; y < h; y++) {
    const uint8_t* row = px + static_cast<size_t>(y) * w * B;
    int nCur = 0, k = 0;
    for (int x = 0; x < w;) {
      uint32_t c = pixelAt<B>(row + x * B);
      int start = x;
      while (x < w && pixelAt<B>(row + x * B) == c) x++;
      if (c == bg) continue;
      while (k < nPrev && prev[k].x < start) k++;
      if (k < nPrev && prev[k].x == start && prev[k].w == x - start && prev[k].colour == c) {
        uint8_t* hField = out + prev[k].at + B + 6;
        put16(hField, ((hField[0] << 8) | hField[1]) + 1u);
        cur[nCur++] = prev[k];
        continue;
      }
      if (size + B + 8 > limit) return -1;
      std::memcpy(out + size, &c, B);
      put16(out + size + B, static_cast<uint32_t>(start));
      put16(out + size + B + 2, static_cast<uint32_t>(y));
      put16(out + size + B + 4, static_cast<uint32_t>(x - start));
      put16(out + size + B + 6, 1);
      cur[nCur++] = {static_cast<uint16_t>(start), static_cast<uint16_t>(x - start), c, static_cast<uint32_t>(size)};
      size += B + 8;
      count++;
    }
    std::memcpy(prev, cur, sizeof(run_t) * nCur);
    nPrev = nCur;
  }
  put32(out, count);
  return static_cast<long>(size);
}

} // namespace

int encodeRRE(vbuf_t* vb, const pixelSource_t* src, const encodeRect_t& r) {
  encodeSession_t* es = vb->session;
  encodeState_t* st = encodeStateOf(es);
  const int B = viewerBpp(es);
  const size_t rowBytes = static_cast<size_t>(r.w) * B;
  const size_t raw = rowBytes * r.h;
  if (!st->work.reserve(raw) || !st->aux.reserve(raw + 4 + B) || !st->runs.reserve(sizeof(run_t) * 2 * (r.w + 1)))
    return -1;
  for (int y = 0; y < r.h; y++) srcConvertRow(es, src, r.x, r.y + y, r.w, st->work.p + y * rowBytes);
  run_t* prev = reinterpret_cast<run_t*>(st->runs.p);
  run_t* cur = prev + r.w + 1;
  long n;
  switch (B) {
    case 1: n = buildRRE<1>(st->work.p, r.w, r.h, st->aux.p, raw, prev, cur); break;
    case 2: n = buildRRE<2>(st->work.p, r.w, r.h, st->aux.p, raw, prev, cur); break;
    default: n = buildRRE<4>(st->work.p, r.w, r.h, st->aux.p, raw, prev, cur); break;
  }
  rfbRectHeader_t hdr{static_cast<uint16_t>(r.x), static_cast<uint16_t>(r.y), static_cast<uint16_t>(r.w),
                      static_cast<uint16_t>(r.h), RFB_ENCODING_RRE};
  if (n < 0) {
    hdr.encoding = RFB_ENCODING_RAW;
    return vbufWrite(vb, hdr, st->work.p, raw);
  }
  return vbufWrite(vb, hdr, st->aux.p, static_cast<size_t>(n));
}
