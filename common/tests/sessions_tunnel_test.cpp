// The real client behind a loopback connection: the TLS tunnel's connection
// file, and the SSH server's other socket in a fixture /proc tree (the tcp
// table fixture is in a little-endian kernel's notation).
#include "sessions_testenv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

using namespace sessions_test;
namespace fs = std::filesystem;

namespace {

const std::string kFixtures = std::string(UNIT_TEST_FIXTURES) + "/sessions/";

class SessionTunnel : public SessionEnv {
 protected:
  // Root of the imitation /proc, passed to tunnelSshPeer in place of the real one.
  std::string proc;

  void SetUp() override {
    // The base set-up must run first because it creates root, which the paths below are built on.
    SessionEnv::SetUp();
    proc = root + "/fakeproc";
    fs::create_directories(proc + "/net");
    fs::copy_file(kFixtures + "proc_net_tcp.txt", proc + "/net/tcp");
    fs::create_directories(root + "/etc");
    fs::copy_file(kFixtures + "passwd.txt", root + "/etc/passwd");
  }

  // Builds one process directory with the exe link, the status file and a link per descriptor. The
  // links may dangle, as "socket:[2222]" does, since only their target text matters. Creating a
  // link that already exists throws, so a pid can be added again only after its directory is
  // removed.
  void addProcess(int pid, const char* exe, int uid, std::vector<std::pair<int, std::string>> fds) {
    const std::string dir = proc + "/" + std::to_string(pid);
    fs::create_directories(dir + "/fd");
    fs::create_symlink(exe, dir + "/exe");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a test reads it. The Uid line carries four ids, as in a real /proc, and all are set alike.
    std::ofstream(dir + "/status") << "Name:\tsshd\nState:\tS (sleeping)\nUid:\t" << uid << "\t" << uid << "\t"
                                   << uid << "\t" << uid << "\nGid:\t0\t0\t0\t0\n";
    for (const auto& [fd, target] : fds) fs::create_symlink(target, dir + "/fd/" + std::to_string(fd));
  }

  // The usual picture: a decoy server program that is not the SSH server, and
  // the SSH server with its listening socket, the forward (3333), a local
  // socket (4444) and the client connection (2222) at a lower descriptor.
  void addServers(int sshUid) {
    // Holds the forward's socket 3333 just as process 1200 does, but its program path differs, so
    // a match on the socket or on the name "sshd" alone would find the wrong process.
    addProcess(300, "/usr/sbin/sshd", 0, {{3, "socket:[3333]"}, {4, "socket:[4444]"}});
    addProcess(700, "/bin/sh", 0, {{0, "/dev/null"}});
    // Has the right program path but only the listening socket, so the path alone is not enough
    // either.
    addProcess(900, "/bin/sshd", 0, {{3, "socket:[1111]"}});
    addProcess(1200, "/bin/sshd", sshUid,
               {{3, "socket:[1111]"}, {4, "socket:[3333]"}, {6, "pipe:[77]"}, {9, "socket:[2222]"},
                {10, "socket:[4444]"}});
  }
};

struct sshCase {
  const char* what;
  uint16_t peerPort;
  int uid;
  int result;
  // The first octet is in the high byte: 0xC6336414 is 198.51.100.20.
  uint32_t ip;
  uint16_t port;
  const char* user;
};

TEST_F(SessionTunnel, SshPeerFromProcFixture) {
  const uint32_t loopback = 0x7F000001;
  const sshCase cases[] = {
      {"listed account", 54321, 101, 0, 0xC6336414, 53211, "carol"},
      {"root is admin", 54321, 0, 0, 0xC6336414, 53211, "admin"},
      {"unknown id", 54321, 4242, 0, 0xC6336414, 53211, ""},
      {"peer not in the table", 1234, 0, -1, 0, 0, ""},
      {"over-long line skipped", 60000, 0, -1, 0, 0, ""},
      {"socket without inode", 60001, 0, -1, 0, 0, ""},
      {"line cut short", 60002, 0, -1, 0, 0, ""},
  };
  for (const sshCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The process directories are cleared before each case because addServers would otherwise
    // throw on the links left by the previous one.
    fs::remove_all(proc + "/300");
    fs::remove_all(proc + "/700");
    fs::remove_all(proc + "/900");
    fs::remove_all(proc + "/1200");
    addServers(c.uid);
    uint32_t ip = 0;
    uint16_t port = 0;
    // Starts non-empty so that the cases expecting "" show that the name is cleared, even when the
    // lookup fails.
    char user[TUNNEL_USER_MAX] = "stale";
    EXPECT_EQ(tunnelSshPeer(proc.c_str(), loopback, c.peerPort, &ip, &port, user), c.result);
    EXPECT_EQ(ip, c.ip);
    EXPECT_EQ(port, c.port);
    EXPECT_STREQ(user, c.user);
  }
}

TEST_F(SessionTunnel, NoSshServerHoldingTheSocket) {
  // This process holds both the forward and the client connection, so only its program path can
  // rule it out.
  addProcess(300, "/usr/sbin/sshd", 0, {{3, "socket:[3333]"}, {4, "socket:[2222]"}});
  uint32_t ip = 0;
  uint16_t port = 0;
  char user[TUNNEL_USER_MAX] = "";
  EXPECT_EQ(tunnelSshPeer(proc.c_str(), 0x7F000001, 54321, &ip, &port, user), -1);
  EXPECT_EQ(tunnelSshPeer((root + "/missing").c_str(), 0x7F000001, 54321, &ip, &port, user), -1);
  EXPECT_EQ(ip, 0u);
}

// A loopback connection: accepted socket and the peer's port.
struct loopbackPair {
  // -1 marks a descriptor that was never opened, which the destructor skips.
  int listener = -1, client = -1, accepted = -1;
  uint16_t clientPort = 0;
  // Any failure returns early and leaves accepted at -1, so a test must check accepted before
  // using the pair.
  loopbackPair() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is still 0, so bind picks a free one, and getsockname writes it back
    // for the connect below.
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The listen queue completes the connection before accept is called, so one thread can play
    // both ends.
    if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    sockaddr_in c{};
    len = sizeof c;
    // The client's local port is the peer port seen from the accepted socket, and it is needed to
    // name the connection file.
    getsockname(client, reinterpret_cast<sockaddr*>(&c), &len);
    clientPort = ntohs(c.sin_port);
    accepted = accept(listener, nullptr, nullptr);
  }
  ~loopbackPair() {
    for (int fd : {listener, client, accepted})
      if (fd >= 0) close(fd);
  }
};

TEST_F(SessionTunnel, LoopbackConnectionsThroughTheTunnels) {
  loopbackPair link;
  ASSERT_GE(link.accepted, 0);
  // Both start at 1 so that the zeros expected below prove they were written.
  uint32_t ip = 1;
  uint16_t port = 1;
  char how[TUNNEL_HOW_MAX];
  char user[TUNNEL_USER_MAX];

  // No TLS connection file: an SSH forward whose server is not found.
  ASSERT_EQ(tunnelConnInfo(link.accepted, &ip, &port, how, user), 0);
  EXPECT_STREQ(how, "SSH tunnel");
  EXPECT_EQ(ip, 0u);
  EXPECT_EQ(port, 0);
  EXPECT_STREQ(user, "");

  fs::create_directories(root + "/var/stunnel");
  // The file name ends in the peer's address and port, so it can be made only once the link
  // exists. The same call on the same socket then reports the file's contents instead of an SSH
  // tunnel.
  fs::copy_file(kFixtures + "stunnel_conn.txt",
                root + "/var/stunnel/conn.127.0.0.1:" + std::to_string(link.clientPort));
  ASSERT_EQ(tunnelConnInfo(link.accepted, &ip, &port, how, user), 0);
  EXPECT_EQ(ip, 0xC0000207u);  // 192.0.2.7
  EXPECT_EQ(port, 50123);
  EXPECT_STREQ(how, "AES256-SHA (256 bit key)");
  EXPECT_STREQ(user, "");
}

TEST_F(SessionTunnel, UnreadablePeers) {
  uint32_t ip = 0;
  uint16_t port = 0;
  char how[TUNNEL_HOW_MAX];
  char user[TUNNEL_USER_MAX];
  int pair[2];
  // A Unix socket has a peer but no IP address or port to report.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(tunnelConnInfo(pair[0], &ip, &port, how, user), -1);
  close(pair[0]);
  close(pair[1]);
  // A pipe is not a socket at all, so it has no peer address to ask for.
  ASSERT_EQ(pipe(pair), 0);
  EXPECT_EQ(tunnelConnInfo(pair[0], &ip, &port, how, user), -1);
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
