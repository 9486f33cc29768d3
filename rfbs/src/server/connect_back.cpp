// Outgoing viewer connections asked for by the web interface through the
// connect-back socket, and the hand-off of a connection to the network-disk
// program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fileio.h"
#include "common/log.h"
#include "common/util.h"
#include "rfbs/server.h"
#include "rfbs/session.h"

namespace {
constexpr int REQUEST_BYTES = 199;  // the last byte of the record is always NUL
constexpr int REQUEST_READ_MS = 500;

// The requester's socket, kept open until the outcome is told.
int requester = -1;

// Tells the requester how the connection went and closes its socket.
void answer(const char* outcome) {
  if (requester < 0) return;
  vncCallbackReply_t reply{};  // copied by hand: also called from the alarm handler
  for (size_t i = 0; i + 1 < sizeof reply.text && outcome[i]; ++i) reply.text[i] = outcome[i];
  writeAll(requester, &reply, sizeof reply);  // a requester that left is no fault
  close(requester);
  requester = -1;
}

void onConnectTimeout(int) {
  logIt(LOG_PRIO_LOCAL0_ERR, "Outwards connect failed: connect() timeout\n");
  answer("failed: connect() timeout");
  _exit(0);
}
}  // namespace

int vncCallbackParse(const char* text, vncCallback_t* out) {
  const char* colon = strchr(text, ':');
  if (!colon || colon == text || colon - text > 15) return -1;
  char address[16];
  memcpy(address, text, static_cast<size_t>(colon - text));
  address[colon - text] = '\0';
  if (strspn(address, "0123456789.") != strlen(address)) return -1;
  if (strToIP(address, &out->ip) != 0) return -1;

  const char* p = colon + 1;
  if (!isdigit(static_cast<unsigned char>(*p))) return -1;
  long port = 0;
  while (isdigit(static_cast<unsigned char>(*p)) && port <= 65535) port = port * 10 + (*p++ - '0');
  if (port < 1 || port > 65535) return -1;
  out->port = static_cast<int>(port);

  while (*p == ' ') p++;
  const char* user = p;
  while (*p && *p != ' ') p++;
  if (*p != ' ' || p == user || p - user >= static_cast<long>(sizeof out->user)) return -1;
  memcpy(out->user, user, static_cast<size_t>(p - user));
  out->user[p - user] = '\0';
  out->words = p + 1;
  return 0;
}

int vncConnectBack(int fd) {
  char text[REQUEST_BYTES + 1];
  int got = readTO(fd, text, REQUEST_BYTES, REQUEST_READ_MS);
  if (got < 10) _pdie("vncConnectBack", "Short read on pipe.");
  requester = fd;
  text[REQUEST_BYTES] = '\0';

  vncCallback_t req;
  if (vncCallbackParse(text, &req) != 0) {
    logIt(LOG_PRIO_LOCAL0_ERR, "Bad syntax for vnc callback: \"%s\"", text);
    answer("failed: bad request");
    return -1;
  }
  logIt(LOG_PRIO_LOCAL0_NOTICE, "VNC connecting outwards to: %s:%d for user %s (\"%s\")", ipToStr(req.ip), req.port,
        req.user, req.words);

  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) _pdie("vncConnectBack", "make socket");
  int on = 1;
  if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) perror("TCP_NODELAY");

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(req.port));
  peer.sin_addr.s_addr = htonl(req.ip);
  signal(SIGALRM, onConnectTimeout);
  alarm(CALLBACK_CONNECT_SECONDS);
  if (connect(sock, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    const int err = errno;
    alarm(0);
    signal(SIGALRM, SIG_DFL);
    logIt(LOG_PRIO_LOCAL0_ERR, "Outwards connect failed: %s\n", strerror(err));
    char outcome[sizeof(vncCallbackReply_t::text)];
    snprintf(outcome, sizeof outcome, "failed: %s", strerror(err));
    answer(outcome);
    close(sock);
    return -1;
  }
  alarm(0);
  signal(SIGALRM, SIG_DFL);
  answer(CALLBACK_CONNECTED);
  sleep(1);
  vncStart(sock, &peer, 0);
  return 0;
}

void netdiskExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  char number[16];
  snprintf(number, sizeof number, "%d", fd);
  // An outside program of the unit, found through PATH like the others.
  char name[] = "netdisk", option[] = "-S";
  char* argv[] = {name, option, number, nullptr};
  execvp(argv[0], argv);
  _exit(127);
}
