// The session side of the update buffer: the socket sink the encoders write
// through, the wait for a FramebufferUpdateRequest, the update count, and
// keeping the encoders' view of the session in step with the record.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "rfbs/client.h"
#include "rfbs/messages.h"
#include "rfbs/update.h"

namespace {

constexpr uint32_t ZLIB_BITS = RFB_SUPPORT_ZLIB | RFB_SUPPORT_ZLIBHEX;

// Moves the pieces past n written bytes.
void advance(iovec*& p, int& left, size_t done) {
  while (left > 0 && done >= p->iov_len) {
    done -= p->iov_len;
    p++;
    left--;
  }
  if (left > 0 && done) {
    p->iov_base = static_cast<uint8_t*>(p->iov_base) + done;
    p->iov_len -= done;
  }
}

// One write of what the socket takes now or (blocking) soon: 1 when bytes
// went, 0 when the socket is full (only with dontWait), -1 on an error.
int writeSome(int fd, iovec*& p, int& left, bool dontWait) {
  msghdr msg{};
  msg.msg_iov = p;
  msg.msg_iovlen = static_cast<size_t>(left);
  const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0));
  if (n < 0) {
    if (errno == EINTR) return 1;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
  advance(p, left, static_cast<size_t>(n));
  return 1;
}

// The rest of every byte of the pieces, across short writes and a
// non-blocking socket. 0 or -1.
int writeRest(int fd, iovec*& p, int& left) {
  while (left > 0) {
    const int rc = writeSome(fd, p, left, false);
    if (rc < 0) return -1;
    if (rc == 0) {
      pollfd pfd{fd, POLLOUT, 0};
      poll(&pfd, 1, -1);
    }
  }
  return 0;
}

// A message of a whole pass being written while the session handles the
// viewer's messages between its pieces. Whatever those messages make the
// session send (an in-view window, a new frame size) must follow the
// message's last byte, so every other write and every wait for a request
// finishes it first.
struct pendingOut_t {
  const vncClient_t* cl = nullptr;
  iovec pieces[16];
  iovec* p = pieces;
  int left = 0;
};
pendingOut_t pending;

int finishPending(const vncClient_t* cl) {
  if (pending.cl != cl || pending.left == 0) return 0;
  const int rc = writeRest(cl->fd, pending.p, pending.left);
  pending = pendingOut_t{};
  return rc;
}

int copyPieces(const iovec* iov, int count, iovec (&to)[16], size_t* total) {
  if (count > 16) return -1;
  *total = 0;
  for (int i = 0; i < count; i++) {
    to[i] = iov[i];
    *total += iov[i].iov_len;
  }
  return 0;
}

// A gathered write of every byte, across short writes and a non-blocking
// socket. 0 or -1.
int sinkWrite(void* ctx, const struct iovec* iov, int count) {
  vncClient_t* cl = static_cast<vncClient_t*>(ctx);
  if (finishPending(cl) < 0) return -1;
  iovec pieces[16];
  size_t total = 0;
  if (copyPieces(iov, count, pieces, &total) < 0) return -1;
  iovec* p = pieces;
  int left = count;
  if (writeRest(cl->fd, p, left) < 0) return -1;
  cl->bytesSent += total;
  return 0;
}

// Whether the viewer's next message may be handled while a message is half
// written: not a new pixel format or encoding list, which the rest of the
// pass (and the rectangles of a pass that went back to 8196-byte messages)
// must not see change under it; the main loop takes those afterwards.
bool mayHandleNow(vncClient_t* cl) {
  if (!vncInputReady(cl)) return false;
  if (vncInputQueued(cl) || !vncInputBuffered(cl)) return true;  // a queued event, or the stream's end
  const int type = vncPeekByte(cl);
  return type != RFB_MSG_SET_PIXEL_FORMAT && type != RFB_MSG_SET_ENCODINGS;
}

// As sinkWrite, for a message as large as a frame: whenever the socket is
// full, the viewer's messages are handled as the main loop handles them
// (keys and pointer reach the host and the in-view windows), so input never
// waits for the whole frame to be written.
int sinkWriteLong(void* ctx, const struct iovec* iov, int count) {
  vncClient_t* cl = static_cast<vncClient_t*>(ctx);
  if (finishPending(cl) < 0) return -1;
  size_t total = 0;
  if (copyPieces(iov, count, pending.pieces, &total) < 0) return -1;
  pending.cl = cl;
  pending.p = pending.pieces;
  pending.left = count;
  cl->bytesSent += total;
  bool holdInput = false;  // a message that must wait for the main loop is next
  while (pending.cl == cl && pending.left > 0) {
    const int rc = writeSome(cl->fd, pending.p, pending.left, true);
    if (rc < 0) {
      pending = pendingOut_t{};
      return -1;
    }
    if (rc > 0) continue;
    if (!holdInput && mayHandleNow(cl)) {
      // A handler that sends finishes this message first (finishPending).
      if (vncReadMessage(cl, cl->fd, 1) < 0) {
        pending = pendingOut_t{};
        return -1;
      }
      continue;
    }
    holdInput = holdInput || vncInputBuffered(cl);
    pollfd pfd{cl->fd, static_cast<short>(POLLOUT | (holdInput ? 0 : POLLIN)), 0};
    poll(&pfd, 1, -1);
  }
  pending = pendingOut_t{};
  return 0;
}

// Messages the viewer sent and the session has not read: is the next one a
// SetPixelFormat? Blocks until at least its type byte is there.
bool nextIsPixelFormat(vncClient_t* cl) { return vncPeekByte(cl) == RFB_MSG_SET_PIXEL_FORMAT; }

// The encoders wait here holding a rectangle already in the viewer's format.
void sinkWaitRequest(void* ctx) { vbufWaitRequest(static_cast<vncClient_t*>(ctx), true); }

void sinkCountUpdate(void* ctx) { vbufCountUpdate(static_cast<vncClient_t*>(ctx)); }

} // namespace

uint8_t viewStatusColour(int status) {
  if (status < 0 || status >= static_cast<int>(sizeof VIEW_STATUS_COLOURS)) return 0x00;
  return VIEW_STATUS_COLOURS[status];
}

void vbufWaitRequest(vncClient_t* cl, bool formatBound) {
  // The viewer asks again only once it has the whole of the message before.
  if (finishPending(cl) < 0) vncAbort(cl);
  while (cl->updatesSent <= VNC_WAIT_UPDATES && cl->updateRequests <= 0) {
    // A rectangle in the old format must go out before the new format is
    // applied; the main loop reads the SetPixelFormat afterwards.
    if (formatBound && nextIsPixelFormat(cl)) return;
    if (vncReadMessage(cl, cl->fd, 0) < 0) vncAbort(cl);
  }
}

void vbufCountUpdate(vncClient_t* cl) {
  cl->updatesSent++;
  if (cl->updateRequests > 0) cl->updateRequests--;
}

void vncSyncEncoder(vncClient_t* cl) {
  encodeSession_t* es = &cl->enc;
  // A Zlib capability that the encoders dropped since the last sync
  // (compression failed) stays dropped.
  const uint32_t dropped = cl->syncedZlibBits & ~es->rfbSupport & ZLIB_BITS;
  cl->rfbSupport &= ~dropped;
  es->sink.write = sinkWrite;
  es->sink.waitRequest = sinkWaitRequest;
  es->sink.countUpdate = sinkCountUpdate;
  es->sink.writeLong = sinkWriteLong;
  es->sink.ctx = cl;
  es->pf = &cl->pixFmt;
  es->sixteen = cl->sixteen;
  es->reduced = (cl->mode & MODE_REDUCED) != 0;
  cl->pixFmt.reduced = es->reduced;
  es->fastLink = (cl->linkFlags & LINK_FAST) != 0;
  es->slowLink = (cl->linkFlags & LINK_SLOW) != 0;
  es->sendHextile = (cl->linkFlags & LINK_HEXTILE) != 0;
  es->rfbSupport = cl->rfbSupport;
  es->zlibLevel = vncZlibLevel(cl->mode);
  es->frameW = cl->maxScreenW;
  es->frameH = cl->maxScreenH;
  es->gens = &cl->gens;
  cl->syncedZlibBits = es->rfbSupport & ZLIB_BITS;
}
