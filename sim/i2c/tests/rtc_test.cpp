// The real-time clock as the programs use it: the lost-time bit, the
// write-enable sequence, the BCD clock block and the control register's
// write cycle, through the same transfers the clock library makes.
#include <fstream>

#include "i2c_fixture.h"

namespace {
struct rtcTest : i2cFixture {
  kFile* bus = nullptr;
  void SetUp() override {
    i2cFixture::SetUp();
    load();
    bus = openBus();
    ASSERT_EQ(ioctl(bus, I2C_SLAVE, RTC_ADDRESS), 0);
  }
  int status() {
    std::vector<uint8_t> sr(1);
    int rc = readSub2(bus, RTC_ADDRESS, 0x3f, sr);
    return rc < 0 ? rc : sr[0];
  }
  std::vector<uint8_t> clock() {
    std::vector<uint8_t> block(8);
    EXPECT_EQ(write(bus, {0x00, 0x30}), 2);
    EXPECT_EQ(read(bus, block), 8);
    return block;
  }
  void statusWrite(uint8_t v) { ASSERT_EQ(write(bus, {0x00, 0x3f, v}), 3); }
  void clockWrite(const std::vector<uint8_t>& block) {
    std::vector<uint8_t> t{0x00, 0x30};
    t.insert(t.end(), block.begin(), block.end());
    ASSERT_EQ(write(bus, t), 10);
  }
};

// 2031-12-31 23:59:58, a Wednesday, in 24-hour mode, as the clock library encodes it.
const std::vector<uint8_t> NEW_YEARS_EVE = {0x58, 0x59, 0x80 | 0x23, 0x31, 0x12, 0x31, 3, 0x20};

TEST_F(rtcTest, FreshRootReportsLostTime) {
  EXPECT_EQ(status(), 0x01);
  std::string text;
  ASSERT_TRUE(rtcCommand({"status"}, text));
  EXPECT_NE(text.find("lost yes"), std::string::npos) << text;
}

TEST_F(rtcTest, ClockWritesNeedTheUnlockSequence) {
  struct unlockCase {
    std::vector<uint8_t> sequence;
    bool accepted;
  };
  const unlockCase cases[] = {
      {{}, false}, {{0x02}, false}, {{0x06}, false}, {{0x06, 0x02}, false},
      {{0x02, 0x06, 0x00}, false}, {{0x02, 0x06}, true},
  };
  for (const unlockCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sequence));
    std::string text;
    ASSERT_TRUE(rtcCommand({"lost"}, text));
    for (uint8_t v : c.sequence) statusWrite(v);
    clockWrite(NEW_YEARS_EVE);
    EXPECT_EQ(clock() == NEW_YEARS_EVE, c.accepted);
    EXPECT_EQ(status() & 0x01, c.accepted ? 0 : 1);
  }
}

TEST_F(rtcTest, LatchesReadBackAndAClockWriteUsesTheUnlockUp) {
  statusWrite(0x02);
  EXPECT_EQ(status(), 0x03);
  statusWrite(0x06);
  EXPECT_EQ(status(), 0x07);
  clockWrite(NEW_YEARS_EVE);
  EXPECT_EQ(status(), 0x02);  // time valid; the register latch must be set again
  clockWrite({0x00, 0x00, 0x80, 0x01, 0x01, 0x00, 6, 0x20});
  EXPECT_EQ(clock(), NEW_YEARS_EVE);
}

TEST_F(rtcTest, BcdTimeRoundTripsAndKeepsRunning) {
  statusWrite(0x02);
  statusWrite(0x06);
  clockWrite(NEW_YEARS_EVE);
  EXPECT_EQ(clock(), NEW_YEARS_EVE);
  ksvcAdvanceJiffies(2 * HZ);
  // Two seconds later it is a Thursday in the next year.
  EXPECT_EQ(clock(), (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x01, 0x01, 0x32, 4, 0x20}));
}

TEST_F(rtcTest, SetTimeSurvivesARestart) {
  statusWrite(0x02);
  statusWrite(0x06);
  clockWrite({0x00, 0x00, 0x80 | 0x12, 0x15, 0x06, 0x31, 0, 0x20});  // 2031-06-15 12:00:00, a Sunday
  // The offset to the machine's clock is kept under the root: a restarted
  // simulator shows the same time, give or take the seconds this test ran.
  reload();
  bus = openBus();
  ASSERT_EQ(ioctl(bus, I2C_SLAVE, RTC_ADDRESS), 0);
  EXPECT_EQ(status(), 0x00);
  std::vector<uint8_t> after = clock();
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 2, after.end()),
            (std::vector<uint8_t>{0x80 | 0x12, 0x15, 0x06, 0x31, 0, 0x20}));
}

TEST_F(rtcTest, TwelveHourModeEncodesAfternoon) {
  statusWrite(0x02);
  statusWrite(0x06);
  // 12:30:00 PM in 12-hour mode (bit 5 = PM), then an hour later it reads 01 PM.
  clockWrite({0x00, 0x30, 0x20 | 0x12, 0x15, 0x06, 0x24, 6, 0x20});
  ksvcAdvanceJiffies(3600 * HZ);
  std::vector<uint8_t> block = clock();
  EXPECT_EQ(block[2], 0x20 | 0x01);
  EXPECT_EQ(block[1], 0x30);
}

TEST_F(rtcTest, ControlRegisterWriteStartsAWriteCycle) {
  statusWrite(0x02);
  statusWrite(0x06);
  ASSERT_EQ(write(bus, {0x00, 0x14, 0x40}), 3);
  EXPECT_EQ(status(), -EREMOTEIO);  // non-volatile write in progress
  ksvcAdvanceJiffies(3);            // the 30 ms the clock library waits
  std::vector<uint8_t> reg(1);
  ASSERT_EQ(readSub2(bus, RTC_ADDRESS, 0x14, reg), 2);
  EXPECT_EQ(reg[0], 0x40);
  // Locked again: the write is acknowledged and ignored.
  ASSERT_EQ(write(bus, {0x00, 0x14, 0x00}), 3);
  ASSERT_EQ(readSub2(bus, RTC_ADDRESS, 0x14, reg), 2);
  EXPECT_EQ(reg[0], 0x40);
}

TEST_F(rtcTest, LostCommandBehavesLikeAPowerLoss) {
  statusWrite(0x02);
  statusWrite(0x06);
  clockWrite(NEW_YEARS_EVE);
  ASSERT_EQ(status(), 0x02);
  std::string text;
  ASSERT_TRUE(rtcCommand({"lost"}, text));
  EXPECT_EQ(status(), 0x01);
  EXPECT_EQ(clock(), (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x01, 0x01, 0x00, 6, 0x20}));  // 2000-01-01, a Saturday
  reload();
  bus = openBus();
  EXPECT_EQ(status(), 0x01) << "the loss is kept under the root";
  EXPECT_FALSE(rtcCommand({"sunrise"}, text));
}
}  // namespace
