// Client end of the local Unix-socket pipes and the listening end's set-up.
// Messages go out whole and come in whole; a broken link is dropped so that
// the next call connects afresh.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/mux.h"
#include "common/unitroot.h"

namespace {

// How long a send or receive waits for the peer in the middle of a message.
constexpr int SIMPIPE_WAIT_MS = 2000;
constexpr int LISTEN_BACKLOG = 16;

bool socketAddress(const std::string& path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) {
    logIt(LOG_PRIO_LOCAL0_ERR, "unix socket path too long: %s", path.c_str());
    return false;
  }
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Waits until fd is readable (POLLIN) or writable (POLLOUT); false on time-out
// or error.
bool waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = poll(&p, 1, SIMPIPE_WAIT_MS);
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

int connectPipe(simpipe_t* pipe) {
  if (pipe->fd >= 0) return 0;
  sockaddr_un addr;
  if (!pipe->path || !socketAddress(unitPath(pipe->path), &addr)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int r;
  do {
    r = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    close(fd);
    return -1;
  }
  // Non-blocking whether or not mux watches it, so that every wait below is
  // bounded.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  pipe->fd = fd;
  if (pipe->handler) muxRegisterFd(fd, pipe->handler, pipe->arg);
  return 0;
}

int dropPipe(simpipe_t* pipe) {
  simpipeClose(pipe);
  return -1;
}

}  // namespace

void simpipeClose(simpipe_t* pipe) {
  if (pipe->fd < 0) return;
  muxRemoveFd(pipe->fd);
  close(pipe->fd);
  pipe->fd = -1;
}

int simpipeSend(const void* buf, size_t len, simpipe_t* pipe) {
  if (connectPipe(pipe) < 0) return -1;
  auto* p = static_cast<const char*>(buf);
  while (len > 0) {
    const ssize_t n = send(pipe->fd, p, len, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      len -= size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(pipe->fd, POLLOUT)) return dropPipe(pipe);
    } else {
      return dropPipe(pipe);
    }
  }
  return 0;
}

int simpipeRecv(void* buf, size_t len, simpipe_t* pipe) {
  if (connectPipe(pipe) < 0) return -1;
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    const ssize_t n = recv(pipe->fd, p, len, 0);
    if (n > 0) {
      p += n;
      len -= size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A silent server or half a message: either way the stream is no longer
      // trustworthy, so start over with a fresh connection next time.
      if (!waitFor(pipe->fd, POLLIN)) return dropPipe(pipe);
    } else {
      return dropPipe(pipe);  // end of file or error
    }
  }
  return 0;
}

int unixPipeSetup(const char* path) {
  const std::string file = unitPath(path ? path : "");
  sockaddr_un addr;
  if (!path || !socketAddress(file, &addr)) return -1;

  struct stat st{};
  if (lstat(file.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      logIt(LOG_PRIO_LOCAL0_ERR, "unixPipeSetup: %s exists and is not a socket", file.c_str());
      return -1;
    }
    // Left behind by an earlier instance (which pidUpdate has ended).
    if (unlink(file.c_str()) < 0 && errno != ENOENT) {
      logIt(LOG_PRIO_LOCAL0_ERR, "unixPipeSetup: unlink %s: %s", file.c_str(), strerror(errno));
      return -1;
    }
  }

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    logIt(LOG_PRIO_LOCAL0_ERR, "unixPipeSetup: socket: %s", strerror(errno));
    return -1;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, LISTEN_BACKLOG) < 0) {
    logIt(LOG_PRIO_LOCAL0_ERR, "unixPipeSetup: %s: %s", file.c_str(), strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}
