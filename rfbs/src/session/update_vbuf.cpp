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

// While a write waits for room, the viewer's key and pointer events (queued
// as during a wait for a request) and update requests are read, so that a
// viewer writing to us while we write to it is never stuck. Anything else
// waits for the main loop, and so does everything once the queue is full:
// those handlers may send, which must not happen inside a message.
// 1 when more may be read as it comes, 0 when not, -1 when the viewer is gone.
int readWhileBlocked(vncClient_t* cl) {
  vncInputLookAgain(cl);
  while (vncInputReady(cl)) {
    if (!vncInputBuffered(cl) || vncInputQueueFull(cl)) return 0;  // the stream's end: the main loop reports it
    const int type = vncPeekByte(cl);
    if (type != RFB_MSG_KEY && type != RFB_MSG_POINTER && type != RFB_MSG_UPDATE_REQUEST) return 0;
    if (vncReadMessage(cl, cl->fd, 0) < 0) return -1;
  }
  return 1;
}

// A gathered write of every byte, across short writes and a non-blocking
// socket; the viewer's input is read while the socket is full. 0 or -1.
int sinkWrite(void* ctx, const struct iovec* iov, int count) {
  vncClient_t* cl = static_cast<vncClient_t*>(ctx);
  iovec pieces[16];
  if (count > 16) return -1;
  size_t total = 0;
  for (int i = 0; i < count; i++) {
    pieces[i] = iov[i];
    total += iov[i].iov_len;
  }
  iovec* p = pieces;
  int left = count;
  while (left > 0) {
    // A viewer that has gone must end the session with its logout, not kill
    // the process with SIGPIPE; a descriptor that is no socket is written plainly.
    msghdr msg{};
    msg.msg_iov = p;
    msg.msg_iovlen = static_cast<size_t>(left);
    ssize_t n = sendmsg(cl->fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = writev(cl->fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const int watch = readWhileBlocked(cl);
        if (watch < 0) return -1;
        pollfd pfd{cl->fd, static_cast<short>(POLLOUT | (watch ? POLLIN : 0)), 0};
        poll(&pfd, 1, -1);
        continue;
      }
      return -1;
    }
    size_t done = static_cast<size_t>(n);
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
  cl->bytesSent += total;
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
