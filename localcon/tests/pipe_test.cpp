// The local-console pipe server in this process: whole 48-byte messages
// collected across reads, short ones dropped with their connection, replies
// to the client that spoke last, and a socket only its owner may use.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/mux.h"
#include "common/unitroot.h"
#include "localcon.h"

namespace {
// Drives the pipe server over real Unix sockets while the test itself turns the event loop. A test
// connects or writes, calls pump so the server can react, and only then looks at pipeClient, the
// captured log or what reached the client's socket. SetUp moves the unit root to a fresh directory
// before the pipe is set up, and TearDown puts the shared state back for the next test.
struct pipeServer : ::testing::Test {
  std::string root;
  std::vector<std::string> logged;
  std::vector<int> clients;

  void SetUp() override {
    std::filesystem::create_directories(UNIT_TEST_OUTPUT);
    std::string tmpl = std::string(UNIT_TEST_OUTPUT) + "/localcon-pipe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    std::filesystem::create_directories(root + "/var");
    unitRootSet(root);
    logSetSink([this](int, std::string_view m) { logged.emplace_back(m); });
    muxSetup();
    // A global that outlives each test; -1 means no client has spoken yet.
    pipeClient = -1;
    osdPipeSetup();
  }
  void TearDown() override {
    for (int c : clients) close(c);
    // The sink holds this fixture's `this`, so it must go before the fixture does.
    logSetSink({});
    unitRootSet("");
    std::filesystem::remove_all(root);
  }
  int connectClient() {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = unitPath(LOCALCON_PIPE);
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    clients.push_back(s);
    // Lets the server take the connection before the caller writes to it.
    pump();
    return s;
  }
  static void pump() {
    for (int i = 0; i < 5; i++) muxRunOnce(20);
  }
  static void sendBytes(int s, const void* p, size_t n) { ASSERT_EQ(write(s, p, n), static_cast<ssize_t>(n)); }
  // A status message waiting on s (0 wait), or -1 when none.
  static int received(int s) {
    localconMsg_t m{};
    const ssize_t n = recv(s, &m, sizeof m, MSG_DONTWAIT);
    // A closed connection (0 bytes) also gives -1, so a test for closing has to call recv itself.
    return n == static_cast<ssize_t>(sizeof m) ? static_cast<int>(m.type) : -1;
  }
};

TEST_F(pipeServer, SocketIsTheOwnersAlone) {
  struct stat st {};
  ASSERT_EQ(stat(unitPath(LOCALCON_PIPE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(pipeServer, RepliesGoToTheClientThatSpokeLast) {
  const int a = connectClient(), b = connectClient();
  localconMsg_t hello = localconHello();
  sendBytes(a, &hello, sizeof hello);
  pump();
  sendStatusMsg();
  EXPECT_EQ(received(a), static_cast<int>(LOCALCON_MSG_STATUS));
  localconMsg_t lockout = localconLockout(1, -1);
  sendBytes(b, &lockout, sizeof lockout);
  pump();
  sendStatusMsg();
  // Queued behind the status on the same stream: received(b) takes the first 48 bytes, the recv
  // after it gets this one.
  sendPointerMsg(3, -4, 1, 1);
  EXPECT_EQ(received(b), static_cast<int>(LOCALCON_MSG_STATUS));
  localconMsg_t m{};
  ASSERT_EQ(recv(b, &m, sizeof m, MSG_DONTWAIT), static_cast<ssize_t>(sizeof m));
  EXPECT_EQ(m.type, LOCALCON_MSG_POINTER);
  EXPECT_EQ(m.pointer.dx, 3);
  EXPECT_EQ(m.pointer.dy, -4);
  EXPECT_EQ(m.pointer.wheel, 1);
  EXPECT_EQ(m.pointer.buttons, 1);
  // The one status sent to A was already read above, so anything found here would have gone to the
  // wrong client.
  EXPECT_EQ(received(a), -1) << "A spoke first: nothing more goes to it";
}

TEST_F(pipeServer, MessageSplitAcrossWritesIsCollectedWhole) {
  const int a = connectClient();
  localconMsg_t hello = localconHello();
  const auto* bytes = reinterpret_cast<const uint8_t*>(&hello);
  sendBytes(a, bytes, 20);
  pump();
  EXPECT_EQ(pipeClient, -1) << "not a message yet";
  sendBytes(a, bytes + 20, 28);
  pump();
  EXPECT_NE(pipeClient, -1) << "48 bytes in two writes are one message";
  sendStatusMsg();
  EXPECT_EQ(received(a), static_cast<int>(LOCALCON_MSG_STATUS));
  for (const std::string& l : logged) EXPECT_EQ(l.find("Wrong msg size"), std::string::npos) << l;
}

TEST_F(pipeServer, ShortMessageThenCloseDropsThatClientOnly) {
  const int a = connectClient(), b = connectClient();
  localconMsg_t hello = localconHello();
  sendBytes(b, &hello, sizeof hello);
  sendBytes(a, &hello, 20);
  pump();
  // Ends only A's sending side: the server sees end of stream after 20 bytes, while A can still
  // read and so notice the server's close.
  shutdown(a, SHUT_WR);
  pump();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "OSD: Wrong msg size: 20 not 48\n");
  sendStatusMsg();
  EXPECT_EQ(received(b), static_cast<int>(LOCALCON_MSG_STATUS)) << "the other client goes on";
  char c;
  // 0 is end of stream; a connection still open with nothing waiting would give -1.
  EXPECT_EQ(recv(a, &c, 1, MSG_DONTWAIT), 0) << "the short client's connection was closed";
}
}  // namespace
