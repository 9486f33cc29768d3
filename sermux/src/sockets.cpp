// The terminal socket of each unit and its clients.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/fileio.h"
#include "common/log.h"
#include "common/unitroot.h"
#include "sermux/hub.h"
#include "sermux/proto.h"

namespace {
constexpr gid_t GROUP_ADMINISTRATOR = 0;
constexpr gid_t GROUP_USER = 1000;
constexpr int LISTEN_BACKLOG = 2;

// The name is made from the serial number, not the slot. The terminal client builds the same path
// in connectSocket, so the two must change together.
std::string socketPath(const unitInfo_t* u) {
  char path[64];
  std::snprintf(path, sizeof path, RS232_SOCKET_FORMAT, u->serialHigh, u->serialLow);
  return unitPath(path);
}

// The daemon serves all units in one loop. Without this, a terminal that stops reading would block
// it in write, and a client that left before accept would block it there.
void nonBlocking(int fd) { (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The kernel supplies the user and group of the connecting process; when they cannot be had, the
// client is refused.
bool peerAllowed(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return rxPeerAllowed(cred.uid, cred.gid);
}

// Counts the open descriptors themselves rather than relying on clientCount, which rxNewUser sets
// from this result.
int clientsOf(const unitInfo_t* u) {
  int n = 0;
  for (int fd : u->clientFds)
    if (fd >= 0) n++;
  return n;
}
}  // namespace

// Passes root, the effective user of the calling process, and the two groups. Only the one group
// id handed in is compared: a process with gid 1000 passes whatever its user, while supplementary
// groups are not looked at.
bool rxPeerAllowed(uid_t uid, gid_t gid) {
  return uid == 0 || uid == geteuid() || gid == GROUP_ADMINISTRATOR || gid == GROUP_USER;
}

// Writing to a client that has gone then fails with an error, on which rxSendToUsers drops it,
// instead of ending the process.
void rxIgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

// Empty slots and indexes out of range are ignored, so callers may sweep all slots.
void rxDropUser(unitInfo_t* u, int index) {
  if (index < 0 || index >= UNIT_MAX_CLIENTS || u->clientFds[index] < 0) return;
  close(u->clientFds[index]);
  u->clientFds[index] = -1;
  if (u->clientCount > 0) u->clientCount--;
  // The unit is told when its last user leaves, unless its settings force DCD or are not known.
  if (u->clientCount == 0 && u->nvValid && !u->nvram.forceDcd) protoSendRS232Ctl(u->node, RS232_CTL_USER_OUT);
}

void rxSendToUsers(unitInfo_t* u, const uint8_t* bytes, int count) {
  for (int i = 0; i < UNIT_MAX_CLIENTS; i++) {
    const int fd = u->clientFds[i];
    if (fd < 0) continue;
    // No output is queued for a slow client: one that cannot take the whole piece at once is
    // dropped, even after a partial write.
    if (write(fd, bytes, static_cast<size_t>(count)) != count) rxDropUser(u, i);
  }
}

// Takes over the descriptor: on every path it is either stored in a slot or closed here.
void rxNewUser(unitInfo_t* u, int fd) {
  if (!peerAllowed(fd)) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "%s: terminal user refused.", unitTextName(u));
    close(fd);
    return;
  }
  nonBlocking(fd);
  // Must precede the search for a free slot, which has no bound of its own and relies on one being
  // there.
  if (clientsOf(u) >= UNIT_MAX_CLIENTS) {
    (void)writeAll(fd, "Too many concurrent users on that port!\n");
    close(fd);
    logIt(LOG_PRIO_LOCAL0_NOTICE, "%s: Too many concurrent users.", unitTextName(u));
    return;
  }
  protoSendRS232Ctl(u->node, RS232_CTL_USER_IN);
  // On an IPMI port all slots are emptied, so the newcomer takes slot 0; otherwise it takes the
  // first free one.
  int slot = 0;
  if (u->nvValid && u->nvram.mode == UNIT_MODE_IPMI) {
    // One user at a time on an IPMI port: the newest.
    for (int i = 0; i < UNIT_MAX_CLIENTS; i++) rxDropUser(u, i);
  } else {
    while (u->clientFds[slot] >= 0) slot++;
  }
  u->clientFds[slot] = fd;
  u->clientCount = clientsOf(u);
}

// Returns 0 with listenFd set, or -1 with it left at -1, in which case rxPoll does not watch the
// unit.
int rxPipeSetup(unitInfo_t* u) {
  rxPipeClose(u);
  const std::string path = socketPath(u);
  // A socket file left from an earlier run would make bind fail.
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("rxPipeSetup:socket");
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too: with the 108 bytes Linux gives sun_path, 107 characters
  // pass and 108 do not.
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(ENAMETOOLONG));
    close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Anyone may connect; who is let in is checked on every connection.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0666) != 0 ||
      listen(fd, LISTEN_BACKLOG) != 0) {
    std::perror(path.c_str());
    close(fd);
    return -1;
  }
  nonBlocking(fd);
  u->listenFd = fd;
  return 0;
}

// Needs the serial number to find the socket file, so it must run before a slot is wiped, as
// unitAlloc does.
void rxPipeClose(unitInfo_t* u) {
  if (u->listenFd >= 0) {
    close(u->listenFd);
    u->listenFd = -1;
    unlink(socketPath(u).c_str());
  }
  for (int i = 0; i < UNIT_MAX_CLIENTS; i++) rxDropUser(u, i);
  u->clientCount = 0;
}
