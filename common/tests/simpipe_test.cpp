// Local pipes end to end: a real listening socket from unixPipeSetup and the
// simpipe client, including a server that goes away and comes back.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/mux.h"
#include "common/unitroot.h"

namespace {

constexpr const char* PIPE_PATH = "/var/test-pipe";
constexpr size_t MSG = 48;

class SimPipe : public ::testing::Test {
 protected:
  std::string root;
  void SetUp() override {
    clockUseReal();
    muxSetup();
    char tmpl[] = "/tmp/simpipe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    unitRootSet(root);
    ASSERT_EQ(mkdir((root + "/var").c_str(), 0755), 0);
  }
  void TearDown() override {
    muxSetup();
    unitRootSet("");
    std::system(("rm -rf '" + root + "'").c_str());
  }
};

std::vector<char> message(char fill) {
  std::vector<char> m(MSG);
  for (size_t i = 0; i < MSG; ++i) m[i] = char(fill + i);
  return m;
}

// Reads exactly n bytes from a blocking server-side descriptor.
std::vector<char> serverRead(int fd, size_t n) {
  std::vector<char> buf(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, buf.data() + got, n - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  buf.resize(got);
  return buf;
}

struct Received {
  simpipe_t* pipe = nullptr;
  std::vector<std::vector<char>> messages;
  int failures = 0;
};

void onInput(int, void* arg) {
  auto* r = static_cast<Received*>(arg);
  std::vector<char> m(MSG);
  if (simpipeRecv(m.data(), MSG, r->pipe) == 0)
    r->messages.push_back(m);
  else
    ++r->failures;
}

}  // namespace

TEST_F(SimPipe, SendReceiveBreakAndReconnect) {
  const int listener = unixPipeSetup(PIPE_PATH);
  ASSERT_GE(listener, 0);
  Received received;
  simpipe_t pipe{PIPE_PATH, -1, onInput, &received};
  received.pipe = &pipe;

  const auto hello = message('A');
  ASSERT_EQ(simpipeSend(hello.data(), MSG, &pipe), 0);
  EXPECT_GE(pipe.fd, 0);
  int conn = accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(serverRead(conn, MSG), hello);

  // Server to client, delivered through the loop to the pipe's handler.
  const auto status = message('s');
  ASSERT_EQ(write(conn, status.data(), MSG), ssize_t(MSG));
  for (int i = 0; i < 10 && received.messages.empty(); ++i) muxRunOnce(100);
  ASSERT_EQ(received.messages.size(), 1u);
  EXPECT_EQ(received.messages[0], status);

  // The server hangs up: the next send fails (without SIGPIPE) and forgets the link.
  close(conn);
  EXPECT_NE(simpipeSend(hello.data(), MSG, &pipe), 0);
  EXPECT_EQ(pipe.fd, -1);
  EXPECT_EQ(muxRunOnce(0), 0) << "the broken link is no longer watched";

  // ...and the one after that connects afresh.
  const auto again = message('a');
  ASSERT_EQ(simpipeSend(again.data(), MSG, &pipe), 0);
  conn = accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(serverRead(conn, MSG), again);

  // End of file seen by a receive also drops the link.
  close(conn);
  std::vector<char> buf(MSG);
  EXPECT_NE(simpipeRecv(buf.data(), MSG, &pipe), 0);
  EXPECT_EQ(pipe.fd, -1);
  close(listener);
}

TEST_F(SimPipe, ReceiveAssemblesAMessageSentInPieces) {
  const int listener = unixPipeSetup(PIPE_PATH);
  ASSERT_GE(listener, 0);
  simpipe_t pipe{PIPE_PATH, -1, nullptr, nullptr};
  const auto hello = message('A');
  ASSERT_EQ(simpipeSend(hello.data(), MSG, &pipe), 0);
  const int conn = accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  const auto m = message('x');
  std::thread server([&] {
    for (size_t i = 0; i < MSG; i += 16) {
      ASSERT_EQ(write(conn, m.data() + i, 16), 16);
      // The pause is the input under test: the message arrives in pieces.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<char> buf(MSG);
  EXPECT_EQ(simpipeRecv(buf.data(), MSG, &pipe), 0);
  server.join();
  EXPECT_EQ(buf, m);
  simpipeClose(&pipe);
  close(conn);
  close(listener);
}

TEST_F(SimPipe, LargeSendIsWrittenWhole) {
  const int listener = unixPipeSetup(PIPE_PATH);
  ASSERT_GE(listener, 0);
  std::vector<char> big(4 << 20);  // far more than a socket buffer holds
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  std::vector<char> got;
  std::thread server([&] {
    const int conn = accept(listener, nullptr, nullptr);
    got = serverRead(conn, big.size());
    close(conn);
  });
  simpipe_t pipe{PIPE_PATH, -1, nullptr, nullptr};
  EXPECT_EQ(simpipeSend(big.data(), big.size(), &pipe), 0);
  server.join();
  EXPECT_TRUE(got == big);
  simpipeClose(&pipe);
  close(listener);
}

TEST_F(SimPipe, UnreachableServerFails) {
  simpipe_t pipe{PIPE_PATH, -1, nullptr, nullptr};
  char c = 0;
  EXPECT_NE(simpipeSend(&c, 1, &pipe), 0);
  EXPECT_EQ(pipe.fd, -1);
}

TEST_F(SimPipe, SetupReplacesAStaleSocketButNoOtherFile) {
  const std::string file = unitPath(PIPE_PATH);
  {  // a socket left behind by a process that died
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    file.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(stale);
  }
  const int listener = unixPipeSetup(PIPE_PATH);
  ASSERT_GE(listener, 0);
  simpipe_t pipe{PIPE_PATH, -1, nullptr, nullptr};
  char c = 'x';
  EXPECT_EQ(simpipeSend(&c, 1, &pipe), 0) << "the new listener answers";
  simpipeClose(&pipe);
  close(listener);

  const std::string regular = unitPath("/var/not-a-socket");
  std::ofstream(regular) << "precious";
  EXPECT_EQ(unixPipeSetup("/var/not-a-socket"), -1);
  std::ifstream in(regular);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "precious");
}
