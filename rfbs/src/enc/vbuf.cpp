// The update buffer: rectangles go into one 8196-byte FramebufferUpdate at a
// time; what does not fit goes out as a message of its own in one gathered
// write. On a link with bandwidth a whole pass is gathered into one message
// instead: each message costs the viewer a round trip for its next request.
// The session's sink does the writing, waiting and counting.
#include "rfbs/vbuf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "encdetail.h"

void rfbPutRectHeader(uint8_t* d, const rfbRectHeader_t& h) {
  storeBe16(d, h.x);
  storeBe16(d + 2, h.y);
  storeBe16(d + 4, h.w);
  storeBe16(d + 6, h.h);
  storeBe32(d + 8, static_cast<uint32_t>(h.encoding));
}

void vbufInit(vbuf_t* vb, encodeSession_t* session) {
  vb->msgType = RFB_MSG_FRAMEBUFFER_UPDATE;
  vb->padding = 0;
  vb->nRects = 0;
  vb->size = 0;
  vb->session = session;
  vb->budget = 0;
}

void vbufInitWide(vbuf_t* vb, encodeSession_t* session, size_t budget) {
  vbufInit(vb, session);
  vb->budget = std::clamp(budget, VBUF_WIDE_MIN, VBUF_WIDE_MAX);
}

bool vbufGathered(const vbuf_t* vb) { return vb->budget && vb->size >= vb->budget; }

namespace {

void putUpdateHeader(uint8_t* d, uint16_t nRects) {
  d[0] = RFB_MSG_FRAMEBUFFER_UPDATE;
  d[1] = 0;
  storeBe16(d + 2, nRects);
}

int sinkWrite(encodeSession_t* es, const iovec* iov, int count) {
  return es->sink.write ? es->sink.write(es->sink.ctx, iov, count) : -1;
}

void sinkWait(encodeSession_t* es) {
  if (es->sink.waitRequest) es->sink.waitRequest(es->sink.ctx);
}

void sinkCount(encodeSession_t* es) {
  if (es->sink.countUpdate) es->sink.countUpdate(es->sink.ctx);
}

} // namespace

int vbufFlush(vbuf_t* vb) {
  if (vb->size == 0) return 0;
  uint8_t head[4];
  putUpdateHeader(head, vb->nRects);
  iovec iov[2] = {{head, 4}, {vb->data, vb->size}};
  if (vb->budget) {
    // As a large rectangle does: a gathered pass needs a request of its own.
    sinkWait(vb->session);
    iov[1].iov_base = encodeStateOf(vb->session)->pass.p;
  }
  int rc = sinkWrite(vb->session, iov, 2);
  sinkCount(vb->session);
  vb->size = 0;
  vb->nRects = 0;
  return rc;
}

int vbufWrite(vbuf_t* vb, rfbRectHeader_t hdr, const uint8_t* payload, size_t len) {
  encodeSession_t* es = vb->session;
  if (es->rfbSupport && len > 20) vncZlibRect(es, &hdr, &payload, &len);
  const size_t need = RFB_RECT_HEADER_SIZE + len;
  if (vb->budget) {
    growBuf_t& g = encodeStateOf(es)->pass;
    const size_t most = VBUF_WIDE_MAX + VBUF_ROW_BYTES;
    if (vb->size && (vb->nRects == UINT16_MAX || need > most - vb->size) && vbufFlush(vb) < 0) return -1;
    if (need <= most && g.reserveAtMost(vb->size + need, most)) {
      rfbPutRectHeader(g.p + vb->size, hdr);
      if (len) std::memcpy(g.p + vb->size + RFB_RECT_HEADER_SIZE, payload, len);
      vb->size += static_cast<uint32_t>(need);
      vb->nRects++;
      return 0;
    }
    // Too large to gather, or no memory for it: on its own, as below.
    if (vbufFlush(vb) < 0) return -1;
  } else if (vb->size && need > VBUF_SIZE - vb->size) {
    if (vbufFlush(vb) < 0) return -1;
  }
  if (!vb->budget && need < static_cast<size_t>(VBUF_SIZE)) {
    rfbPutRectHeader(vb->data + vb->size, hdr);
    if (len) std::memcpy(vb->data + vb->size + RFB_RECT_HEADER_SIZE, payload, len);
    vb->size += static_cast<uint32_t>(need);
    vb->nRects++;
    return 0;
  }
  uint8_t head[4 + RFB_RECT_HEADER_SIZE];
  putUpdateHeader(head, 1);
  rfbPutRectHeader(head + 4, hdr);
  iovec iov[2] = {{head, sizeof head}, {const_cast<uint8_t*>(payload), len}};
  sinkWait(es);
  int rc = sinkWrite(es, iov, 2);
  sinkCount(es);
  return rc;
}

int vbufWriteRaw(vbuf_t* vb, rfbRectHeader_t hdr, const uint8_t* data, size_t len, bool data8bit) {
  encodeSession_t* es = vb->session;
  my_assert(hdr.encoding == RFB_ENCODING_RAW);
  const pixelFormat_t* pf = es->pf;
  const bool sixteen = es->sixteen && !data8bit;
  if ((!sixteen && pf->bgr233) || (sixteen && pf->same16 && !pf->reduced)) return vbufWrite(vb, hdr, data, len);
  if (sixteen) my_assert(!(len & 0x1));
  const size_t pixels = sixteen ? len / 2 : len;
  const size_t want = pixels * (pf->bitsPerPixel / 8);
  encodeState_t* st = encodeStateOf(es);
  if (!st->work.reserve(want)) return -1;
  size_t got = bgrXXXtoPixel(pf, sixteen, data, len, st->work.p);
  if (got != want) std::fprintf(stderr, "ERROR: chk=%zu newLen=%zu len=%zu\n", want, got, len);
  return vbufWrite(vb, hdr, st->work.p, got);
}

int vbufSendMessage(encodeSession_t* es, uint16_t nRects, const iovec* pieces, int count) {
  uint8_t head[4];
  putUpdateHeader(head, nRects);
  iovec iov[8];
  my_assert(count < 8);
  iov[0] = {head, 4};
  for (int i = 0; i < count; i++) iov[i + 1] = pieces[i];
  sinkWait(es);
  int rc = sinkWrite(es, iov, count + 1);
  sinkCount(es);
  return rc;
}
