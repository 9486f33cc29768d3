// The i2c-dev nodes: slave selection, combined transfers whose records and
// buffers are in the caller's memory, the errors a program sees, and the chip
// interface later chips plug into.
#include "i2c_fixture.h"

namespace {
// Drives the bus from both ends: through open nodes, where requests pass the ioctl, read and write
// handlers, and through i2cAttach and i2cTransfer with a chip made for the test. The EEPROM on bus
// 0 is the peer that answers, so an expected -EFAULT or -EINVAL is not masked by a missing
// acknowledge. The last test attaches a chip of its own and detaches it before that chip's storage
// goes out of scope.
void* const BAD = reinterpret_cast<void*>(0x10);  // never mapped

struct busTest : i2cFixture {
  void SetUp() override {
    i2cFixture::SetUp();
    load();
  }
};

TEST_F(busTest, CombinedTransferReadsAtASubAddress) {
  kFile* bus = openBus();
  ASSERT_EQ(ioctl(bus, I2C_SLAVE, EEPROM_ADDRESS), 0);
  ASSERT_EQ(write(bus, {0x01, 0x00, 'a', 'b', 'c', 'd'}), 6);
  // The write above started a 5 ms cycle in which the EEPROM refuses its address. One jiffy covers
  // it while HZ is at most 200: (5 * 200 + 999) / 1000 = 1.
  ksvcAdvanceJiffies(1);
  // The message array and both buffers live in our memory, reached as a caller's.
  std::vector<uint8_t> out(4);
  // The 2 counts messages, the address write and the read, not bytes.
  EXPECT_EQ(readSub2(bus, EEPROM_ADDRESS, 0x0100, out), 2);
  EXPECT_EQ(out, (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
}

TEST_F(busTest, BadUserAddressesGiveEfault) {
  kFile* bus = openBus();
  ASSERT_EQ(ioctl(bus, I2C_SLAVE, EEPROM_ADDRESS), 0);
  uint8_t sub[2] = {0, 0};
  uint8_t data[4];
  struct faultCase {
    const char* what;
    i2c_msg msgs[2];
    bool badRecord;
    bool badArray;
  };
  // The cases fail at successive copies in i2cRdwr. Read buffers are copied in too, so even the
  // last case stops before the transfer starts.
  const faultCase cases[] = {
      {"bad record", {}, true, false},
      {"bad message array", {}, false, true},
      {"bad write buffer", {{EEPROM_ADDRESS, 0, 2, static_cast<uint8_t*>(BAD)}, {EEPROM_ADDRESS, I2C_M_RD, 4, data}}, false, false},
      {"bad read buffer", {{EEPROM_ADDRESS, 0, 2, sub}, {EEPROM_ADDRESS, I2C_M_RD, 4, static_cast<uint8_t*>(BAD)}}, false, false},
  };
  for (const faultCase& c : cases) {
    SCOPED_TRACE(c.what);
    i2c_rdwr_ioctl_data req{const_cast<i2c_msg*>(c.badArray ? static_cast<i2c_msg*>(BAD) : c.msgs), 2};
    EXPECT_EQ(ioctl(bus, I2C_RDWR, c.badRecord ? reinterpret_cast<unsigned long>(BAD) : reinterpret_cast<unsigned long>(&req)),
              -EFAULT);
  }
  loff_t pos = 0;
  // A plain read runs its transfer before copying out, so this needs the slave selected above;
  // otherwise the result would be -EREMOTEIO.
  EXPECT_EQ(bus->f_op->read(bus, static_cast<char*>(BAD), 4, &pos), -EFAULT);
  EXPECT_EQ(bus->f_op->write(bus, static_cast<const char*>(BAD), 4, &pos), -EFAULT);
  EXPECT_EQ(ioctl(bus, I2C_FUNCS, reinterpret_cast<unsigned long>(BAD)), -EFAULT);
}

TEST_F(busTest, RejectsMalformedRequests) {
  kFile* bus = openBus();
  std::vector<uint8_t> big(8193);
  // One more than the limit of 42, each message valid by itself, so only the count can cause the
  // refusal.
  i2c_msg msgs[43] = {};
  for (i2c_msg& m : msgs) m = {EEPROM_ADDRESS, I2C_M_RD, 1, big.data()};
  i2c_msg tooLong{EEPROM_ADDRESS, I2C_M_RD, 8193, big.data()};
  i2c_msg tenBit{0x150, I2C_M_TEN, 1, big.data()};
  struct badCase {
    const char* what;
    i2c_rdwr_ioctl_data req;
    int error;
  };
  const badCase cases[] = {
      {"no messages", {msgs, 0}, -EINVAL},
      {"more than 42 messages", {msgs, 43}, -EINVAL},
      {"message over 8192 bytes", {&tooLong, 1}, -EINVAL},
      {"10-bit address", {&tenBit, 1}, -EOPNOTSUPP},
  };
  for (const badCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ioctl(bus, I2C_RDWR, reinterpret_cast<unsigned long>(&c.req)), c.error);
  }
  EXPECT_EQ(ioctl(bus, I2C_SLAVE, 0x80), -EINVAL);
  EXPECT_EQ(ioctl(bus, 0x0720 /* I2C_SMBUS */, 0), -ENOTTY);
  unsigned long funcs = 0;
  EXPECT_EQ(ioctl(bus, I2C_FUNCS, reinterpret_cast<unsigned long>(&funcs)), 0);
  EXPECT_TRUE(funcs & I2C_FUNC_I2C);
}

TEST_F(busTest, AbsentChipsAndTheEmptyBusDoNotAcknowledge) {
  kFile* bus0 = openBus(0);
  kFile* bus1 = openBus(1);
  std::vector<uint8_t> one(1);
  EXPECT_EQ(write(bus0, {0, 0}), -EREMOTEIO) << "no slave selected yet";
  ASSERT_EQ(ioctl(bus0, I2C_SLAVE, 0x3d), 0);
  EXPECT_EQ(read(bus0, one), -EREMOTEIO);
  // The EEPROM is attached to bus 0 only, so its address goes unanswered here.
  ASSERT_EQ(ioctl(bus1, I2C_SLAVE, EEPROM_ADDRESS), 0);
  EXPECT_EQ(write(bus1, {0, 0}), -EREMOTEIO);
  // Each open file keeps its own slave: bus0's choice did not move this one.
  kFile* other = openBus(0);
  ASSERT_EQ(ioctl(other, I2C_SLAVE, EEPROM_ADDRESS), 0);
  // Two bytes only load the address pointer; no page is committed and no write cycle begins.
  EXPECT_EQ(write(other, {0, 0}), 2);
  EXPECT_EQ(read(bus0, one), -EREMOTEIO);
}

// A chip that records what the bus hands it, as a later chip model would see it.
struct recordingChip {
  std::vector<std::string> log;
  // A negative value makes i2cTransfer give up at this group; the call is logged all the same.
  int answer = 0;
  static int transfer(void* ctx, std::span<const i2cSegment> segments, bool stop) {
    auto* self = static_cast<recordingChip*>(ctx);
    std::string line;
    for (const i2cSegment& s : segments) {
      line += (s.read ? "R" : "W") + std::to_string(s.data.size()) + " ";
      if (s.read)
        for (uint8_t& b : s.data) b = 0x5a;
    }
    self->log.push_back(line + (stop ? "stop" : "restart"));
    return self->answer;
  }
};

TEST_F(busTest, ChipsSeeTheirMessagesGroupedUpToTheStop) {
  recordingChip rec;
  i2cChip chip{"probe", 0x3d, &rec, recordingChip::transfer};
  ASSERT_EQ(i2cAttach(0, &chip), 0);
  EXPECT_EQ(i2cAttach(0, &chip), -EBUSY);

  uint8_t w[3] = {1, 2, 3}, r[2] = {}, e[2] = {0, 0};
  // Splits into three groups: W3 R2 for the probe, the EEPROM's pointer load, then R2 for the
  // probe. Only the last group gets the stop.
  i2cMessage mixed[] = {{0x3d, false, w}, {0x3d, true, r}, {EEPROM_ADDRESS, false, e}, {0x3d, true, r}};
  EXPECT_EQ(i2cTransfer(0, mixed), 4);
  EXPECT_EQ(rec.log, (std::vector<std::string>{"W3 R2 restart", "R2 stop"}));
  EXPECT_EQ(r[0], 0x5a);

  rec.answer = -EREMOTEIO;
  kFile* bus = openBus();
  ASSERT_EQ(ioctl(bus, I2C_SLAVE, 0x3d), 0);
  EXPECT_EQ(write(bus, {0xb0, 'D'}), -EREMOTEIO);
  i2cDetach(0, 0x3d);
  EXPECT_EQ(rec.log.size(), 3u);
  EXPECT_EQ(write(bus, {0xb0, 'D'}), -EREMOTEIO);
  // Both writes return -EREMOTEIO, so only the unchanged log length tells a detached chip from a
  // refusing one.
  EXPECT_EQ(rec.log.size(), 3u) << "a detached chip is not called";
}
}  // namespace
