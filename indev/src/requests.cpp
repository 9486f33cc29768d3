// Driver requests with their failure reports, and the writer that gets every
// scan-code byte to a host port even when its queue is full for a moment.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "indev_internal.h"

int indevRequest(int fd, unsigned long request, void* arg, const char* name) {
  const int r = indevTry(fd, request, arg);
  if (r < 0) perror(name);
  return r;
}

int indevTry(int fd, unsigned long request, void* arg) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  int r;
  do {
    r = ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : r;
}

namespace {
using steadyClock = std::chrono::steady_clock;

// A port whose poll cannot say when it drains (the PS/2 host ports report an
// error condition at once) is tried again after this pause.
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(10);

// Waits until fd may take bytes or the deadline passes; false when it passed.
bool waitWritable(int fd, steadyClock::time_point deadline) {
  const auto now = steadyClock::now();
  if (now >= deadline) return false;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  const int sliceMs = static_cast<int>(std::min<long long>(left.count(), 100));
  pollfd p{fd, POLLOUT, 0};
  const int r = poll(&p, 1, sliceMs);
  if (r > 0 && !(p.revents & POLLOUT))
    std::this_thread::sleep_for(std::min<steadyClock::duration>(RETRY_PAUSE, deadline - now));
  return true;
}
}  // namespace

int indevWriteAll(int fd, std::span<const uint8_t> bytes, int timeoutMs) {
  const auto deadline = steadyClock::now() + std::chrono::milliseconds(timeoutMs);
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // Full (or nothing taken): wait for room, then write the rest.
    if (!waitWritable(fd, deadline)) {
      errno = EAGAIN;
      return -1;
    }
  }
  return 0;
}
