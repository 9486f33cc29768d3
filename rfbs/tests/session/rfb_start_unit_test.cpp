// Session start pieces that need no board: the frame size announced for a
// mode, scale and toolbar band, and who owns the other end of a command
// channel connection (a fixture /proc with the SSH server and the TLS front
// end, and this process's own loopback socket in the kernel's /proc).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "session/rfb_start_internal.h"
#include "rfbs/client.h"
#include "rfbs/screen.h"

namespace {

TEST(RfbStartFrame, SizeFollowsModeScaleAndToolbarBand) {
  struct Case {
    int status, width, height, scale;
    int w, h, cols, rows;
  } cases[] = {
      {VIDEO_OK, 1280, 1024, 0, 1280, 1056, 80, 66},   // toolbar band added
      {VIDEO_OK, 640, 480, 0, 1024, 800, 64, 50},      // at least 1024x768
      {VIDEO_OK, 1280, 1024, 4, 320, 256, 80, 64},     // scaled: no minimum, no band
      {VIDEO_OK, 1000, 750, 2, 504, 376, 63, 47},      // rounded up to tiles, then divided
      {VIDEO_NO_SIGNAL, 1600, 1200, 0, 1024, 800, 64, 50},
      {VIDEO_OK, 1600, 1232, 0, 1600, 1264, 100, 77},  // the tile grid's limit
  };
  screen_t* saved = screen;
  screen = screenMap();
  for (const Case& c : cases) {
    screen->status = c.status;
    screen->width = c.width;
    screen->height = c.height;
    vncClient_t* cl = new vncClient_t{};
    cl->scale = c.scale;
    vncComputeFrame(cl);
    EXPECT_EQ(cl->maxScreenW, c.w) << c.width << "x" << c.height << " /" << c.scale;
    EXPECT_EQ(cl->maxScreenH, c.h) << c.width << "x" << c.height << " /" << c.scale;
    EXPECT_EQ(cl->tileCols, c.cols) << c.width << "x" << c.height << " /" << c.scale;
    EXPECT_EQ(cl->tileRows, c.rows) << c.width << "x" << c.height << " /" << c.scale;
    delete cl;
  }
  screenUnmap(screen);
  screen = saved;
}

// A /proc tree with one loopback connection 127.0.0.1:41000 -> 127.0.0.1:5900
// (socket inode 777) held by one process of the given name.
struct ProcFixture {
  std::string dir;
  explicit ProcFixture(const char* owner, const char* exe) {
    char tmpl[] = "/tmp/rfbs-proc-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/net");
    std::ofstream(dir + "/net/tcp")
        << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        << "   0: 0100007F:170C 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 555 1 0 100 0 0 10 0\n"
        << "   1: 0100007F:A028 0100007F:170C 01 00000000:00000000 00:00000000 00000000     0        0 777 1 0 20 4 30 10 -1\n"
        << "   2: 0100007F:170C 0100007F:A028 01 00000000:00000000 00:00000000 00000000     0        0 778 1 0 20 4 30 10 -1\n";
    std::filesystem::create_directories(dir + "/99/fd");
    std::filesystem::create_symlink("socket:[555]", dir + "/99/fd/3");
    std::filesystem::create_symlink("socket:[778]", dir + "/99/fd/4");
    std::ofstream(dir + "/99/comm") << "rfbs\n";
    if (owner) {
      std::filesystem::create_directories(dir + "/321/fd");
      std::filesystem::create_symlink("/dev/null", dir + "/321/fd/0");
      std::filesystem::create_symlink("socket:[777]", dir + "/321/fd/5");
      std::ofstream(dir + "/321/comm") << owner << "\n";
      std::filesystem::create_symlink(exe, dir + "/321/exe");
    }
  }
  ~ProcFixture() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

TEST(RfbStartCommandPeer, OwnerOfTheLoopbackSocketDecides) {
  struct Case {
    const char* comm;
    const char* exe;
    cmdPeerOwner_t want;
  } cases[] = {
      {"httpd", "/usr/sbin/httpd", CMD_PEER_LOCAL},
      {"sshd", "/usr/sbin/sshd", CMD_PEER_FORWARDER},
      {"sshd-session", "/usr/lib/openssh/sshd-session", CMD_PEER_FORWARDER},
      {"dropbear", "/usr/sbin/dropbear", CMD_PEER_FORWARDER},
      {"stunnel4", "/usr/bin/stunnel4", CMD_PEER_FORWARDER},
      {"worker", "/usr/sbin/sshd", CMD_PEER_FORWARDER},  // renamed, but the program is the SSH server
      {nullptr, nullptr, CMD_PEER_NONE},                 // nobody here holds it (another namespace)
  };
  for (const Case& c : cases) {
    ProcFixture proc(c.comm, c.exe);
    char name[32];
    EXPECT_EQ(cmdPeerOwner(proc.dir.c_str(), INADDR_LOOPBACK, 41000, INADDR_LOOPBACK, 5900, name), c.want)
        << (c.comm ? c.comm : "no owner");
    EXPECT_STREQ(name, c.comm ? c.comm : "");
  }
  ProcFixture proc("httpd", "/usr/sbin/httpd");
  char name[32];
  EXPECT_EQ(cmdPeerOwner(proc.dir.c_str(), INADDR_LOOPBACK, 41001, INADDR_LOOPBACK, 5900, name), CMD_PEER_NONE)
      << "another port is another socket";
}

TEST(RfbStartCommandPeer, ThisProcessIsALocalProgramInTheKernelsTables) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  EXPECT_EQ(cmdPeerAllowed(accepted), 0);
  sockaddr_in mine{};
  len = sizeof mine;
  getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
  char name[32];
  EXPECT_EQ(cmdPeerOwner("/proc", INADDR_LOOPBACK, ntohs(mine.sin_port), INADDR_LOOPBACK, ntohs(sa.sin_port), name),
            CMD_PEER_LOCAL);
  close(client);
  close(accepted);
  close(listener);
}

}  // namespace
