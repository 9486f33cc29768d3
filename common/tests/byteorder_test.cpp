// Fixed-order loads and stores against byte sequences written out by hand.
#include "common/byteorder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {
// Checks the big- and little-endian helpers by comparing one table of raw bytes with the numbers
// those bytes must mean. The same rows drive both directions: loads read a row's bytes, and stores
// must reproduce them. Each number covers just the leading bytes its width needs, so be16 is the
// first two of the eight.
struct orderCase {
  const char* name;
  std::array<uint8_t, 8> bytes;
  uint16_t be16, le16;
  uint32_t be32, le32;
  uint64_t be64;
};

// The high-bit row would expose sign extension: 0xFF widened as a signed byte would turn le16 from
// 0x80FF into 0xFFFF.
constexpr orderCase CASES[] = {
    {"ascending", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 0x0102, 0x0201, 0x01020304, 0x04030201,
     0x0102030405060708},
    {"high bits set", {0xFF, 0x80, 0x7F, 0x00, 0xFE, 0xDC, 0xBA, 0x98}, 0xFF80, 0x80FF, 0xFF807F00, 0x007F80FF,
     0xFF807F00FEDCBA98},
    {"zero", {}, 0, 0, 0, 0, 0},
};

TEST(ByteOrder, LoadsReadTheBytesInTheirOrder) {
  for (const orderCase& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loadBe16(c.bytes.data()), c.be16);
    EXPECT_EQ(loadLe16(c.bytes.data()), c.le16);
    EXPECT_EQ(loadBe32(c.bytes.data()), c.be32);
    EXPECT_EQ(loadLe32(c.bytes.data()), c.le32);
    EXPECT_EQ(loadBe64(c.bytes.data()), c.be64);
  }
}

TEST(ByteOrder, StoresWriteExactlyTheirBytes) {
  for (const orderCase& c : CASES) {
    SCOPED_TRACE(c.name);
    // Guard bytes after the field must stay as they were.
    std::array<uint8_t, 6> out;
    out.fill(0xA5);
    storeBe16(out.data(), c.be16);
    EXPECT_EQ(std::memcmp(out.data(), c.bytes.data(), 2), 0);
    EXPECT_EQ(out[2], 0xA5);
    // Refilling wipes the previous store's result, so a store that writes nothing cannot pass on
    // leftover bytes.
    out.fill(0xA5);
    storeLe16(out.data(), c.le16);
    EXPECT_EQ(std::memcmp(out.data(), c.bytes.data(), 2), 0);
    EXPECT_EQ(out[2], 0xA5);
    out.fill(0xA5);
    storeBe32(out.data(), c.be32);
    EXPECT_EQ(std::memcmp(out.data(), c.bytes.data(), 4), 0);
    EXPECT_EQ(out[4], 0xA5);
    out.fill(0xA5);
    storeLe32(out.data(), c.le32);
    EXPECT_EQ(std::memcmp(out.data(), c.bytes.data(), 4), 0);
    EXPECT_EQ(out[4], 0xA5);
  }
}

TEST(ByteOrder, UnalignedFieldsInsideARecord) {
  // Fields of wire records sit at odd offsets.
  const uint8_t record[] = {0xAA, 0x12, 0x34, 0x56, 0x78, 0xBB};
  EXPECT_EQ(loadBe32(record + 1), 0x12345678u);
  // Starts at the third payload byte: 0x56 is the low half and 0x78 the high half.
  EXPECT_EQ(loadLe16(record + 3), 0x7856u);
}
}  // namespace
