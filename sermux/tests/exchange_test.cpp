// One exchange per message type against simulated units, and what each
// fault of a unit's reply does to it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "sermux/proto.h"

namespace {
using bytes = std::vector<uint8_t>;

// Sends requests of each kind to one simulated unit and compares what the call returns with what
// the unit holds or sent out, read through ctl(). SetUp gives the unit node 16, the address the
// tests then use. A fault set with a count of 1 spoils or drops a single reply, so it is set again
// before each call it is meant to hit. Losing power costs the unit its node, and protoSetNode()
// must come before the next request to it.
class Exchange : public sermuxtest::Bus {
 protected:
  void SetUp() override {
    Bus::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ctl({"tavlo", "add", "0000000100000002"});
    ASSERT_EQ(protoClearAll(), 0);
    ASSERT_EQ(protoSetNode(16, serial), 0);
  }
  // The same unit as "0000000100000002" in the commands: high word 1, low word 2.
  const protoSerial_t serial{1, 2};
};

TEST_F(Exchange, SettingsAreReadAndWrittenWhole) {
  uint8_t area[PR_NVRAM_SIZE] = {};
  int length = 0;
  ASSERT_EQ(protoGetNV(16, area, &length), 0);
  EXPECT_EQ(length, PR_NVRAM_SIZE);
  EXPECT_EQ(bytes(area, area + PR_NVRAM_SIZE), bytes(PR_NVRAM_SIZE, 0xFF)) << "a new unit's memory is erased";

  const bytes settings{16, 0x01, 0x80, 8, 'N', 1, 7, 'p', 'r', 'i', 'n', 't', 'e', 'r', 0};
  ASSERT_EQ(protoPutNV(16, settings.data(), static_cast<int>(settings.size())), 0);
  ASSERT_EQ(protoGetNV(16, area, &length), 0);
  bytes expected = settings;
  // The 15 bytes written stay in front, and 49 bytes of 0xFF fill up the 64.
  expected.resize(PR_NVRAM_SIZE, 0xFF);
  EXPECT_EQ(bytes(area, area + PR_NVRAM_SIZE), expected) << "the rest of the 64 bytes is 0xFF";
  std::string hex;
  for (uint8_t b : expected) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    hex += h;
  }
  EXPECT_EQ(ctl({"tavlo", "nvram", "0000000100000002"}), hex + "\n") << "the unit holds them";
}

TEST_F(Exchange, SerialInputIsCollectedOnceAcknowledged) {
  ctl({"tavlo", "type", "0000000100000002", "login:\\r\\n"});
  uint8_t area[PROTO_MAX_DATA];
  // -1 is no valid count, so a call that left it untouched would be noticed.
  int count = -1;
  ASSERT_EQ(protoGetRS232(16, area, &count), 0);
  EXPECT_EQ(std::string(area, area + count), "login:\r\n");
  ASSERT_EQ(protoGetRS232(16, area, &count), 0);
  EXPECT_EQ(count, 0) << "acknowledged input is gone from the unit";

  ctl({"tavlo", "type", "0000000100000002", "0123456789"});
  // The span's size is the limit: 4 of the 10 waiting bytes are taken and acknowledged, and 6 stay
  // in the unit.
  ASSERT_EQ(protoGetRS232(16, std::span<uint8_t>(area, 4), &count), 0);
  EXPECT_EQ(std::string(area, area + count), "0123") << "no more than the area holds";
  ASSERT_EQ(protoGetRS232(16, area, &count), 0);
  EXPECT_EQ(std::string(area, area + count), "456789") << "the rest waited";
}

TEST_F(Exchange, WithoutTheAcknowledgementsReplyTheCountIsZero) {
  ctl({"tavlo", "type", "0000000100000002", "abc"});
  uint8_t area[PROTO_MAX_DATA];
  int count = -1;
  // The "3" reply comes; the "K" to the acknowledgement is lost.
  ctl({"tavlo", "fault", "0000000100000002", "lost", "1", "after", "1"});
  // The poll still succeeds, but the count of 0 tells the caller to use nothing from the area.
  EXPECT_EQ(protoGetRS232(16, area, &count), 0);
  EXPECT_EQ(count, 0);
  // A lost "3" reply fails the poll itself.
  ctl({"tavlo", "type", "0000000100000002", "def"});
  ctl({"tavlo", "fault", "0000000100000002", "lost", "1"});
  EXPECT_EQ(protoGetRS232(16, area, &count), -1);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(protoGetRS232(16, area, &count), 0);
  // "abc" does not come again, since the unit had its acknowledgement and only the answer to it
  // was lost. "def" was never acknowledged, so the unit kept it.
  EXPECT_EQ(std::string(area, area + count), "def");
}

TEST_F(Exchange, ControlBitsAndDataReachTheUnitsPort) {
  EXPECT_EQ(protoSendRS232Ctl(16, RS232_CTL_USER_IN), 0);
  const std::string text = "ls -l\r";
  EXPECT_EQ(protoSendRS232Data(16, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size())), 0);
  EXPECT_EQ(protoSendRS232Ctl(16, RS232_CTL_BREAK | RS232_CTL_HANGUP), 0);
  // The controls are listed in decimal in the order sent: 16 for the user coming in, then 12,
  // which is break and hangup in one byte (4 + 8).
  EXPECT_EQ(ctl({"tavlo", "output", "0000000100000002"}), "sent ls -l\\r\ncontrols 16 12\n");
  EXPECT_EQ(protoCmdL(16, 1), 0);
  EXPECT_EQ(protoCmdX(16), 0);
  EXPECT_EQ(protoCmdX(17), -1) << "nobody at node 17";
}

TEST_F(Exchange, EveryReplyFaultFailsTheExchangeAndItRecovers) {
  for (const char* fault : {"badcheck", "badseq", "lost"}) {
    SCOPED_TRACE(fault);
    ctl({"tavlo", "fault", "0000000100000002", fault, "1"});
    uint8_t area[PR_NVRAM_SIZE];
    int length = 0;
    EXPECT_EQ(protoGetNV(16, area, &length), -1);
    // No new protoSetNode() is needed, because the fault touched only the reply and the unit still
    // listens at node 16.
    EXPECT_EQ(protoGetNV(16, area, &length), 0) << "the next exchange is sound again";
    ctl({"tavlo", "fault", "0000000100000002", fault, "1"});
    const bytes settings{16, 1, 2, 3};
    EXPECT_EQ(protoPutNV(16, settings.data(), 4), -1);
    ctl({"tavlo", "fault", "0000000100000002", fault, "1"});
    EXPECT_EQ(protoSendRS232Ctl(16, RS232_CTL_SETTINGS), -1);
    ctl({"tavlo", "fault", "0000000100000002", fault, "1"});
    // The call fails for want of a good reply, yet the unit stays at node 16, where the next pass
    // of the loop reaches it.
    EXPECT_EQ(protoSetNode(16, serial), -1);
  }
}

TEST_F(Exchange, BusPowerIsReportedByThePowerRequest) {
  EXPECT_EQ(protoPowerOk(), 0);
  ctl({"tavlo", "power", "off"});
  EXPECT_EQ(protoPowerOk(), -1);
  uint8_t area[PR_NVRAM_SIZE];
  int length = 0;
  EXPECT_EQ(protoGetNV(16, area, &length), -1) << "units without power do not answer";
  ctl({"tavlo", "power", "on"});
  EXPECT_EQ(protoPowerOk(), 0);
  // Power alone is not enough: the unit answers at node 16 only after it has been addressed anew.
  EXPECT_EQ(protoGetNV(16, area, &length), -1) << "they came back without an address";
  ASSERT_EQ(protoSetNode(16, serial), 0);
  EXPECT_EQ(protoGetNV(16, area, &length), 0);
}
}  // namespace
