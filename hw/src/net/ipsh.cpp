// The management-controller pipe client.
#include "hw/ipsh.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/fileio.h"
#include "common/log.h"
#include "common/unitroot.h"
#include "common/util.h"

namespace {
// Talks to the management controller over a Unix stream socket in ask-and-answer order: one
// request byte goes out, then one byte, a fixed-size record, or a count and that many records come
// back. ipshClientSetup connects, exchanges the greeting and returns a descriptor, which the
// caller owns and passes to the other calls. Records arrive as raw structures, so their text
// fields are terminated before a caller sees them. Failures come back as -1.
template <size_t N>
void terminate(char (&text)[N]) {
  text[N - 1] = '\0';
}

void terminate(ipshSensor_t& s) {
  terminate(s.name);
  terminate(s.value);
  terminate(s.unit);
}

// The descriptor's other flags are read first and kept; O_NONBLOCK alone changes.
bool setBlocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// Waits for a connection started without blocking to complete.
bool connectFinished(int fd) {
  fd_set out;
  FD_ZERO(&out);
  FD_SET(fd, &out);
  timeval tv{IPSH_TIMEOUT_MS / 1000, (IPSH_TIMEOUT_MS % 1000) * 1000};
  if (select(fd + 1, nullptr, &out, nullptr, &tv) <= 0) {
    errno = ETIMEDOUT;
    return false;
  }
  // Writable means finished, not successful: the outcome is in SO_ERROR, which goes into errno for
  // the caller's log message.
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  errno = err;
  return err == 0;
}
}  // namespace

std::string ipshPipePath(int instance) {
  if (instance <= 0) return IPSH_PIPE_PATH;
  return "/var/run/ipsh-pipe." + std::to_string(instance);
}

int ipshClientSetup(int instance) {
  const std::string path = unitPath(ipshPipePath(instance));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    logIt(LOG_PRIO_LOCAL0_ERR, "%s: path too long", IPSH_PIPE_PATH);
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    logIt(LOG_PRIO_LOCAL0_ERR, "socket: %s", std::strerror(errno));
    return -1;
  }
  bool connected = setBlocking(fd, false);
  if (connected && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    connected = (errno == EINPROGRESS || errno == EAGAIN) && connectFinished(fd);
  if (!connected) {
    // Saved because stat may change errno. The failure is logged when something exists at the
    // path; with nothing there it stays silent.
    const int err = errno;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) logIt(LOG_PRIO_LOCAL0_ERR, "%s: %s", IPSH_PIPE_PATH, std::strerror(err));
    close(fd);
    return -1;
  }
  char answer = 0;
  if (!setBlocking(fd, true) || ipshAsk(fd, IPSH_GREETING, &answer) != 0 || answer != IPSH_HELLO) {
    close(fd);
    return -1;
  }
  return fd;
}

int ipshAsk(int fd, char request, char* answer) {
  if (fd < 0 || !writeAll(fd, &request, 1)) return -1;
  return readTO(fd, answer, 1, IPSH_TIMEOUT_MS) == 1 ? 0 : -1;
}

int ipshGetStatus(int fd, ipshStatus_t* status) {
  const char request = IPSH_STATUS;
  if (fd < 0 || !writeAll(fd, &request, 1)) return -1;
  if (readTO(fd, status, sizeof *status, IPSH_TIMEOUT_MS, readLimit::wholeRead) != static_cast<int>(sizeof *status))
    return -1;
  terminate(status->text);
  return 0;
}

int ipshGetSensors(int fd, std::vector<ipshSensor_t>* sensors) {
  sensors->clear();
  uint8_t count = 0;
  char answer = 0;
  if (ipshAsk(fd, IPSH_ALL, &answer) != 0) return -1;
  // Through uint8_t, so that a count such as 200 does not turn negative where char is signed.
  count = static_cast<uint8_t>(answer);
  // Filled aside and moved over at the end: a short read leaves the caller's list empty, not half
  // filled.
  std::vector<ipshSensor_t> read(count);
  const int bytes = static_cast<int>(count * sizeof(ipshSensor_t));
  if (count && readTO(fd, read.data(), bytes, IPSH_TIMEOUT_MS, readLimit::wholeRead) != bytes) return -1;
  for (ipshSensor_t& s : read) terminate(s);
  *sensors = std::move(read);
  return 0;
}

int ipshPower(int fd, char request) {
  char answer = 0;
  // No answer and an answer other than IPSH_DONE both give -1.
  return ipshAsk(fd, request, &answer) == 0 && answer == IPSH_DONE ? 0 : -1;
}
