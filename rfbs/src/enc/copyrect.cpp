// CopyRect encoding (1): the viewer copies the source position's pixels to
// the rectangle. Clipping to the frame happens before (encodeRect).
#include "encdetail.h"

int encodeCopyRect(vbuf_t* vb, const pixelSource_t*, const encodeRect_t& r) {
  uint8_t payload[4];
  storeBe16(payload, static_cast<uint32_t>(r.srcX));
  storeBe16(payload + 2, static_cast<uint32_t>(r.srcY));
  rfbRectHeader_t hdr{static_cast<uint16_t>(r.x), static_cast<uint16_t>(r.y), static_cast<uint16_t>(r.w),
                      static_cast<uint16_t>(r.h), RFB_ENCODING_COPYRECT};
  return vbufWrite(vb, hdr, payload, sizeof payload);
}
