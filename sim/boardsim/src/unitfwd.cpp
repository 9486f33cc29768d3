// unitfwd: reaches a sandboxed unit's TCP ports from the machine's loopback.
// It binds its listeners on 127.0.0.1 first, then moves itself into the given
// network namespace (the sandbox's LAN), so that every outgoing connection to
// the unit's address (--to, default 127.0.0.1) is made from there.
//   unitfwd --netns FILE [--userns FILE] [--to ADDRESS] NAME:HOSTPORT[+]:UNITPORT...
// HOSTPORT 0 takes any free port; "5900+" tries 5900..5919 and then any port.
// Prints "NAME HOSTPORT UNITPORT" per mapping, then serves
// until SIGTERM or SIGINT, or until its standard input, when a pipe, is closed
// (the launcher died without stopping it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

namespace {
constexpr size_t BUFFER_SIZE = 65536;
constexpr int PORT_TRIES = 20;

struct mapping {
  std::string name;
  int listenFd = -1;
  int hostPort = 0;
  int unitPort = 0;
};

// One forwarded connection: bytes from `client` go to `unit` and back.
struct pipeState {
  int fd[2] = {-1, -1};  // 0 client, 1 unit
  std::string pending[2];  // bytes read from fd[i], waiting to be written to the other
  bool eof[2] = {false, false};
  bool connecting = true;
  bool dead = false;
};

volatile sig_atomic_t stopRequested = 0;
void onStop(int) { stopRequested = 1; }

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "unitfwd: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Where the unit is reached from inside the namespace.
in_addr unitAddress{htonl(INADDR_LOOPBACK)};

sockaddr_in unitSide(int port) {
  sockaddr_in a = loopback(port);
  a.sin_addr = unitAddress;
  return a;
}

int listenOn(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) fail("socket");
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int boundPort(int s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

mapping parseMapping(const std::string& spec) {
  mapping m;
  size_t c1 = spec.find(':'), c2 = spec.rfind(':');
  if (c1 == std::string::npos || c1 == c2) {
    std::fprintf(stderr, "unitfwd: bad mapping %s (NAME:HOSTPORT[+]:UNITPORT)\n", spec.c_str());
    std::exit(2);
  }
  m.name = spec.substr(0, c1);
  std::string host = spec.substr(c1 + 1, c2 - c1 - 1);
  bool search = !host.empty() && host.back() == '+';
  int first = std::atoi(host.c_str());
  m.unitPort = std::atoi(spec.c_str() + c2 + 1);
  for (int i = 0; i < (search ? PORT_TRIES : 1) && m.listenFd < 0; ++i) m.listenFd = listenOn(first + i);
  if (m.listenFd < 0 && (search || first == 0)) m.listenFd = listenOn(0);
  if (m.listenFd < 0) fail(("listening on port " + host).c_str());
  m.hostPort = boundPort(m.listenFd);
  return m;
}

void enterNamespace(const char* file, int type) {
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, type) != 0) fail(file);
  close(fd);
}

int connectUnit(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  sockaddr_in a = unitSide(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(s);
    return -1;
  }
  return s;
}

// The forwarder stands in for the network between a viewer and the unit: it
// passes each piece on as it comes, never holding a small one back for the
// acknowledgement of the last (Nagle's rule), which a network path does not
// do and which would add the peer's delayed-acknowledgement time to a round
// trip.
void passOnAtOnce(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Moves what one side has to say to the other; marks the pipe dead when done.
void pump(pipeState& p, int from, short revents) {
  int to = 1 - from;
  if ((revents & (POLLIN | POLLHUP | POLLERR)) && !p.eof[from] && p.pending[from].size() < BUFFER_SIZE) {
    char buf[BUFFER_SIZE];
    ssize_t n = read(p.fd[from], buf, BUFFER_SIZE - p.pending[from].size());
    if (n > 0)
      p.pending[from].append(buf, static_cast<size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      p.eof[from] = true;
  }
  if (!p.pending[from].empty()) {
    ssize_t n = send(p.fd[to], p.pending[from].data(), p.pending[from].size(), MSG_NOSIGNAL);
    if (n > 0)
      p.pending[from].erase(0, static_cast<size_t>(n));
    else if (n < 0 && errno != EAGAIN && errno != EINTR)
      p.dead = true;
  }
  if (p.eof[from] && p.pending[from].empty()) shutdown(p.fd[to], SHUT_WR);
  if (p.eof[0] && p.eof[1] && p.pending[0].empty() && p.pending[1].empty()) p.dead = true;
}
}  // namespace

int main(int argc, char** argv) {
  const char* netns = nullptr;
  const char* userns = nullptr;
  std::vector<mapping> maps;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--netns" && i + 1 < argc) {
      netns = argv[++i];
    } else if (a == "--userns" && i + 1 < argc) {
      userns = argv[++i];
    } else if (a == "--to" && i + 1 < argc) {
      if (inet_pton(AF_INET, argv[++i], &unitAddress) != 1) {
        std::fprintf(stderr, "unitfwd: bad address %s\n", argv[i]);
        return 2;
      }
    } else {
      maps.push_back(parseMapping(a));
    }
  }
  if (!netns || maps.empty()) {
    std::fprintf(stderr, "usage: unitfwd --netns FILE [--userns FILE] [--to ADDRESS] NAME:HOSTPORT[+]:UNITPORT...\n");
    return 2;
  }
  if (userns) enterNamespace(userns, CLONE_NEWUSER);
  enterNamespace(netns, CLONE_NEWNET);

  struct sigaction sa{};
  sa.sa_handler = onStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Nothing here connects to the unit to see whether it listens: the unit
  // logs every connection, and a probe would read as a failed viewer.
  for (const mapping& m : maps) std::printf("%s %d %d\n", m.name.c_str(), m.hostPort, m.unitPort);
  std::fflush(stdout);

  struct stat st{};
  bool watchStdin = fstat(0, &st) == 0 && S_ISFIFO(st.st_mode);

  std::list<pipeState> pipes;
  std::vector<pollfd> pfds;
  while (!stopRequested) {
    pfds.clear();
    pfds.push_back({watchStdin ? 0 : -1, POLLIN, 0});
    for (const mapping& m : maps) pfds.push_back({m.listenFd, POLLIN, 0});
    for (pipeState& p : pipes)
      for (int side = 0; side < 2; ++side) {
        short ev = 0;
        if (p.connecting) {
          ev = side == 1 ? POLLOUT : 0;
        } else {
          if (!p.eof[side] && p.pending[side].size() < BUFFER_SIZE) ev |= POLLIN;
          if (!p.pending[1 - side].empty()) ev |= POLLOUT;
        }
        pfds.push_back({p.fd[side], ev, 0});
      }
    if (poll(pfds.data(), pfds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (pfds[0].revents & (POLLHUP | POLLERR)) break;
    if (pfds[0].revents & POLLIN) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
    size_t k = 1;
    for (const mapping& m : maps) {
      if (pfds[k++].revents & POLLIN) {
        int c = accept4(m.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) continue;
        int u = connectUnit(m.unitPort);
        if (u < 0) {
          close(c);
          continue;
        }
        passOnAtOnce(c);
        passOnAtOnce(u);
        pipes.push_back({});
        pipes.back().fd[0] = c;
        pipes.back().fd[1] = u;
      }
    }
    // Pipes accepted in this round come last and have no poll result yet.
    auto it = pipes.begin();
    for (; k + 2 <= pfds.size(); ++it) {
      pipeState& p = *it;
      short r0 = pfds[k].revents, r1 = pfds[k + 1].revents;
      k += 2;
      if (p.connecting) {
        if (!r1) continue;
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(p.fd[1], SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) p.dead = true;
        p.connecting = false;
        continue;
      }
      pump(p, 0, r0);
      pump(p, 1, r1);
      if ((r0 | r1) & POLLNVAL) p.dead = true;
    }
    for (auto dead = pipes.begin(); dead != pipes.end();) {
      if (dead->dead) {
        close(dead->fd[0]);
        close(dead->fd[1]);
        dead = pipes.erase(dead);
      } else {
        ++dead;
      }
    }
  }
  return 0;
}
