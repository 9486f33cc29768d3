// The main process: the tick keeps its pace under a storm of connections, the
// listeners the configuration asks for, and the connect-back request.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "common/clock.h"
#include "common/util.h"
#include "common/tf.h"
#include "core_testenv.h"
#include "rfbs/server.h"
#include "testsupport/skip.h"

namespace {

// mainLoopPass gets countTick as a bare function with no context, so the count lives in a global
// that the test zeroes before its loop.
int tickCount = 0;
void countTick() { tickCount++; }

// Port 0 in the zeroed address lets the kernel pick a free port, so runs never clash over a fixed
// one; getsockname then reads back the choice. The caller owns the returned descriptor.
int loopbackListener(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(fd, 16);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// Returns a connected descriptor that the caller must close, or -1 once the failed socket has been
// closed.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? fd : (close(fd), -1);
}

TEST(CoreServer, TickRunsEverySecondUnderAConnectionStorm) {
  CoreRoot root;
  int port = 0;
  const int fd = loopbackListener(&port);
  allPorts[0] = listenPort_t{fd, 0, 0};
  numPorts = 1;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);

  // Virtual time lets ten seconds pass without waiting. The mark is taken after the switch so that
  // it and the loop read the same clock.
  clockUseVirtual(100000);
  int64_t mark = clockNowMs();
  tickCount = 0;
  std::vector<int> clients;
  // A peer connects every 300 ms for 10 seconds.
  for (int i = 0; i < 34; i++) {
    clockAdvanceMs(300);
    // The kernel completes the handshake into the listen backlog, so this returns before
    // mainLoopPass has accepted anything.
    int c = connectTo(port);
    ASSERT_GE(c, 0);
    clients.push_back(c);
    mainLoopPass(&set, fd, &mark, countTick);
  }
  clockUseReal();
  // 34 passes of 300 ms make 10200 ms, which holds ten whole seconds. A loop that restarted its
  // second at each late tick would tick every 1200 ms and reach only 8.
  EXPECT_EQ(tickCount, 10);
  // Every connection went to a child that has finished and is reaped.
  for (int c : clients) {
    char b;
    // A read of 0 means end of stream: no byte was sent first, and no process still holds the
    // accepted socket.
    EXPECT_EQ(read(c, &b, 1), 0) << "the child closed the connection";
    close(c);
  }
  while (waitpid(-1, nullptr, 0) > 0) {
  }
  close(fd);
  // The table is emptied because its entry names a descriptor that is now closed.
  numPorts = 0;
}

// The listeners the configuration asks for, opened in a network namespace of
// a child of our own: (port, scale, kind) of each, or nothing when no
// namespace could be made.
std::vector<listenPort_t> portsFor(const char* config, bool* skipped) {
  int p[2];
  if (pipe(p) != 0) return {};
  // The fork confines the new namespace, the configuration and the filled port table to the child;
  // the test process sees only the records sent through the pipe.
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    // Exit status 2 is reserved for a namespace that can't be made or brought up; the parent turns
    // it into *skipped.
    if (unshare(CLONE_NEWNET) != 0) _exit(2);
    // A new network namespace starts with its loopback interface down. The flags are read first so
    // that IFF_UP is added to those already set.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    ioctl(s, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) _exit(2);
    cfgResetAll();
    cfgReadText(config);
    mainBuildPorts();
    for (int i = 0; i < numPorts; i++) {
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      listenPort_t out = allPorts[i];
      if (!(out.kind & (PORT_SNAPSHOT | PORT_CALLBACK)) && getsockname(out.fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        out.fd = ntohs(sa.sin_port);  // the port in place of the descriptor
      (void)!write(p[1], &out, sizeof out);
    }
    _exit(0);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file
  // after the child exits.
  close(p[1]);
  std::vector<listenPort_t> ports;
  listenPort_t one;
  while (read(p[0], &one, sizeof one) == sizeof one) ports.push_back(one);
  close(p[0]);
  int status = 0;
  // The child is reaped only after the pipe is drained, so it can't be stuck writing while the
  // parent waits for it.
  waitpid(child, &status, 0);
  *skipped = WIFEXITED(status) && WEXITSTATUS(status) == 2;
  return ports;
}

TEST(CoreServer, ListenersFollowThePortsAndSizes) {
  CoreRoot root;
  // Bit n of vncSizes asks for scale 2^(n+1), and the set bits take consecutive ports after the
  // base. 10 is binary 1010, so scales 4 and 16 land on 5901 and 5902; 5 is 0101, giving 2 and 8.
  struct Case {
    const char* config;
    std::vector<std::pair<int, int>> viewers;  // port, scale
  } cases[] = {
      {"vncPort=0\nvncSizes=0\n", {{5900, 0}}},
      {"vncPort=0\nvncSizes=10\npppEnable=1\n", {{5900, 0}, {5901, 4}, {5902, 16}}},
      // LAN address: the configured one when the unit has no eth0 here (127.0.0.2).
      {"vncPort=15900\nvncSizes=5\nip=2130706434\n",
       {{15900, 0}, {5900, 0}, {15901, 2}, {5901, 2}, {15902, 8}, {5902, 8}}},
  };
  for (const Case& c : cases) {
    bool skipped = false;
    std::vector<listenPort_t> ports = portsFor(c.config, &skipped);
    if (skipped) MACHINE_CANNOT("no network namespace here");
    // The exact count must hold before the indexing below; the two extra entries are the snapshot
    // and callback listeners, in that order after the viewers.
    ASSERT_EQ(ports.size(), c.viewers.size() + 2) << c.config;
    for (size_t i = 0; i < c.viewers.size(); i++) {
      EXPECT_EQ(ports[i].fd, c.viewers[i].first) << c.config << " #" << i;
      EXPECT_EQ(ports[i].scale, c.viewers[i].second) << c.config << " #" << i;
      EXPECT_EQ(ports[i].kind, 0u);
    }
    EXPECT_EQ(ports[c.viewers.size()].kind, PORT_SNAPSHOT);
    EXPECT_EQ(ports[c.viewers.size() + 1].kind, PORT_CALLBACK);
  }
}

TEST(CoreServer, ConnectBackRequestsAreParsedStrictly) {
  struct Case {
    const char* text;
    int ok;
    uint32_t ip;
    int port;
    const char* user;
    const char* words;
  } cases[] = {
      {"10.1.2.3:5500 admin VNC Callback", 1, 0x0A010203, 5500, "admin", "VNC Callback"},
      {"127.0.0.1:65535   bob VNC Callback", 1, 0x7F000001, 65535, "bob", "VNC Callback"},
      {"10.1.2.3:0 admin VNC Callback", 0, 0, 0, "", ""},
      {"10.1.2.3:65536 admin VNC Callback", 0, 0, 0, "", ""},
      {"10.1.2.3:5500 admin", 0, 0, 0, "", ""},
      {"10.1.2.3 5500 admin VNC Callback", 0, 0, 0, "", ""},
      {"10.1.2:5500 admin VNC Callback", 0, 0, 0, "", ""},
      {"%n%n:5500 admin x", 0, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    vncCallback_t req{};
    int r = vncCallbackParse(c.text, &req);
    EXPECT_EQ(r == 0, c.ok == 1) << c.text;
    // Rejected rows carry only filler in the remaining fields, so there is nothing more to
    // compare.
    if (r != 0 || !c.ok) continue;
    EXPECT_EQ(req.ip, c.ip) << c.text;
    EXPECT_EQ(req.port, c.port) << c.text;
    EXPECT_STREQ(req.user, c.user) << c.text;
    EXPECT_STREQ(req.words, c.words) << c.text;
  }
}

TEST(CoreServer, ConnectBackOpensTheOutgoingConnection) {
  int port = 0;
  const int viewer = loopbackListener(&port);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  vncCallbackMsg_t msg{};
  snprintf(msg.text, sizeof msg.text, "%s:%d %s VNC Callback", "127.0.0.1", port, "admin");
  // The request is queued in the socket pair before the fork, so the child finds it waiting on
  // sv[0].
  ASSERT_EQ(write(sv[1], &msg, sizeof msg), static_cast<ssize_t>(sizeof msg));
  // The outgoing connection then runs a whole session: do it in a child.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(vncConnectBack(sv[0]) == 0 ? 0 : 2);
  int c = accept(viewer, nullptr, nullptr);
  EXPECT_GE(c, 0) << "the unit called the viewer";
  vncCallbackReply_t reply{};
  EXPECT_EQ(readTO(sv[1], &reply, sizeof reply, 20000, readLimit::wholeRead), static_cast<int>(sizeof reply));
  EXPECT_STREQ(reply.text, "connected") << "the requester is told";
  // Closing the viewer's end lets the child's session finish; waiting for the child first could
  // block for good.
  close(c);
  int status = 0;
  waitpid(child, &status, 0);
  close(sv[1]);
  close(viewer);
}

TEST(CoreServer, ConnectBackTellsTheRequesterWhyItFailed) {
  int port = 0;
  close(loopbackListener(&port));  // nothing listens there any more
  const struct {
    std::string text;
    const char* reply;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(port) + " admin VNC Callback", "failed: Connection refused"},
      {"127.0.0.1:0 admin VNC Callback", "failed: bad request"},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    vncCallbackMsg_t msg{};
    snprintf(msg.text, sizeof msg.text, "%s", c.text.c_str());
    ASSERT_EQ(write(sv[1], &msg, sizeof msg), static_cast<ssize_t>(sizeof msg));
    // Neither case gets as far as a session, so the call returns here and needs no child.
    EXPECT_EQ(vncConnectBack(sv[0]), -1);
    vncCallbackReply_t reply{};
    EXPECT_EQ(readTO(sv[1], &reply, sizeof reply, 20000, readLimit::wholeRead), static_cast<int>(sizeof reply));
    EXPECT_STREQ(reply.text, c.reply);
    close(sv[1]);
  }
}

TEST(CoreServer, ConnectBackWithAShortRequestEndsWithoutConnecting) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const char part[] = "127.0.0.1:5500 admin VNC";
  ASSERT_EQ(write(sv[1], part, sizeof part), static_cast<ssize_t>(sizeof part));
  // Closing the sending end turns the partial message into a short read; the bytes already sent
  // stay readable, but no more can follow.
  close(sv[1]);
  EXPECT_EXIT(vncConnectBack(sv[0]), ::testing::ExitedWithCode(1), "Short read on pipe");
  // EXPECT_EXIT runs the call in a child process, so this process still holds its own copy of the
  // descriptor.
  close(sv[0]);
}

}  // namespace
