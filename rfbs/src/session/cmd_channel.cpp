// The local command channel on 127.0.0.1:5900: after its 12-byte opening a
// local program (the web interface) sends command lines (mouse resync, phase
// tuning, redraw, in-view popup) and gets one reply line per failure and a
// final verdict. Only programs of the unit itself may use it: the peer's
// socket must belong to a local process that is not a forwarder (the SSH
// server's port forwards and the TLS front end also connect from 127.0.0.1).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/sessions.h"
#include "common/util.h"
#include "rfb_start_internal.h"
#include "rfbs/tune.h"

namespace {
constexpr size_t PIECE = 78;          // characters of a line read at a time
constexpr int LINE_MS = 30000;        // a local program that stops talking ends its input
constexpr size_t MAX_TCP_LINE = 512;

// Programs that relay connections from elsewhere onto the loopback address.
constexpr std::string_view FORWARDERS[] = {"sshd", "sshd-session", "dropbear", "ssh", "stunnel", "stunnel4",
                                           "socat"};

bool isForwarder(std::string_view name) {
  for (std::string_view f : FORWARDERS)
    if (name == f) return true;
  // The SSH server's per-connection children are titled "sshd: user@pts/0".
  return name.substr(0, 5) == "sshd:";
}

// The socket's inode from one line of the kernel's tcp table
// ("sl: LLLLLLLL:PPPP RRRRRRRR:PPPP st tx:rx tr:when retr uid timeout inode").
bool tcpLineInode(const char* line, uint32_t localIp, uint16_t localPort, uint32_t remoteIp, uint16_t remotePort,
                  unsigned long* inode) {
  unsigned la = 0, lp = 0, ra = 0, rp = 0, st = 0;
  unsigned long ino = 0;
  int uid = 0, timeout = 0;
  char txrx[32], trwhen[32], retr[16];
  if (sscanf(line, " %*[0-9]: %8X:%4X %8X:%4X %2X %31s %31s %15s %d %d %lu", &la, &lp, &ra, &rp, &st, txrx, trwhen,
             retr, &uid, &timeout, &ino) != 11)
    return false;
  if (ntohl(la) != localIp || lp != localPort || ntohl(ra) != remoteIp || rp != remotePort) return false;
  *inode = ino;
  return true;
}

bool ownsSocket(const std::string& fdDir, unsigned long inode) {
  DIR* d = opendir(fdDir.c_str());
  if (!d) return false;
  char want[40];
  snprintf(want, sizeof want, "socket:[%lu]", inode);
  bool found = false;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    const ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (strcmp(target, want) == 0) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// The process's program name: its comm, and the last part of its executable.
void programNames(const std::string& dir, char (&comm)[32], char (&exe)[32]) {
  comm[0] = exe[0] = '\0';
  if (FILE* f = fopen((dir + "/comm").c_str(), "re")) {
    if (fgets(comm, sizeof comm, f)) comm[strcspn(comm, "\n")] = '\0';
    fclose(f);
  }
  char path[256];
  const ssize_t n = readlink((dir + "/exe").c_str(), path, sizeof path - 1);
  if (n > 0) {
    path[n] = '\0';
    const char* base = strrchr(path, '/');
    strlcpy(exe, base ? base + 1 : path, sizeof exe);
  }
}

// One command line; 1 when it was carried out.
int runCommand(vncClient_t* cl, const char* line) {
  if (strcmp(line, "resync") == 0) {
    indevResync(cl->indev, 0);
    return 1;
  }
  if (strcmp(line, "tune") == 0) {
    videoStartAutoPhase(screen);
    return 1;
  }
  if (strcmp(line, "redraw") == 0) {
    videoRequestRefresh(screen, 1);
    return 1;
  }
  if (strncmp(line, "popup ", 6) == 0 && line[6] != '\0' && line[7] == '\0') {
    screen->popupReq = static_cast<uint8_t>(line[6]);
    return 1;
  }
  char reply[PIECE + 40];
  snprintf(reply, sizeof reply, "FAILED not implemented: '%s'\n", line);
  vncWriteAll(cl, reply, strlen(reply));
  return 0;
}

// Reads one piece of a line: up to a newline (kept) or PIECE characters.
// Its length, or 0 at the end of input.
size_t readPiece(int fd, char (&piece)[PIECE + 1]) {
  size_t n = 0;
  while (n < PIECE) {
    char c;
    if (readTO(fd, &c, 1, LINE_MS) < 0) break;
    piece[n++] = c;
    if (c == '\n') break;
  }
  piece[n] = '\0';
  return n;
}
}  // namespace

cmdPeerOwner_t cmdPeerOwner(const char* procRoot, uint32_t peerIp, uint16_t peerPort, uint32_t localIp,
                            uint16_t localPort, char (&name)[32]) {
  name[0] = '\0';
  const std::string root = procRoot;
  unsigned long inode = 0;
  if (FILE* f = fopen((root + "/net/tcp").c_str(), "re")) {
    char line[MAX_TCP_LINE];
    while (fgets(line, sizeof line, f))
      if (tcpLineInode(line, peerIp, peerPort, localIp, localPort, &inode)) break;
    fclose(f);
  }
  if (inode == 0) return CMD_PEER_NONE;

  cmdPeerOwner_t verdict = CMD_PEER_NONE;
  DIR* d = opendir(root.c_str());
  if (!d) return CMD_PEER_NONE;
  while (const dirent* e = readdir(d)) {
    const size_t len = strlen(e->d_name);
    if (len == 0 || strspn(e->d_name, "0123456789") != len) continue;
    const std::string dir = root + "/" + e->d_name;
    if (!ownsSocket(dir + "/fd", inode)) continue;
    char comm[32], exe[32];
    programNames(dir, comm, exe);
    strlcpy(name, comm[0] ? comm : exe, sizeof name);
    // Every holder counts: a forwarder that shares the socket with a child
    // still relays for someone outside.
    if (isForwarder(comm) || isForwarder(exe)) {
      verdict = CMD_PEER_FORWARDER;
      break;
    }
    verdict = CMD_PEER_LOCAL;
  }
  closedir(d);
  return verdict;
}

int cmdPeerAllowed(int fd) {
  sockaddr_in peer{}, local{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return -1;
  len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) return -1;
  const uint32_t peerIp = ntohl(peer.sin_addr.s_addr);
  if (peerIp != INADDR_LOOPBACK) return -1;

  uint32_t ip = 0;
  uint16_t port = 0;
  char how[TUNNEL_HOW_MAX], user[TUNNEL_USER_MAX];
  if (tunnelConnInfo(fd, &ip, &port, how, user) != 0) return -1;
  // A TLS connection file, or an SSH server socket traced to its client.
  if (ip != 0 || user[0] != '\0' || (how[0] != '\0' && strcmp(how, "SSH tunnel") != 0)) return -1;

  char owner[32];
  const cmdPeerOwner_t who = cmdPeerOwner("/proc", peerIp, ntohs(peer.sin_port), ntohl(local.sin_addr.s_addr),
                                          ntohs(local.sin_port), owner);
  if (who != CMD_PEER_LOCAL) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "VNC: command channel peer %s", who == CMD_PEER_NONE ? "has no local process" : "is a forwarder");
    return -1;
  }
  return 0;
}

void vncInternalCommand(vncClient_t* cl) {
  int done = 0;
  char piece[PIECE + 1];
  while (size_t n = readPiece(cl->fd, piece)) {
    if (strcmp(piece, "\n") == 0) continue;
    while (n > 0 && isspace(static_cast<unsigned char>(piece[n - 1]))) piece[--n] = '\0';
    done += runCommand(cl, piece);
  }
  const char* verdict = done ? "SUCCESS\n" : "FAILED nothing to do.\n";
  vncWriteAll(cl, verdict, strlen(verdict));
}
