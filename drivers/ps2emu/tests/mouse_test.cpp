// The mouse the host sees: the identity knock, paced packets that walk the
// host pointer to a target, the 0xAA rule, resynchronisation through a
// corner; and the local mouse's set-up and its packets passed on.
#include "ps2_fixture.h"

namespace mouse_test {

namespace {

using HostMouse = Ps2Test;

mouseEvent_t pointer(int x, int y, uint8_t buttons = 0, int wheel = 0) {
  mouseEvent_t e{};
  e.x = x;
  e.y = y;
  e.wheel = wheel;
  e.buttons = buttons;
  return e;
}

TEST_F(HostMouse, TheKnockGivesTheIdentityAndItsPacketSize) {
  const struct {
    int knock;
    int identity;
    size_t packetBytes;
  } cases[] = {{0, 0, 3}, {3, 3, 4}, {4, 4, 4}};
  kFile* f = node(3);
  for (const auto& c : cases) {
    SCOPED_TRACE("knock " + std::to_string(c.knock));
    hostMouseUp(c.knock);
    ps2HostPointer p = ps2HostMouse(m);
    EXPECT_EQ(p.identity, c.identity);
    std::vector<ps2HostExchange> x = ps2HostMouseExchanges(m);
    if (c.knock) {
      EXPECT_EQ(x[x.size() - 2].answer, (bytes_t{0xFA, static_cast<uint8_t>(c.identity)}));
    }
    mouseEvent_t to = pointer(p.x + 5, p.y - 7, MOUSE_LEFT, c.identity ? 1 : 0);
    ASSERT_EQ(set(f, PS2EMU_MOVE_REL, pointer(5, -7, MOUSE_LEFT, c.identity ? 1 : 0)), 0);
    runMs(50);
    p = ps2HostMouse(m);
    ASSERT_FALSE(p.packets.empty());
    EXPECT_EQ(p.packets.back().size(), c.packetBytes);
    EXPECT_EQ(p.x, to.x);
    EXPECT_EQ(p.y, to.y);
    EXPECT_EQ(p.buttons, MOUSE_LEFT);
  }
}

TEST_F(HostMouse, RefusesPointerRequestsUntilTheHostEnablesReporting) {
  kFile* f = node(3);
  ps2HostMouseReset(m);
  runMs(100);
  EXPECT_EQ(set(f, PS2EMU_MOVE_ABS, pointer(10, 10)), -1);
  ps2HostMouseEnable(m);
  runMs(50);
  EXPECT_EQ(set(f, PS2EMU_MOVE_ABS, pointer(10, 10)), 0);
  ps2HostMouseCommand(m, {0xF5});
  runMs(50);
  EXPECT_EQ(set(f, PS2EMU_MOVE_ABS, pointer(20, 20)), -1);
  ps2Status_t st{};
  ASSERT_EQ(request(f, PS2EMU_GET_STATUS, &st), 0);
  EXPECT_FALSE(st.flags & PS2_STATUS_MOUSE_REPORTING);
}

// Absolute targets are walked to in packets of at most 126 counts, one per
// report interval of the host's sample rate (or the external switch's minimum).
TEST_F(HostMouse, PacketsArePacedAtTheHostsRate) {
  const struct {
    const char* what;
    int rate;
    uint32_t externalKvm;
    unsigned long interval;  // jiffies
  } cases[] = {
      {"rate 100", 100, 0, 1},
      {"rate 40", 40, 0, 2},
      {"external switch 1 at rate 100: at least 20 ms", 100, 1, 2},
  };
  kFile* f = node(3);
  ASSERT_EQ(set(f, PS2EMU_SET_VMODE, pointer(1024, 768)), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hostMouseUp();
    ps2HostMouseSetRate(m, c.rate);
    ASSERT_EQ(set(f, PS2EMU_SET_EXTERNAL_KVM, c.externalKvm), 0);
    runMs(100);
    mouseEvent_t pos{};
    ASSERT_EQ(request(f, PS2EMU_GET_MOUSE_POS, &pos), 0);
    ps2HostMouseWarp(m, pos.x, pos.y);  // host and driver agree on where the pointer is
    size_t before = ps2HostMouse(m).packets.size();
    ASSERT_EQ(set(f, PS2EMU_MOVE_ABS, pointer(pos.x + 300, pos.y)), 0);
    runMs(200);
    ps2HostPointer p = ps2HostMouse(m);
    ASSERT_EQ(p.packets.size(), before + 3);
    std::vector<int> dx;
    for (size_t i = before; i < p.packets.size(); i++) dx.push_back(p.packets[i][1]);
    EXPECT_EQ(dx, (std::vector<int>{126, 126, 48}));
    // The first packet leaves at once, between two port ticks, so it reaches
    // the host up to a jiffy late; the paced ones leave from the driver's timer.
    EXPECT_GE(p.packetTimes[before + 1] - p.packetTimes[before], c.interval - 1);
    EXPECT_LE(p.packetTimes[before + 1] - p.packetTimes[before], c.interval);
    EXPECT_EQ(p.packetTimes[before + 2] - p.packetTimes[before + 1], c.interval);
    EXPECT_EQ(p.x, pos.x + 300);
  }
}

TEST_F(HostMouse, NoMovementByteReadsAsASelfTestAnswer) {
  kFile* f = node(3);
  ASSERT_EQ(set(f, PS2EMU_SET_VMODE, pointer(1024, 768)), 0);
  hostMouseUp();
  mouseEvent_t pos{};
  ASSERT_EQ(request(f, PS2EMU_GET_MOUSE_POS, &pos), 0);
  ps2HostMouseWarp(m, pos.x, pos.y);
  size_t before = ps2HostMouse(m).packets.size();
  ASSERT_EQ(set(f, PS2EMU_MOVE_ABS, pointer(pos.x - 86, pos.y + 86)), 0);
  runMs(100);
  ps2HostPointer p = ps2HostMouse(m);
  ASSERT_EQ(p.packets.size(), before + 2);
  for (size_t i = before; i < p.packets.size(); i++)
    for (uint8_t b : p.packets[i]) EXPECT_NE(b, 0xAA);
  EXPECT_EQ(static_cast<int8_t>(p.packets[before][1]), -85);
  EXPECT_EQ(static_cast<int8_t>(p.packets[before][2]), -85);
  EXPECT_EQ(p.x, pos.x - 86);
  EXPECT_EQ(p.y, pos.y + 86);
}

TEST_F(HostMouse, AClickShorterThanAnIntervalIsStillSeen) {
  kFile* f = node(3);
  hostMouseUp();
  ps2HostMouseSetRate(m, 10);  // 100 ms between packets
  runMs(50);
  hostLines();
  ASSERT_EQ(set(f, PS2EMU_MOVE_REL, pointer(0, 0, 0)), 0);  // starts an interval
  ASSERT_EQ(set(f, PS2EMU_MOVE_REL, pointer(0, 0, MOUSE_LEFT)), 0);
  ASSERT_EQ(set(f, PS2EMU_MOVE_REL, pointer(0, 0, 0)), 0);
  runMs(300);
  std::vector<std::string> lines = hostLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" 1 ps2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" 0 ps2"), std::string::npos) << lines[1];
}

// The driver cannot know where the host pointer is; a resynchronisation
// drives it into a corner first and then to the target.
TEST_F(HostMouse, ResyncBringsAStrayHostPointerToTheTarget) {
  kFile* f = node(3);
  ASSERT_EQ(set(f, PS2EMU_SET_VMODE, pointer(1024, 768)), 0);
  hostMouseUp();
  ASSERT_EQ(set(f, PS2EMU_MOVE_ABS, pointer(1000, 50)), 0);
  runMs(200);
  ps2HostMouseWarp(m, 300, 600);  // the host moved its pointer on its own
  ASSERT_EQ(set(f, PS2EMU_RESYNC_MOUSE, uint32_t{0}), 0);
  EXPECT_EQ(set(f, PS2EMU_MOVE_ABS, pointer(5, 5)), -1) << "refused while resynchronising";
  runMs(1000);
  ps2HostPointer p = ps2HostMouse(m);
  EXPECT_EQ(p.x, 1000);
  EXPECT_EQ(p.y, 50);
  mouseEvent_t pos{};
  ASSERT_EQ(request(f, PS2EMU_GET_MOUSE_POS, &pos), 0);
  EXPECT_EQ(pos.x, 1000);
  EXPECT_EQ(pos.y, 50);
}

TEST_F(HostMouse, WrapModeEchoesUntilLeft) {
  hostMouseUp();
  ps2HostMouseCommand(m, {0xEE});
  runMs(50);
  size_t seen = ps2HostMouseWire(m).size();
  ps2HostMouseCommand(m, {0x12}, 0);  // no acknowledge: the byte itself comes back
  ps2HostMouseCommand(m, {0xEC});
  runMs(300);
  EXPECT_EQ(bytesOf(ps2HostMouseWire(m), seen), (bytes_t{0x12, 0xFA}));
}

using LocalMouse = Ps2Test;

TEST_F(LocalMouse, IsSetUpAtStartAsAWheelMouse) {
  EXPECT_EQ(bytesOf(ps2LocalMouseWire(m)),
            (bytes_t{0xFF, 0xF3, 0xC8, 0xF3, 0x64, 0xF3, 0x50, 0xF2, 0xE8, 0x03, 0xE6, 0xF3, 0x28, 0xF4}));
  ps2LocalMouseState s = ps2LocalMouse(m);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.identity, 3);
  EXPECT_EQ(s.rate, 40);
  ps2Status_t st{};
  ASSERT_EQ(request(node(1), PS2EMU_GET_STATUS, &st), 0);
  EXPECT_TRUE(st.flags & PS2_STATUS_LOCAL_MOUSE_OK);
}

TEST_F(LocalMouse, PacketsReachTheReaderAndTheHost) {
  kFile* f = node(1, O_RDWR | O_NONBLOCK);
  hostMouseUp(3);
  ps2HostPointer start = ps2HostMouse(m);
  ASSERT_EQ(ps2LocalMouseMove(m, 10, 4, MOUSE_RIGHT, 1), 0);
  ASSERT_EQ(ps2LocalMouseMove(m, -3, 0, 0, 0), 0);
  runMs(100);
  mouseEvent_t got{};
  uint8_t small[15];
  EXPECT_EQ(read(f, small, sizeof small), -EINVAL);
  ASSERT_EQ(read(f, &got, sizeof got), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got.x, 7);
  EXPECT_EQ(got.y, -4) << "the record counts y upward";
  EXPECT_EQ(got.wheel, 1);
  EXPECT_EQ(got.buttons, 0);
  EXPECT_EQ(got.buttonsSeen, MOUSE_RIGHT);
  EXPECT_EQ(read(f, &got, sizeof got), -EAGAIN);
  ps2HostPointer p = ps2HostMouse(m);
  EXPECT_EQ(p.x, start.x + 7);
  EXPECT_EQ(p.y, start.y + 4);
}

TEST_F(LocalMouse, AReplugGetsItSetUpAgain) {
  ps2PlugLocalMouse(m, false);
  runMs(100);
  ps2PlugLocalMouse(m, true);
  runMs(100);
  ps2Status_t st{};
  kFile* f = node(1);
  ASSERT_EQ(request(f, PS2EMU_GET_STATUS, &st), 0);
  EXPECT_FALSE(st.flags & PS2_STATUS_LOCAL_MOUSE_OK) << "waiting 250 ms before the set-up";
  runMs(400);
  ASSERT_EQ(request(f, PS2EMU_GET_STATUS, &st), 0);
  EXPECT_TRUE(st.flags & PS2_STATUS_LOCAL_MOUSE_OK);
  EXPECT_TRUE(ps2LocalMouse(m).enabled);
  EXPECT_EQ(ps2LocalMouse(m).identity, 3);
}

}  // namespace

}  // namespace mouse_test
