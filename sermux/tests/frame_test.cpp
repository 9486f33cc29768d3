// Frames and check bytes: the worked examples, what goes on the bus, the
// echo check, and how a received frame is judged.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "sermux/proto.h"
#include "testsupport/logcapture.h"

namespace {
using bytes = std::vector<uint8_t>;

// Checks frames first as plain byte arrays and then on the simulated bus, where heard() returns
// the frames seen since it was last asked. message() sets len to the data size plus 2, because
// type and sequence byte count as body, and frameOf() turns a refused message into an empty
// vector. Around the body stand node, len and two check bytes, so a frame has len + 4 bytes. For
// the receiving side the tests write raw bytes to the bus through listener_.
protoMsg_t message(uint8_t node, char type, uint8_t seq, bytes data = {}) {
  protoMsg_t m;
  m.node = node;
  m.type = static_cast<uint8_t>(type);
  m.seq = seq;
  m.len = static_cast<uint8_t>(data.size() + 2);
  std::copy(data.begin(), data.end(), m.data);
  return m;
}

bytes frameOf(const protoMsg_t& m) {
  // Room for the longest body and the four bytes around it.
  uint8_t f[PROTO_MAX_LENGTH + 4];
  const int n = protoBuildFrame(&m, f);
  return n < 0 ? bytes{} : bytes(f, f + n);
}

TEST(Frame, CheckBytesAndLayoutFollowTheWorkedExamples) {
  struct row {
    const char* name;
    protoMsg_t msg;
    bytes frame;
  } rows[] = {
      // sum 0xDA + 0x02 + 0x43 + 0x00 = 0x11F; xsum 0x25 + 0xFD - 1 + 0xBC + 0xFF = 0x2DC
      {"clear all", message(218, 'C', 0), {0xDA, 0x02, 0x43, 0x00, 0x1F, 0xDC}},
      // sum 0x11B; xsum 0x2A + 0xFD - 1 + 0xBB + 0xFF = 0x2E0
      {"discover", message(213, 'D', 0), {0xD5, 0x02, 0x44, 0x00, 0x1B, 0xE0}},
      // sum 0x107; xsum 0xEF + 0xFB - 1 + 0xCD + 0x7F + 0xFF + 0xBE = 0x4F2
      {"data to node 16", message(16, '2', 0x80, {0x00, 'A'}), {0x10, 0x04, 0x32, 0x80, 0x00, 0x41, 0x07, 0xF2}},
  };
  for (const row& r : rows) {
    EXPECT_EQ(frameOf(r.msg), r.frame) << r.name;
    uint8_t sum = 0, xsum = 0;
    // The sum adds node, len and body; the xsum adds their complements less 1. Only the low byte
    // of each is kept, so 0x11F becomes 0x1F and 0x2DC becomes 0xDC.
    protoCalcCheck(&r.msg, &sum, &xsum);
    EXPECT_EQ(sum, r.frame[r.frame.size() - 2]) << r.name;
    EXPECT_EQ(xsum, r.frame.back()) << r.name;
  }
}

TEST(Frame, LengthMustStayBelowTheMaximum) {
  // 120 data bytes with type and sequence byte make a len of 122, and the four outer bytes bring
  // the frame to 126.
  protoMsg_t m = message(16, '2', 0, bytes(120, 'x'));
  EXPECT_EQ(m.len, 122);
  EXPECT_EQ(frameOf(m).size(), 126u) << "122 body bytes is the largest message";
  m.len = PROTO_MAX_LENGTH;
  EXPECT_TRUE(frameOf(m).empty());
  m.len = 1;
  EXPECT_TRUE(frameOf(m).empty()) << "type and sequence byte are always there";
}

using FrameOnBus = sermuxtest::Bus;

TEST_F(FrameOnBus, ASentFrameIsTheBytesOnTheBusAndItsEchoIsHeard) {
  const protoMsg_t clear = message(218, 'C', 0);
  EXPECT_EQ(protoTx(&clear), 0);
  EXPECT_EQ(heard(), (std::vector<bytes>{{0xDA, 0x02, 0x43, 0x00, 0x1F, 0xDC}}));
}

TEST_F(FrameOnBus, LargestDataMessageFitsAndALargerOneIsNotSent) {
  ctl({"tavlo", "add", "1"});
  const protoSerial_t serial{0, 1};
  ASSERT_EQ(protoClearAll(), 0);
  ASSERT_EQ(protoSetNode(16, serial), 0);
  // Discards the frames of the setup, so that only those of the send are counted below.
  heard();
  // One byte more than allowed, so the same buffer serves the largest send and the refused one.
  const bytes data(PROTO_MAX_RS232_DATA + 1, 'z');
  EXPECT_EQ(protoSendRS232Data(16, data.data(), PROTO_MAX_RS232_DATA), 0);
  const auto frames = heard();
  ASSERT_EQ(frames.size(), 2u) << "the request and the unit's K";
  EXPECT_EQ(frames[0].size(), 126u);
  // 119 serial bytes, the data byte ahead of them, type and sequence byte make 122.
  EXPECT_EQ(frames[0][1], 122) << "len";
  EXPECT_EQ(protoSendRS232Data(16, data.data(), PROTO_MAX_RS232_DATA + 1), -1);
  EXPECT_TRUE(heard().empty());
  EXPECT_EQ(ctl({"tavlo", "output", "1"}), "sent " + std::string(119, 'z') + "\ncontrols\n");
}

TEST_F(FrameOnBus, ReceivedFramesAreJudgedByLengthAndCheckBytes) {
  // Frames written by a second opener reach the hub's file as they are.
  struct row {
    const char* name;
    bytes frame;
    bool bad;
  } rows[] = {
      {"good", {0xDA, 0x02, 0x43, 0x00, 0x1F, 0xDC}, false},
      {"wrong sum", {0xDA, 0x02, 0x43, 0x00, 0x20, 0xDC}, true},
      {"wrong xsum", {0xDA, 0x02, 0x43, 0x00, 0x1F, 0xDD}, true},
      {"len beyond the bytes", {0xDA, 0x05, 0x43, 0x00, 0x1F, 0xDC}, true},
  };
  // The last row announces 5 body bytes, a frame of 9, but only 6 bytes arrive.
  for (const row& r : rows) {
    ASSERT_EQ(write(listener_, r.frame.data(), r.frame.size()), static_cast<ssize_t>(r.frame.size()));
    protoMsg_t msg;
    // Starts as the wrong answer, so protoRx() has to set it in every row.
    bool bad = !r.bad;
    // The result only says that a frame came; whether it is sound is told by bad alone.
    EXPECT_EQ(protoRx(&msg, &bad), 0) << r.name;
    EXPECT_EQ(bad, r.bad) << r.name;
    if (!r.bad) {
      EXPECT_EQ(msg.type, 'C');
    }
  }
  const bytes tiny{1, 2, 3};
  ASSERT_EQ(write(listener_, tiny.data(), tiny.size()), 3);
  protoMsg_t msg;
  bool bad = false;
  EXPECT_EQ(protoRx(&msg, &bad), -1) << "three bytes are skipped, then nothing comes";
}

TEST_F(FrameOnBus, OnlyTheFirstTenEchoFailuresAreReported) {
  ctl({"tavlo", "fault", "bus", "noecho", "on"});
  // The count belongs to the process: a child of its own starts from zero.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's stderr goes into the pipe, where the parent counts the printed lines.
    dup2(out[1], 2);
    int logged = 0;
    logSetSink([&](int priority, std::string_view m) {
      if (priority == LOG_PRIO_LOCAL0_NOTICE && m == "Tavlo can't hear self. H/W Trouble?") logged++;
    });
    const protoMsg_t clear = message(218, 'C', 0);
    int failed = 0;
    // Eleven sends, one past the limit: all must fail, but only ten may be reported.
    for (int i = 0; i < 11; i++) failed += protoTx(&clear) == -1;
    // _exit() ends the child without running the test program's own cleanup a second time. The
    // status carries the number of log lines.
    _exit(failed == 11 ? logged : 99);
  }
  // While the parent held its own write end open, the read loop would never see the end of the
  // pipe.
  close(out[1]);
  std::string printed;
  char buf[512];
  // Read to the end before waitpid(), so a child with much to print cannot block on a full pipe.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 10) << "log lines (99: a send did not fail)";
  size_t lines = 0;
  for (size_t at = 0; (at = printed.find("sermux protoTx: Didn't hear self.\n", at)) != std::string::npos; at++) lines++;
  EXPECT_EQ(lines, 10u) << printed;
}
}  // namespace
