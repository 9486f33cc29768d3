// IPv4 text to number and back, including the texts that must be refused.
#include "common/util.h"

#include <gtest/gtest.h>

TEST(UtilIp, StrToIPDefault) {
  constexpr uint32_t kDefault = 0xDEADBEEF;
  struct Case {
    const char* text;
    bool good;
    uint32_t address;
  };
  const Case cases[] = {
      {"10.0.0.1", true, 0x0A000001},
      {"   10.0.0.1", true, 0x0A000001},
      {"10.0.0.1 and more words", true, 0x0A000001},
      {"10.0.0.", true, 0x0A000000},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"192.168.1.254\n", true, 0xC0A801FE},
      {"10.0.0.0 5", true, 0x0A000000},  // a blank after digits ends the text
      {"0", true, 0},
      {"", true, 0},
      {"host.example", true, 0},  // no digits at all: 0, as the empty text
      {"10.0.0", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1.2.3.4.", false, 0},
      {"256.0.0.1", false, 0},
      {"1.2.3.256", false, 0},
      {"7", false, 0},
      // Digit runs that would wrap a 32-bit accumulator to a small value.
      {"4294967306.0.0.1", false, 0},
      {"1.2.3.4294967297", false, 0},
      {"99999999999999999999999.0.0.1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    uint8_t error = 42;
    uint32_t got = strToIPDefault(c.text, kDefault, &error);
    EXPECT_EQ(error, c.good ? 0 : 255);
    EXPECT_EQ(got, c.good ? c.address : kDefault);
    EXPECT_EQ(strToIPDefault(c.text, kDefault, nullptr), got);
  }
}

TEST(UtilIp, StrToIPLeavesAddressAloneOnBadText) {
  uint32_t address = 0x01020304;
  EXPECT_EQ(strToIP("300.1.1.1", &address), -1);
  EXPECT_EQ(address, 0x01020304u);
  EXPECT_EQ(strToIP("172.16.0.9", &address), 0);
  EXPECT_EQ(address, 0xAC100009u);
}

TEST(UtilIp, IpToStrRoundTrips) {
  EXPECT_STREQ(ipToStr(0), "0.0.0.0");
  EXPECT_STREQ(ipToStr(0xFFFFFFFF), "255.255.255.255");
  for (uint32_t a : {0x0A000001u, 0xC0A80101u, 0x7F000001u, 0x01FF80FEu}) {
    uint32_t back = 0;
    ASSERT_EQ(strToIP(ipToStr(a), &back), 0);
    EXPECT_EQ(back, a);
  }
}
