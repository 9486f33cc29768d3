// snapshot.png against a stand-in for the server's snapshot socket: the
// request byte, the headers, the cache files and their clean-up, the
// thumbnail fallback and the plain answer when nothing serves the socket;
// and the connect-back request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cgi_harness.h"
#include "common/channels.h"
#include "common/unitroot.h"
#include "testsupport/process.h"
#include "testsupport/skip.h"
#include "testsupport/wait.h"
#include "web/guard.h"
#include "web/snapshot.h"

using namespace cgitest;

namespace {
// A small real PNG (8x6 pixels).
const std::string tinyPng = [] {
  std::ifstream in(std::string(UNIT_TEST_FIXTURES) + "/small.png", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}();

// Serves a Unix socket in a thread: records each request's bytes and
// answers with `reply` (nothing when empty), then closes.
class socketPeer {
 public:
  socketPeer(const std::string& path, std::string reply, size_t requestSize)
      : path_(path), reply_(std::move(reply)), size_(requestSize) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) std::abort();
    thread_ = std::thread([this] { serve(); });
  }
  ~socketPeer() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
      cv_.notify_all();
    }
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }
  int count() const { return count_; }
  int accepted() const { return accepted_; }
  // Holds every answer back until release().
  void hold() { held_ = true; }
  void release() {
    std::lock_guard<std::mutex> l(m_);
    held_ = false;
    cv_.notify_all();
  }
  std::string last() {
    std::lock_guard<std::mutex> l(m_);
    return last_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);  // programs started meanwhile must not hold it
      if (c < 0) return;
      accepted_++;
      std::string got(size_, '\0');
      size_t have = 0;
      for (ssize_t n; have < size_ && (n = read(c, got.data() + have, size_ - have)) > 0;) have += static_cast<size_t>(n);
      {
        std::unique_lock<std::mutex> l(m_);
        last_ = got.substr(0, have);
        cv_.wait(l, [this] { return !held_ || stop_; });
      }
      if (!reply_.empty()) (void)!write(c, reply_.data(), reply_.size());
      count_++;  // before the close: a client that saw the end sees the count
      close(c);
    }
  }
  std::string path_, reply_;
  size_t size_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::atomic<int> accepted_{0};
  bool held_ = false;
  std::condition_variable cv_;
  std::mutex m_;
  std::string last_;
  std::thread thread_;
};

class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override { MACHINE_CANNOT_IF(namespaceReason()); }
  result_t ask(const std::string& query) { return runCgi(root, webGet("/snapshot.png", query)); }
  std::string pipePath() const { return root.path() + "/var/png-pipe"; }
  testRoot root;
};

TEST_F(Snapshot, StreamedWithoutCache) {
  root.config({{"pngCache", "0"}});
  socketPeer peer(pipePath(), tinyPng, 1);
  const struct {
    const char* query;
    char requestByte;
    const char* type;
    const char* refresh;  // "" none
  } cases[] = {
      {"scale=2", 2, "image/png", ""},
      {"scale=16&refresh=0", 16, "image/png", "Refresh: 16\r\n"},
      {"scale=3&refresh=5", 3, "image/png", "Refresh: 5\r\n"},
      {"format=Bmp&scale=4", 'B', "image/bmp", ""},
  };
  for (const auto& c : cases) {
    const result_t got = ask(c.query);
    EXPECT_EQ(got.headers(), std::string("HTTP/1.0 200 OK\r\nConnection: close\r\n") + NO_FRAMING +
                                 "Cache-Control: no-cache\r\nPragma: no-cache\r\nServer: image-maker/1.0\r\nContent-type: " +
                                 c.type + "\r\n" + c.refresh + "\r\n")
        << c.query;
    EXPECT_EQ(got.body(), tinyPng) << c.query;
    EXPECT_EQ(peer.last(), std::string(1, c.requestByte)) << c.query;
  }
  // What the browser gets is a PNG a PNG checker accepts.
  root.write("/tmp/answer.png", ask("scale=2").body());
  std::string report;
  EXPECT_EQ(testsupport::run({"/usr/bin/pngcheck", root.path() + "/tmp/answer.png"}, &report), 0) << report;
}

TEST_F(Snapshot, ThumbnailWhenUnscaledAndUncached) {
  root.config({{"pngCache", "0"}});
  root.write("/var/thumbnail.png", tinyPng);
  const result_t got = ask("");
  EXPECT_EQ(got.headers(), std::string("HTTP/1.0 200 OK\r\nConnection: close\r\n") + NO_FRAMING + "Content-Length: 156\r\nCache-Control: no-cache\r\n"
                           "Pragma: no-cache\r\nServer: image-maker/1.0\r\nContent-type: image/png\r\n\r\n");
  EXPECT_EQ(got.body(), tinyPng);
}

TEST_F(Snapshot, CacheFilesAreSharedAndCleanedUpAfterFailure) {
  root.config({{"pngCache", "60"}});
  // Nothing serves the socket: a plain answer, and no companion file that
  // would make every later request wait.
  result_t got = ask("scale=2");
  EXPECT_EQ(got.output.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << got.output;
  EXPECT_EQ(got.body(), "not available\n");
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/var/snap_2.png.tmp"));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/var/snap_2.png"));
  EXPECT_NE(root.read("/var/log/messages").find("writePNGImage failed."), std::string::npos);

  {  // A server that answers with nothing: the same.
    socketPeer silent(pipePath(), "", 1);
    got = ask("scale=2");
    EXPECT_EQ(got.body(), "not available\n");
    EXPECT_EQ(silent.count(), 1);
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/var/snap_2.png.tmp"));
  }

  socketPeer peer(pipePath(), tinyPng, 1);
  got = ask("scale=2");
  EXPECT_EQ(got.headers(), std::string("HTTP/1.0 200 OK\r\nConnection: close\r\n") + NO_FRAMING + "Content-Length: 156\r\nCache-Control: no-cache\r\n"
                           "Pragma: no-cache\r\nServer: image-maker/1.0\r\nContent-type: image/png\r\n\r\n");
  EXPECT_EQ(got.body(), tinyPng);
  EXPECT_EQ(root.read("/var/snap_2.png"), tinyPng);
  // Within pngCache seconds the cache answers without asking the server.
  got = ask("scale=2");
  EXPECT_EQ(got.body(), tinyPng);
  EXPECT_EQ(peer.count(), 1);
  // An unscaled request with caching uses scale 4.
  got = ask("");
  EXPECT_EQ(peer.last(), std::string(1, '\x04'));
}

TEST_F(Snapshot, ConcurrentRequestsShareOneFill) {
  root.config({{"pngCache", "60"}});
  socketPeer peer(pipePath(), tinyPng, 1);
  peer.hold();
  result_t first, second;
  std::thread a([&] { first = ask("scale=3"); });
  // The first request is producing the image: its companion file exists.
  ASSERT_TRUE(testsupport::waitFor([&] { return peer.accepted() == 1; }, 30));
  EXPECT_TRUE(std::filesystem::exists(root.path() + "/var/snap_3.png.tmp"));
  std::thread b([&] { second = ask("scale=3"); });
  // The second one waits for the cache file instead of asking the server.
  EXPECT_FALSE(testsupport::waitFor([&] { return peer.accepted() > 1; }, 1.5));
  peer.release();
  a.join();
  b.join();
  EXPECT_EQ(peer.accepted(), 1);
  EXPECT_EQ(first.body(), tinyPng);
  EXPECT_EQ(second.body(), tinyPng);
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/var/snap_3.png.tmp"));
}

TEST_F(Snapshot, NothingServesTheSocket) {
  root.config({{"pngCache", "0"}});
  const result_t got = ask("scale=1");
  EXPECT_EQ(got.output, std::string("HTTP/1.0 503 Service Unavailable\r\nConnection: close\r\nCache-Control: no-cache\r\n") +
                            NO_FRAMING + "Content-Type: text/plain\r\n\r\nnot available\n");
}

// The server's answer once it made the connection, or gave up.
std::string callbackReply(const char* text) {
  std::string reply(text);
  reply.resize(sizeof(vncCallbackReply_t), '\0');
  return reply;
}

TEST(ConnectBack, RequestAndRefusals) {
  testRoot root;
  unitRootSet(root.path());
  socketPeer server(root.path() + "/var/vnc-conn-pipe", callbackReply("connected"), 200);
  std::string error;
  EXPECT_EQ(vncCallback("127.0.0.1", error), 0) << error;
  std::string want = "127.0.0.1:5500  VNC Callback";
  want.resize(200, '\0');
  EXPECT_TRUE(testsupport::waitFor([&] { return server.count() == 1; }, 10));
  EXPECT_EQ(server.last(), want);

  const struct {
    const char* destination;
    const char* error;
  } refused[] = {
      {"localhost:0", "Port number out of range."},
      {"localhost:70000", "Port number out of range."},
      {"10.0.0.1:x", "Port number out of range."},
      {"bad host:5500", "Illegal characters in host name."},
  };
  for (const auto& r : refused) {
    error.clear();
    EXPECT_EQ(vncCallback(r.destination, error), -1) << r.destination;
    EXPECT_EQ(error, r.error) << r.destination;
  }
  EXPECT_EQ(vncCallback("10.1.2.3:5901 ", error), 0);
  EXPECT_TRUE(testsupport::waitFor([&] { return server.count() == 2; }, 10));
  EXPECT_EQ(server.last().substr(0, 28), std::string("10.1.2.3:5901  VNC Callback\0", 28));
  unitRootSet("");
}

// The user learns whether the connection was made, not just that it was asked for.
TEST(ConnectBack, TheServersAnswerIsTold) {
  testRoot root;
  unitRootSet(root.path());
  const struct {
    std::string reply;
    int result;
    const char* error;
  } cases[] = {
      {callbackReply("connected"), 0, ""},
      {callbackReply("failed: Connection refused"), -1, "Connection to 10.1.2.3:5901 failed: Connection refused"},
      {"", -1, "The call back request was sent, but the VNC server did not tell whether the connection worked."},
  };
  for (const auto& c : cases) {
    socketPeer server(root.path() + "/var/vnc-conn-pipe", c.reply, 200);
    std::string error;
    EXPECT_EQ(vncCallback("10.1.2.3:5901", error), c.result) << c.error;
    EXPECT_EQ(error, c.error);
  }
  unitRootSet("");
}
}  // namespace
