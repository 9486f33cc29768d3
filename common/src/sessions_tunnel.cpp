// The real client behind a loopback connection: the TLS tunnel's connection
// file, or the SSH server's other socket found through the kernel's /proc.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "sessions_internal.h"

namespace {

constexpr size_t kMaxLine = 512;        // longer lines are skipped
constexpr size_t kMaxTcpLines = 4096;   // sockets kept from the tcp table
constexpr size_t kMaxSshSockets = 100;  // socket descriptors looked at per process

struct tcpSocket {
  uint32_t localIp, remoteIp;  // host order
  uint16_t localPort, remotePort;
  unsigned long inode;
};

// Reads lines of at most kMaxLine-1 characters; the rest of a longer line is
// dropped and the line reported as unusable.
bool nextLine(FILE* f, char (&line)[kMaxLine], bool* whole) {
  if (!std::fgets(line, sizeof line, f)) return false;
  const size_t n = std::strlen(line);
  *whole = (n > 0 && line[n - 1] == '\n') || std::feof(f);
  if (!*whole) {
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
    }
  }
  return true;
}

// One line of the kernel's tcp table: "sl: LLLLLLLL:PPPP RRRRRRRR:PPPP st ..."
// with the inode as the fifth number after the line's last colon. Addresses
// are the kernel's network-order words printed in hex, ports host order.
bool parseTcpLine(const char* line, tcpSocket* out) {
  const char* first = std::strchr(line, ':');
  const char* last = std::strrchr(line, ':');
  if (!first || last == first) return false;
  unsigned la = 0, lp = 0, ra = 0, rp = 0;
  if (std::sscanf(first + 1, " %8X:%4X %8X:%4X", &la, &lp, &ra, &rp) != 4) return false;
  const char* p = last + 1;
  unsigned long value = 0;
  for (int i = 0; i < 5; ++i) {
    char* end = nullptr;
    value = std::strtoul(p, &end, 10);
    if (end == p) return false;
    p = end;
  }
  out->localIp = ntohl(la);
  out->localPort = static_cast<uint16_t>(lp);
  out->remoteIp = ntohl(ra);
  out->remotePort = static_cast<uint16_t>(rp);
  out->inode = value;
  return true;
}

std::vector<tcpSocket> readTcpTable(const std::string& path) {
  std::vector<tcpSocket> sockets;
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return sockets;
  char line[kMaxLine];
  bool whole = false;
  while (sockets.size() < kMaxTcpLines && nextLine(f, line, &whole)) {
    tcpSocket s{};
    if (whole && parseTcpLine(line, &s)) sockets.push_back(s);
  }
  std::fclose(f);
  return sockets;
}

// Numeric entries of a folder, in ascending order (the kernel lists them so;
// fixture folders do not).
std::vector<long> numericEntries(const std::string& dir) {
  std::vector<long> numbers;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return numbers;
  while (const dirent* e = ::readdir(d)) {
    const size_t n = std::strlen(e->d_name);
    if (n == 0 || n > 9 || std::strspn(e->d_name, "0123456789") != n) continue;
    numbers.push_back(std::strtol(e->d_name, nullptr, 10));
  }
  ::closedir(d);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

bool readLinkIs(const std::string& path, std::string_view expected) {
  char target[256];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  return n >= 0 && std::string_view(target, static_cast<size_t>(n)) == expected;
}

std::vector<unsigned long> socketInodes(const std::string& fdDir) {
  std::vector<unsigned long> inodes;
  for (long fd : numericEntries(fdDir)) {
    if (inodes.size() >= kMaxSshSockets) break;
    char target[64];
    const ssize_t n = ::readlink((fdDir + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    constexpr std::string_view prefix = "socket:[";
    if (std::strncmp(target, prefix.data(), prefix.size()) != 0) continue;
    char* end = nullptr;
    const unsigned long inode = std::strtoul(target + prefix.size(), &end, 10);
    if (end != target + prefix.size() && *end == ']') inodes.push_back(inode);
  }
  return inodes;
}

// Account name of a user id from the unit's accounts file.
void accountName(long uid, char (&user)[TUNNEL_USER_MAX]) {
  for (const char* file : {"/etc/passwd", "/var/passwd"}) {
    FILE* f = std::fopen(unitPath(file).c_str(), "re");
    if (!f) continue;
    char line[kMaxLine];
    bool whole = false;
    while (nextLine(f, line, &whole)) {
      if (!whole) continue;
      // name:password:uid:...
      char* nameEnd = std::strchr(line, ':');
      char* pass = nameEnd ? nameEnd + 1 : nullptr;
      char* uidText = pass ? std::strchr(pass, ':') : nullptr;
      if (!uidText) continue;
      ++uidText;
      char* end = nullptr;
      const long id = std::strtol(uidText, &end, 10);
      if (end == uidText || *end != ':' || id != uid) continue;
      *nameEnd = '\0';
      usesCopyText(user, sizeof user, usesLogSafe(line).text);
      std::fclose(f);
      return;
    }
    std::fclose(f);
    return;
  }
}

// The real user id of a process: id 0 is "admin", others their account name.
void processUser(const std::string& statusPath, char (&user)[TUNNEL_USER_MAX]) {
  FILE* f = std::fopen(statusPath.c_str(), "re");
  if (!f) return;
  char line[kMaxLine];
  bool whole = false;
  long uid = -1;
  while (nextLine(f, line, &whole)) {
    if (!whole || std::strncmp(line, "Uid:", 4) != 0) continue;
    char* end = nullptr;
    const long id = std::strtol(line + 4, &end, 10);
    if (end != line + 4) uid = id;
    break;
  }
  std::fclose(f);
  if (uid == 0)
    usesCopyText(user, sizeof user, "admin");
  else if (uid > 0)
    accountName(uid, user);
}

}  // namespace

int tunnelSshPeer(const char* procRoot, uint32_t peerIp, uint16_t peerPort, uint32_t* ip, uint16_t* port,
                  char (&user)[TUNNEL_USER_MAX]) {
  user[0] = '\0';
  const std::string root = procRoot;
  const std::vector<tcpSocket> sockets = readTcpTable(root + "/net/tcp");
  const auto target = std::find_if(sockets.begin(), sockets.end(), [&](const tcpSocket& s) {
    return s.localIp == peerIp && s.localPort == peerPort;
  });
  if (target == sockets.end() || target->inode == 0) return -1;

  for (long pid : numericEntries(root)) {
    const std::string dir = root + "/" + std::to_string(pid);
    if (!readLinkIs(dir + "/exe", "/bin/sshd")) continue;
    const std::vector<unsigned long> inodes = socketInodes(dir + "/fd");
    if (std::find(inodes.begin(), inodes.end(), target->inode) == inodes.end()) continue;

    processUser(dir + "/status", user);
    for (unsigned long inode : inodes) {
      if (inode == target->inode) continue;
      // A listening socket (no remote end) names no client.
      const auto client = std::find_if(sockets.begin(), sockets.end(), [&](const tcpSocket& s) {
        return s.inode == inode && (s.remoteIp != 0 || s.remotePort != 0);
      });
      if (client == sockets.end()) continue;
      *ip = client->remoteIp;
      *port = client->remotePort;
      return 0;
    }
    return -1;
  }
  return -1;
}

int tunnelConnInfo(int fd, uint32_t* ip, uint16_t* port, char (&how)[TUNNEL_HOW_MAX],
                   char (&user)[TUNNEL_USER_MAX]) {
  how[0] = '\0';
  user[0] = '\0';
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) < 0) return -1;
  uint32_t peerIp = 0;
  uint16_t peerPort = 0;
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    peerIp = ntohl(in->sin_addr.s_addr);
    peerPort = ntohs(in->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return -1;
    uint32_t word;
    std::memcpy(&word, &in6->sin6_addr.s6_addr[12], sizeof word);
    peerIp = ntohl(word);
    peerPort = ntohs(in6->sin6_port);
  } else {
    return -1;
  }

  if ((peerIp >> 24) != 127) {
    *ip = peerIp;
    *port = peerPort;
    return 0;
  }

  char name[64];
  std::snprintf(name, sizeof name, "/var/stunnel/conn.%u.%u.%u.%u:%d", peerIp >> 24, peerIp >> 16 & 0xff,
                peerIp >> 8 & 0xff, peerIp & 0xff, peerPort);
  tfTable_t conn = {};
  if (tfReadFile(conn, unitPath(name).c_str()) == 0) {
    uint32_t remote = 0;
    if (strToIP(tfGet(conn, "REMOTE_HOST"), &remote) < 0) remote = 0;
    const uint32_t remotePort = tfGetN(conn, "REMOTE_PORT");
    *ip = remote;
    *port = remotePort <= 0xffff ? static_cast<uint16_t>(remotePort) : 0;
    std::snprintf(how, sizeof how, "%.40s (%d bit key)", usesLogSafe(tfGet(conn, "CIPHER_ALGO")).text,
                  static_cast<int>(tfGetN(conn, "CIPHER_BITS")));
    tfResetAll(conn);
    return 0;
  }
  tfResetAll(conn);

  std::snprintf(how, sizeof how, "SSH tunnel");
  *ip = 0;
  *port = 0;
  // The kernel's own tables, also under the simulator: never a unit path.
  tunnelSshPeer("/proc", peerIp, peerPort, ip, port, user);
  return 0;
}
