// Reads with a time limit and input polling. Waiting is done with poll()
// before each read, so a time-out can never be missed by a read that had
// not started yet.
#include "common/util.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

// Readable in the sense of select(): data, end of file or an error condition.
constexpr short kReadable = POLLIN | POLLHUP | POLLERR;

// Milliseconds left until the deadline (0 when past); -1 (no limit) stays -1.
int remainingMs(Clock::time_point deadline, int timeoutMs) {
  if (timeoutMs < 0) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Polls until the deadline, retrying after signals. 1 ready, 0 time-out,
// -1 failure (also for a descriptor that is not open).
int pollUntil(std::vector<pollfd>& fds, Clock::time_point deadline, int timeoutMs) {
  while (true) {
    int n = poll(fds.data(), fds.size(), remainingMs(deadline, timeoutMs));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    for (const pollfd& p : fds)
      if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
      }
    return n;
  }
}

int waitReadable(int fd, Clock::time_point deadline, int timeoutMs) {
  std::vector<pollfd> fds{{fd, POLLIN, 0}};
  return pollUntil(fds, deadline, timeoutMs);
}

// Bytes the stream holds in its buffer (glibc's read area and, after ungetc,
// the push-back area), which a read takes without touching the descriptor.
size_t streamBuffered(FILE* stream) {
#ifdef __GLIBC__
  constexpr int kInBackup = 0x100;  // glibc: reading from the push-back area
  size_t n = static_cast<size_t>(stream->_IO_read_end - stream->_IO_read_ptr);
  if (stream->_flags & kInBackup) n += static_cast<size_t>(stream->_IO_save_end - stream->_IO_save_base);
  return n;
#else
  (void)stream;
  return 0;
#endif
}
}  // namespace

int readTO(int fd, void* buffer, size_t count, int timeoutMs, readLimit limit) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got < count) {
    // Each read may wait the whole time-out, unless it bounds the whole read.
    if (limit == readLimit::eachWait) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (waitReadable(fd, deadline, timeoutMs) <= 0) return -1;
    ssize_t n = read(fd, out + got, count - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  return static_cast<int>(count);
}

int freadTO(FILE* stream, void* buffer, size_t count, int timeoutMs) {
  auto* out = static_cast<uint8_t*>(buffer);
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t got = 0;
  while (got < count) {
    size_t buffered = streamBuffered(stream);
    if (buffered > 0) {
      size_t want = count - got < buffered ? count - got : buffered;
      size_t n = std::fread(out + got, 1, want, stream);
      if (n == 0) return -1;
      got += n;
      continue;
    }
    if (waitReadable(fileno(stream), deadline, timeoutMs) <= 0) return -1;
    // One character makes the stream do exactly one read of the descriptor,
    // which poll said will not block; the rest of that read is then buffered.
    int c = std::fgetc(stream);
    if (c == EOF) {
      if (std::ferror(stream) && (errno == EINTR || errno == EAGAIN)) {
        std::clearerr(stream);
        continue;
      }
      return -1;
    }
    out[got++] = static_cast<uint8_t>(c);
  }
  return static_cast<int>(count);
}

int bytesWaiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & kReadable) ? 1 : 0;
}

int netBlockMulti(int timeoutMs, int count, ...) {
  std::vector<pollfd> fds;
  va_list args;
  va_start(args, count);
  for (int i = 0; i < count; ++i) fds.push_back({va_arg(args, int), POLLIN, 0});
  va_end(args);

  for (const pollfd& p : fds)
    if (p.fd < 0) {
      errno = EBADF;
      return -1;
    }
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int ready = pollUntil(fds, deadline, timeoutMs);
  if (ready <= 0) return ready;
  int withInput = 0;
  for (const pollfd& p : fds)
    if (p.revents & kReadable) ++withInput;
  return withInput;
}
