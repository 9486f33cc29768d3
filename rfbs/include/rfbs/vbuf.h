// The update buffer: RFB rectangles collected into FramebufferUpdate messages
// of at most 8196 bytes of rectangles, sent through the session's sink; or,
// on a link with bandwidth, a whole pass gathered into one message sized by
// what the link carries in a round trip.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

#include "rfbs/wire.h"

struct encodeSession_t;

inline constexpr int VBUF_SIZE = 8196;
// The bounds of a gathered pass. The session's largest buffer: it holds at
// most VBUF_WIDE_MAX bytes plus one tile row (VBUF_ROW_BYTES), about
// 4.2 MiB per viewer on a link that carries that much in a round trip, and
// nothing on slow, medium and modem links.
inline constexpr size_t VBUF_WIDE_MIN = 64u << 10;
inline constexpr size_t VBUF_WIDE_MAX = 4u << 20;
// A full row of Raw tiles at 32 bits a pixel, with a header's worth each.
inline constexpr size_t VBUF_ROW_BYTES = 100 * (16 * 16 * 4 + 32);

// Where a session's messages go. The session plugs its socket in; tests plug
// in a socketpair or a counter.
struct vbufSink_t {
  // Writes every byte of the pieces in order, as one gathered write.
  // 0, or -1 when the viewer is gone (the session then ends).
  int (*write)(void* ctx, const struct iovec* iov, int count) = nullptr;
  // Blocks until the viewer has asked for an update; null never waits.
  void (*waitRequest)(void* ctx) = nullptr;
  // Counts one FramebufferUpdate sent; may be null.
  void (*countUpdate)(void* ctx) = nullptr;
  void* ctx = nullptr;
};

// An RFB rectangle header; on the wire 12 bytes, big-endian.
struct rfbRectHeader_t {
  uint16_t x, y, w, h;
  int32_t encoding;
};
void rfbPutRectHeader(uint8_t* dst, const rfbRectHeader_t& hdr);

struct vbuf_t {
  uint8_t msgType; // RFB_MSG_FRAMEBUFFER_UPDATE
  uint8_t padding;
  uint16_t nRects;
  uint32_t size; // bytes of data in use
  encodeSession_t* session;
  size_t budget; // 0: 8196-byte messages; else bytes a pass gathers into one
  uint8_t data[VBUF_SIZE];
};

// An empty buffer of the session.
void vbufInit(vbuf_t* vb, encodeSession_t* session);
// An empty buffer that gathers every rectangle, however large, into one
// FramebufferUpdate that vbufFlush sends after waiting for a request. The
// caller stops adding once vbufGathered reaches the budget (clamped to
// VBUF_WIDE_MIN..VBUF_WIDE_MAX); a message that would grow past
// VBUF_WIDE_MAX and one more row goes out first.
void vbufInitWide(vbuf_t* vb, encodeSession_t* session, size_t budget);
// Whether a gathering buffer holds its budget's worth.
bool vbufGathered(const vbuf_t* vb);
// Appends one rectangle; a Raw one of more than 20 bytes is first offered to
// the Zlib encoder. Flushes when the rectangle does not fit; a rectangle
// larger than the buffer goes out at once as a message of its own.
// 0, or -1 when the sink failed.
int vbufWrite(vbuf_t* vb, rfbRectHeader_t hdr, const uint8_t* payload, size_t len);
// Sends the collected rectangles as one FramebufferUpdate (nothing when
// empty) and empties the buffer. 0 or -1.
int vbufFlush(vbuf_t* vb);
// Appends a Raw rectangle of pixels in the capture's depth (data8bit false)
// or BGR233 bytes (data8bit true), converted to the viewer's format.
int vbufWriteRaw(vbuf_t* vb, rfbRectHeader_t hdr, const uint8_t* data, size_t len, bool data8bit);

// Sends one FramebufferUpdate made of the given pieces (rectangle headers and
// payloads already laid out) after waiting for a request; counts it.
int vbufSendMessage(encodeSession_t* es, uint16_t nRects, const struct iovec* pieces, int count);
