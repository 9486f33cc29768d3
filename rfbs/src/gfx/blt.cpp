// Image records: creation, sub-images, 1-bit images, and the operations that
// combine whole images (copy, saturating add, XOR, dimming).
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "common/log.h"
#include "rfbs/blt.h"
#include "rfbs/colours.h"
#include "clip.h"

int bltCreate(blt_t** img, int w, int h, uint8_t colour) {
  my_assert(w <= 2048);
  my_assert(h <= 2048);
  my_assert(w >= 0 && h >= 0);
  int32_t need = w * h;
  blt_t* b = *img;
  // Storage is reused only when it is ours; a not-owned image (capacity 0)
  // is left alone and replaced by a new allocation.
  if (!b || b->capacity == 0 || b->capacity < need) {
    if (b && b->capacity) std::free(b);
    int32_t capacity = std::max<int32_t>(need, 1);  // never 0: 0 means "not owned"
    b = static_cast<blt_t*>(std::malloc(sizeof(blt_t) + static_cast<size_t>(capacity)));
    if (!b) _pdie(__func__, "malloc failed");
    b->capacity = capacity;
    *img = b;
  }
  b->w = w;
  b->h = h;
  std::memset(b->pixels, colour, static_cast<size_t>(need));
  return 0;
}

void bltFree(blt_t** img) {
  if (!*img) return;
  if ((*img)->capacity) std::free(*img);
  *img = nullptr;
}

namespace {

// Runs op(dstPixel, srcPixel) over the part of src placed at x,y that lies in dst.
template <class Op>
void overlay(blt_t* dst, const blt_t* src, int x, int y, Op op) {
  if (x < 0) x = dst->w / 2 - src->w / 2;
  if (y < 0) y = dst->h / 2 - src->h / 2;
  clipRect r = clipTo(dst->w, dst->h, x, y, src->w, src->h);
  for (int row = r.y0; row < r.y1; ++row) {
    uint8_t* d = dst->pixels + static_cast<ptrdiff_t>(row) * dst->w;
    const uint8_t* s = src->pixels + static_cast<ptrdiff_t>(row - y) * src->w;
    for (int col = r.x0; col < r.x1; ++col) op(d[col], s[col - x]);
  }
}

bgr888_t split(uint8_t p) { return {uint8_t(p >> 6), uint8_t((p >> 3) & 7), uint8_t(p & 7)}; }

uint8_t join(bgr888_t c) { return uint8_t(c.b << 6 | c.g << 3 | c.r); }

}  // namespace

int bltCreateSub(blt_t** dst, const blt_t* src, int x, int y, int w, int h) {
  if (!w || !h) {
    w = src->w;
    h = src->h;
  }
  bltCreate(dst, w, h, COLOUR_BACKGROUND);
  blt_t* d = *dst;
  // Pixel (i,j) of the result is pixel (x+i, y+j) of src where that exists.
  clipRect r = clipTo(src->w, src->h, x, y, w, h);
  for (int row = r.y0; row < r.y1; ++row)
    std::memcpy(d->pixels + static_cast<ptrdiff_t>(row - y) * w + (r.x0 - x),
                src->pixels + static_cast<ptrdiff_t>(row) * src->w + r.x0, static_cast<size_t>(r.x1 - r.x0));
  return 0;
}

int bltCreateFromBits(blt_t** dst, int w, int h, const uint8_t* bits, uint8_t fore, uint8_t back) {
  bltCreate(dst, w, h, back);
  uint8_t* p = (*dst)->pixels;
  int bytes = w * h / 8;
  for (int i = 0; i < bytes; ++i)
    for (int bit = 0; bit < 8; ++bit, ++p)
      if (bits[i] & (1 << bit)) *p = fore;
  return 0;
}

void bltCopy(blt_t* dst, const blt_t* src, int x, int y) {
  overlay(dst, src, x, y, [](uint8_t& d, uint8_t s) { d = s; });
}

void bltAdd(blt_t* dst, const blt_t* src, int x, int y) {
  overlay(dst, src, x, y, [](uint8_t& d, uint8_t s) {
    bgr888_t a = split(d), b = split(s);
    d = join({uint8_t(std::min(a.b + b.b, 3)), uint8_t(std::min(a.g + b.g, 7)), uint8_t(std::min(a.r + b.r, 7))});
  });
}

void bltXor(blt_t* img, uint8_t value) {
  size_t n = static_cast<size_t>(img->w) * img->h;
  for (size_t i = 0; i < n; ++i) img->pixels[i] ^= value;
}

void bltDim(blt_t* img) {
  size_t n = static_cast<size_t>(img->w) * img->h;
  for (size_t i = 0; i < n; ++i)
    if (img->pixels[i] != COLOUR_BACKGROUND) img->pixels[i] = (img->pixels[i] >> 1) & 0x5B;
}
