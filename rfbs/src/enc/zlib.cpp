// Zlib encoding (6): a Raw rectangle deflated through the connection's one
// Zlib stream with a sync flush, prefixed by the compressed length. Also the
// stream handling shared with ZlibHex tiles.
#include <cstring>

#include "common/log.h"
#include "encdetail.h"

void zlibDisable(encodeSession_t* es, const char* zlibMessage) {
  if (zlibMessage) logIt(LOG_PRIO_LOCAL0_ERR, "ZLib error: %s\n", zlibMessage);
  logIt(LOG_PRIO_LOCAL0_NOTICE, "Disabling ZLib compression.");
  es->rfbSupport &= ~(RFB_SUPPORT_ZLIB | RFB_SUPPORT_ZLIBHEX);
}

long zlibCompress(encodeSession_t* es, bool hexStream, const uint8_t* src, size_t len, growBuf_t* buf, size_t off) {
  encodeState_t* st = encodeStateOf(es);
  z_stream* zs = hexStream ? &st->zlibHex : &st->zlib;
  bool& ready = hexStream ? st->zlibHexReady : st->zlibReady;
  if (!ready) {
    *zs = z_stream{};
    int rc = deflateInit2(zs, es->zlibLevel, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
      zlibDisable(es, zs->msg ? zs->msg : zError(rc));
      return -1;
    }
    ready = true;
  }
  // deflateBound covers data that does not compress; the sync flush adds an
  // empty stored block on top.
  size_t room = deflateBound(zs, static_cast<uLong>(len)) + 16;
  if (!buf->reserve(off + room)) {
    zlibDisable(es, nullptr);
    return -1;
  }
  zs->next_in = const_cast<Bytef*>(src);
  zs->avail_in = static_cast<uInt>(len);
  size_t produced = 0;
  for (;;) {
    zs->next_out = buf->p + off + produced;
    zs->avail_out = static_cast<uInt>(buf->cap - off - produced);
    int rc = deflate(zs, Z_SYNC_FLUSH);
    produced = static_cast<size_t>(zs->next_out - (buf->p + off));
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      zlibDisable(es, zs->msg ? zs->msg : zError(rc));
      return -1;
    }
    if (zs->avail_in == 0 && zs->avail_out != 0) break;
    // Output still pending: only reached if the bound was not enough.
    if (!buf->reserve(buf->cap + 4096)) {
      zlibDisable(es, nullptr);
      return -1;
    }
  }
  return static_cast<long>(produced);
}

namespace {

// The payload of a Zlib rectangle (length, then the stream's bytes) in the
// session's output buffer; its length, or -1.
long zlibPayload(encodeSession_t* es, const uint8_t* raw, size_t len) {
  encodeState_t* st = encodeStateOf(es);
  long n = zlibCompress(es, false, raw, len, &st->out, 4);
  if (n < 0) return -1;
  storeBe32(st->out.p, static_cast<uint32_t>(n));
  return n + 4;
}

} // namespace

int vncZlibRect(encodeSession_t* es, rfbRectHeader_t* hdr, const uint8_t** payload, size_t* len) {
  if (hdr->encoding != RFB_ENCODING_RAW || !(es->rfbSupport & RFB_SUPPORT_ZLIB) || es->fastLink) return 0;
  long n = zlibPayload(es, *payload, *len);
  if (n < 0) return 0;
  hdr->encoding = RFB_ENCODING_ZLIB;
  *payload = es->state->out.p;
  *len = static_cast<size_t>(n);
  return 1;
}

int encodeZlib(vbuf_t* vb, const pixelSource_t* src, const encodeRect_t& r) {
  encodeSession_t* es = vb->session;
  encodeState_t* st = encodeStateOf(es);
  const uint8_t* payload = srcConvertToWork(es, src, r);
  if (!payload) return -1;
  rfbRectHeader_t hdr{static_cast<uint16_t>(r.x), static_cast<uint16_t>(r.y), static_cast<uint16_t>(r.w),
                      static_cast<uint16_t>(r.h), RFB_ENCODING_RAW};
  size_t len = static_cast<size_t>(r.w) * viewerBpp(es) * r.h;
  long n = zlibPayload(es, payload, len);
  if (n >= 0) {
    hdr.encoding = RFB_ENCODING_ZLIB;
    payload = st->out.p;
    len = static_cast<size_t>(n);
  }
  return vbufWrite(vb, hdr, payload, len);
}
