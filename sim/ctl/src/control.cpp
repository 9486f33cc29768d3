// Client side and text format of the control socket.
#include "boardctl/control.h"

#include "common/fileio.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// Limits each wait for more data, not the whole exchange: a reply that keeps arriving in pieces
// may take longer.
constexpr int REPLY_TIMEOUT_MS = 30000;

// Closes the socket on every way out of controlRequest; a negative descriptor, from a failed
// socket(), is skipped.
struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::string controlSocketPath(std::string_view root) {
  std::string path(root);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path + "/run/boardsim.sock";
}

std::string controlEncode(const std::vector<std::string>& words) {
  // {"mode", "640x480"} becomes "mode\n640x480\n\n"; the last newline forms the empty line that
  // controlDecode stops at.
  std::string text;
  for (const std::string& w : words) text += w + "\n";
  return text + "\n";
}

bool controlDecode(std::string_view text, std::vector<std::string>& words) {
  // Each call parses from the start, so a caller that got false can read more and pass the longer
  // text; until then words holds only a partial request.
  words.clear();
  while (true) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return false;
    if (nl == 0) return true;
    words.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
}

std::string controlReplyEncode(const controlReply& reply) {
  std::string text = reply.ok ? "ok\n" : "error: " + reply.error + "\n";
  text += reply.output;
  if (!reply.output.empty() && reply.output.back() != '\n') text += '\n';
  return text;
}

controlReply controlRequest(const std::string& socketPath, const std::vector<std::string>& words) {
  controlReply reply;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating null must fit as well, so a path exactly as long as sun_path is refused; the
  // copy below relies on this.
  if (socketPath.size() >= sizeof addr.sun_path) {
    reply.error = "socket path too long: " + socketPath;
    return reply;
  }
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  fdCloser s{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0 || connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    reply.error = "cannot reach the board simulator at " + socketPath + ": " + std::strerror(errno);
    return reply;
  }
  if (!writeAll(s.fd, controlEncode(words))) {
    reply.error = std::string("sending the request: ") + std::strerror(errno);
    return reply;
  }
  // Closes only the sending direction, so the daemon sees the end of the request while the reply
  // can still be read.
  shutdown(s.fd, SHUT_WR);
  std::string text;
  char buf[4096];
  while (true) {
    pollfd p{s.fd, POLLIN, 0};
    int r = poll(&p, 1, REPLY_TIMEOUT_MS);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      reply.error = "no reply from the board simulator";
      return reply;
    }
    ssize_t n = recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reply.error = std::string("reading the reply: ") + std::strerror(errno);
      return reply;
    }
    // The reply carries no length: it is complete when the daemon closes its end.
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  size_t nl = text.find('\n');
  std::string first = text.substr(0, nl);
  // Kept for an error reply too, so boardctl can print the output before the error.
  reply.output = nl == std::string::npos ? "" : text.substr(nl + 1);
  if (first == "ok") {
    reply.ok = true;
  } else if (first.rfind("error: ", 0) == 0) {
    reply.error = first.substr(7);
  } else {
    reply.error = "malformed reply from the board simulator";
  }
  return reply;
}
