// Reads with a time limit and input polling, on real pipes fed by a writer
// thread.
#include "common/util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    closeWriter();
  }
  void send(const std::string& s) const { EXPECT_EQ(write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void closeWriter() {
    if (w >= 0) close(w);
    w = -1;
  }
};

// What readTO gives for a writer that sends the pieces with the given pauses
// before each and then closes (or keeps the pipe open).
struct Piece {
  std::chrono::milliseconds pause;
  std::string text;
};
}  // namespace

TEST(UtilTimedRead, ReadTO) {
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    bool closeAfter;
    size_t count;
    int timeoutMs;
    int result;
    std::string data;
    readLimit limit = readLimit::eachWait;
  };
  const Case cases[] = {
      {"all at once", {{0ms, "abcdefgh"}}, false, 8, 500, 8, "abcdefgh"},
      {"in pieces", {{0ms, "abc"}, {30ms, "de"}, {30ms, "fgh"}}, false, 8, 500, 8, "abcdefgh"},
      {"each wait gets the whole time-out",
       {{0ms, "ab"}, {120ms, "cd"}, {120ms, "ef"}, {120ms, "gh"}}, false, 8, 300, 8, "abcdefgh"},
      {"the whole read within the time-out",
       {{0ms, "ab"}, {120ms, "cd"}, {120ms, "ef"}, {120ms, "gh"}}, false, 8, 300, -1, "", readLimit::wholeRead},
      {"the whole read in pieces in time", {{0ms, "abc"}, {30ms, "de"}, {30ms, "fgh"}}, false, 8, 500, 8, "abcdefgh",
       readLimit::wholeRead},
      {"more than asked stays in the pipe", {{0ms, "abcdefgh"}}, false, 3, 500, 3, "abc"},
      {"times out", {{0ms, "ab"}}, false, 4, 100, -1, ""},
      {"pause longer than the time-out", {{0ms, "ab"}, {400ms, "cd"}}, false, 4, 100, -1, ""},
      {"end of file", {{0ms, "ab"}}, true, 4, 2000, -1, ""},
      {"nothing and end of file", {}, true, 1, 2000, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    std::thread writer([&] {
      for (const Piece& piece : c.pieces) {
        // The pauses are the input under test: the time-outs run on the real clock.
        std::this_thread::sleep_for(piece.pause);
        p.send(piece.text);
      }
      if (c.closeAfter) p.closeWriter();
    });
    std::string buffer(c.count, '\0');
    auto start = Clock::now();
    int result = readTO(p.r, buffer.data(), c.count, c.timeoutMs, c.limit);
    auto elapsed = Clock::now() - start;
    writer.join();
    EXPECT_EQ(result, c.result);
    if (result > 0) {
      EXPECT_EQ(buffer, c.data);
    }
    if (result < 0 && !c.closeAfter) {
      EXPECT_GE(elapsed, std::chrono::milliseconds(c.timeoutMs) - 5ms);
    }
  }
}

TEST(UtilTimedRead, FreadTOUsesBufferedBytesFirst) {
  Pipe p;
  FILE* stream = fdopen(p.r, "r");
  ASSERT_NE(stream, nullptr);
  p.r = -1;  // the stream owns it now

  p.send("abcdef");
  char buf[16] = {};
  ASSERT_EQ(freadTO(stream, buf, 2, 500), 2);
  EXPECT_EQ(std::string(buf, 2), "ab");
  // "cdef" sits in the stream's buffer, the pipe itself is empty: no wait.
  auto start = Clock::now();
  ASSERT_EQ(freadTO(stream, buf, 4, 5000), 4);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(std::string(buf, 4), "cdef");

  // Buffered bytes and then the pipe, which delivers the rest later.
  p.send("gh");
  ASSERT_EQ(freadTO(stream, buf, 1, 500), 1);
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);  // the rest arrives while freadTO waits: what is tested
    p.send("ijk");
  });
  ASSERT_EQ(freadTO(stream, buf, 4, 1000), 4);
  writer.join();
  EXPECT_EQ(std::string(buf, 4), "hijk");

  // Pushed-back bytes count as buffered.
  ASSERT_EQ(std::ungetc('k', stream), 'k');
  ASSERT_EQ(freadTO(stream, buf, 1, 100), 1);
  EXPECT_EQ(buf[0], 'k');

  start = Clock::now();
  EXPECT_EQ(freadTO(stream, buf, 1, 100), -1);
  EXPECT_GE(Clock::now() - start, 95ms);

  p.send("x");
  p.closeWriter();
  EXPECT_EQ(freadTO(stream, buf, 2, 1000), -1);  // one byte, then end of file
  std::fclose(stream);
}

TEST(UtilPoll, BytesWaiting) {
  Pipe p;
  EXPECT_EQ(bytesWaiting(p.r), 0);
  p.send("x");
  EXPECT_EQ(bytesWaiting(p.r), 1);
  EXPECT_EQ(bytesWaiting(-1), 0);
}

TEST(UtilPoll, NetBlockMulti) {
  Pipe quiet, busy, alsoBusy;
  busy.send("x");
  alsoBusy.send("y");
  EXPECT_EQ(netBlockMulti(1000, 2, quiet.r, busy.r), 1);
  EXPECT_EQ(netBlockMulti(1000, 3, busy.r, quiet.r, alsoBusy.r), 2);

  auto start = Clock::now();
  EXPECT_EQ(netBlockMulti(100, 1, quiet.r), 0);
  EXPECT_GE(Clock::now() - start, 95ms);

  // Input arriving during the wait ends it.
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);  // the input arrives during the wait: what is tested
    quiet.send("z");
  });
  EXPECT_EQ(netBlockMulti(5000, 1, quiet.r), 1);
  writer.join();

  // A failed wait never claims descriptors are ready.
  int notOpen = dup(quiet.r);
  close(notOpen);
  EXPECT_EQ(netBlockMulti(100, 2, busy.r, -1), -1);
  EXPECT_EQ(netBlockMulti(100, 2, notOpen, busy.r), -1);
}
