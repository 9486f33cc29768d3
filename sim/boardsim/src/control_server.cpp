// The control socket server: accepts, reads one request, answers, closes.
#include "control_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "boardctl/commands.h"
#include "common/fileio.h"

// Runs every client through one background thread, strictly one after another. controlServerStart
// binds the socket and hands a heap object to serve, which polls the listening socket together
// with an eventfd; an accepted connection passes through serveOne and dispatch before the next is
// taken. The deleter writes the eventfd to end the loop and joins the thread before closing the
// descriptors and freeing the object, because the thread uses them until it returns. Handlers run
// on this thread, so a slow one delays both later clients and shutdown.
struct controlServer {
  std::string path;
  controlTable handlers;
  int listenFd = -1;
  int stopFd = -1;
  std::thread thread;
};

namespace {
// Limits each wait for more bytes, not the request as a whole: every chunk received starts a new
// wait.
constexpr int REQUEST_TIMEOUT_MS = 5000;
constexpr size_t REQUEST_MAX = 65536;

controlReply dispatch(const controlServer& s, const std::vector<std::string>& words) {
  controlReply r;
  if (words.empty()) {
    r.error = "empty request";
    return r;
  }
  const controlCommand* cmd = controlCommandFind(words[0]);
  auto it = s.handlers.find(words[0]);
  int nargs = static_cast<int>(words.size()) - 1;
  // A command needs both a table entry, which supplies its argument limits, and a handler.
  // Checking the limits here lets handlers index their required arguments directly.
  if (!cmd || it == s.handlers.end()) {
    r.error = "unknown command " + words[0];
  } else if (nargs < cmd->minArgs || nargs > cmd->maxArgs) {
    r.error = "usage: " + words[0] + " " + std::string(cmd->usage);
  } else {
    r = it->second(std::vector<std::string>(words.begin() + 1, words.end()));
  }
  return r;
}

void serveOne(const controlServer& s, int fd) {
  std::string text;
  std::vector<std::string> words;
  char buf[4096];
  while (!controlDecode(text, words) && text.size() < REQUEST_MAX) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, REQUEST_TIMEOUT_MS) <= 0) return;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    text.append(buf, static_cast<size_t>(n));
  }
  std::string reply = controlReplyEncode(dispatch(s, words));
  writeAll(fd, reply);  // a client that hung up gets no reply
}

void serve(controlServer* s) {
  while (true) {
    pollfd p[2] = {{s->listenFd, POLLIN, 0}, {s->stopFd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a stop request wins over connections still waiting in the
    // backlog.
    if (p[1].revents) return;
    int c = accept4(s->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    serveOne(*s, c);
    close(c);
  }
}
}  // namespace

void controlServerDeleter::operator()(controlServer* s) const {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(s->stopFd, &one, sizeof one);
  if (s->thread.joinable()) s->thread.join();
  close(s->listenFd);
  close(s->stopFd);
  unlink(s->path.c_str());
  delete s;
}

controlServerPtr controlServerStart(const std::string& socketPath, controlTable handlers) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  unlink(socketPath.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    // close can overwrite errno, and the caller reports the bind or listen error from it.
    int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  auto* s = new controlServer{socketPath, std::move(handlers), fd, eventfd(0, EFD_CLOEXEC), {}};
  s->thread = std::thread(serve, s);
  return controlServerPtr(s);
}
