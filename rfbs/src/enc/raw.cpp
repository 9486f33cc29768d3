// Raw encoding (0): the rectangle's pixels row by row in the viewer's format.
#include "encdetail.h"

int encodeRaw(vbuf_t* vb, const pixelSource_t* src, const encodeRect_t& r) {
  encodeSession_t* es = vb->session;
  const uint8_t* pixels = srcConvertToWork(es, src, r);
  if (!pixels) return -1;
  rfbRectHeader_t hdr{static_cast<uint16_t>(r.x), static_cast<uint16_t>(r.y), static_cast<uint16_t>(r.w),
                      static_cast<uint16_t>(r.h), RFB_ENCODING_RAW};
  return vbufWrite(vb, hdr, pixels, static_cast<size_t>(r.w) * viewerBpp(es) * r.h);
}
