// Raw encoding (0): the rectangle's pixels row by row in the viewer's format.
#include "encdetail.h"

int encodeRaw(vbuf_t* vb, const pixelSource_t* src, const encodeRect_t& r) {
  encodeSession_t* es = vb->session;
  encodeState_t* st = encodeStateOf(es);
  const size_t rowBytes = static_cast<size_t>(r.w) * viewerBpp(es);
  if (!st->work.reserve(rowBytes * r.h)) return -1;
  pixelConverter_t conv;
  pixelConverterInit(&conv, es->pf, src->sixteen);
  srcConvertRect(&conv, src, r.x, r.y, r.w, r.h, st->work.p, rowBytes);
  rfbRectHeader_t hdr{static_cast<uint16_t>(r.x), static_cast<uint16_t>(r.y), static_cast<uint16_t>(r.w),
                      static_cast<uint16_t>(r.h), RFB_ENCODING_RAW};
  return vbufWrite(vb, hdr, st->work.p, rowBytes * r.h);
}
