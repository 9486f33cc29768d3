// The table from encoding number to encoder, and the one entry point that
// clips a rectangle to the viewer's frame before any encoder sees it.
#include <algorithm>

#include "encdetail.h"

namespace {

constexpr encoderEntry_t encoders[] = {
    {RFB_ENCODING_RAW, "Raw", encodeRaw},
    {RFB_ENCODING_COPYRECT, "CopyRect", encodeCopyRect},
    {RFB_ENCODING_RRE, "RRE", encodeRRE},
    {RFB_ENCODING_HEXTILE, "Hextile", encodeHextile},
    {RFB_ENCODING_ZLIB, "Zlib", encodeZlib},
    {RFB_ENCODING_ZLIBHEX, "ZlibHex", encodeZlibHex},
};

struct box_t {
  int x0, y0, x1, y1; // half-open
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

box_t intersect(box_t a, box_t b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

} // namespace

const encoderEntry_t* encoderFind(int32_t encoding) {
  for (const encoderEntry_t& e : encoders)
    if (e.encoding == encoding) return &e;
  return nullptr;
}

int encodeRect(vbuf_t* vb, int32_t encoding, const pixelSource_t* src, encodeRect_t r) {
  const encoderEntry_t* e = encoderFind(encoding);
  if (!e) return -1;
  const encodeSession_t* es = vb->session;
  // RFB coordinates are 16-bit; the frame never exceeds that.
  const box_t frame{0, 0, std::min(es->frameW, 65535), std::min(es->frameH, 65535)};
  box_t b = intersect({r.x, r.y, r.x + std::max(r.w, 0), r.y + std::max(r.h, 0)}, frame);
  if (encoding == RFB_ENCODING_COPYRECT) {
    // Only the part whose source also lies in the frame can be copied.
    const int dx = r.srcX - r.x, dy = r.srcY - r.y;
    b = intersect(b, {frame.x0 - dx, frame.y0 - dy, frame.x1 - dx, frame.y1 - dy});
    if (b.empty()) return 0;
    r = {b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0, b.x0 + dx, b.y0 + dy};
    return e->encode(vb, src, r);
  }
  if (!src) return -1;
  b = intersect(b, {src->x0, src->y0, src->x0 + src->w, src->y0 + src->h});
  if (b.empty()) return 0;
  r = {b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0, 0, 0};
  return e->encode(vb, src, r);
}
