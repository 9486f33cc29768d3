// Reading the viewer's messages through a small buffer in the session record:
// one read takes whatever the viewer has sent (a burst of update requests,
// key and pointer events), and the messages are then parsed from memory
// instead of two waits and two reads for each 10-byte message.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/util.h"
#include "rfbs/client.h"

namespace {

size_t buffered(const vncRecvBuf_t& b) { return b.end - b.start; }

// One read without waiting into the empty buffer: 1 when bytes came, 0 when
// none are there yet, -1 at the end of the stream or on an error. A read
// that took less than the buffer holds took all there was.
int fill(vncClient_t* cl) {
  vncRecvBuf_t& b = cl->recvBuf;
  b.start = b.end = 0;
  for (;;) {
    const ssize_t n = recv(cl->fd, b.data, sizeof b.data, MSG_DONTWAIT);
    if (n > 0) {
      b.end = static_cast<uint16_t>(n);
      b.drained = static_cast<size_t>(n) < sizeof b.data;
      return 1;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      b.drained = true;
      return 0;
    }
    b.drained = false;
    return -1;
  }
}

}  // namespace

int vncRecv(vncClient_t* cl, int fd, void* out, size_t len, int timeoutMs) {
  if (fd != cl->fd) return readTO(fd, out, len, timeoutMs) < 0 ? -1 : 0;
  vncRecvBuf_t& b = cl->recvBuf;
  auto* to = static_cast<uint8_t*>(out);
  while (len > 0) {
    if (buffered(b) == 0) {
      const int got = fill(cl);
      if (got < 0) return -1;
      if (got == 0) {
        // Nothing there: wait for the next piece, each piece restarting the wait.
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        continue;
      }
    }
    const size_t n = std::min(len, buffered(b));
    memcpy(to, b.data + b.start, n);
    b.start = static_cast<uint16_t>(b.start + n);
    to += n;
    len -= n;
  }
  return 0;
}

bool vncInputReady(vncClient_t* cl) {
  // The end of the stream or an error counts as ready: the next read reports it.
  return buffered(cl->recvBuf) > 0 || (!cl->recvBuf.drained && fill(cl) != 0);
}

void vncInputLookAgain(vncClient_t* cl) { cl->recvBuf.drained = false; }

bool vncInputBuffered(const vncClient_t* cl) { return buffered(cl->recvBuf) > 0; }

int vncPeekByte(vncClient_t* cl) {
  const vncRecvBuf_t& b = cl->recvBuf;
  if (buffered(b) > 0) return b.data[b.start];
  uint8_t byte = 0;
  ssize_t n;
  do n = recv(cl->fd, &byte, 1, MSG_PEEK);
  while (n < 0 && errno == EINTR);
  return n == 1 ? byte : -1;
}
