// Grey coverage to colour ramps: hand-computed ramps, the end colours, and the
// cache of 16 ramps (reused for a known pair, the last one rebuilt when full).
#include <gtest/gtest.h>

#include <vector>

#include "gfx_testutil.h"

namespace {

// Coverage 16 i + 8 falls in step i of the ramp.
std::vector<uint8_t> rampThrough(uint8_t back, uint8_t fore) {
  std::vector<uint8_t> px(16);
  for (int i = 0; i < 16; ++i) px[i] = static_cast<uint8_t>(16 * i + 8);
  greyToBGR(px.data(), px.size(), back, fore);
  return px;
}

int rampsHolding(uint8_t back, uint8_t fore) {
  int n = 0;
  for (int i = 0; i < 16; ++i) n += greyRampAt(i)[0] == back && greyRampAt(i)[15] == fore;
  return n;
}

// Worked by hand: 3-bit red and green, blue doubled to 3 bits, steps of
// (to - from) * 1024 / 14 rounded at each of the 14 inner steps.
const std::vector<uint8_t> BLACK_TO_WHITE = {0x00, 0x09, 0x09, 0x12, 0x52, 0x5B, 0x5B, 0x64,
                                             0x64, 0xAD, 0xAD, 0xB6, 0xB6, 0xFF, 0xFF, 0xFF};
const std::vector<uint8_t> WHITE_TO_BLACK = {0xFF, 0xFF, 0xB6, 0xB6, 0xAD, 0xAD, 0x64, 0x64,
                                             0x5B, 0x5B, 0x52, 0x12, 0x09, 0x09, 0x00, 0x00};

TEST(GreyToBGR, RampsMatchTheHandComputedOnes) {
  EXPECT_EQ(rampThrough(0x00, 0xFF), BLACK_TO_WHITE);
  std::vector<uint8_t> edges = {0, 15, 255, 240};
  greyToBGR(edges.data(), edges.size(), 0x00, 0xFF);
  EXPECT_EQ(edges, (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0xFF}));
}

TEST(GreyToBGR, EndsAreBackAndForeAndThePairIsCachedOnce) {
  std::vector<uint8_t> ramp = rampThrough(0x40, 0x3F);
  EXPECT_EQ(ramp[0], 0x40);
  EXPECT_EQ(ramp[15], 0x3F);
  EXPECT_EQ(rampThrough(0x40, 0x3F), ramp);
  EXPECT_EQ(rampsHolding(0x40, 0x3F), 1);
}

// Runs last in this file: it fills the cache with pairs nothing else uses.
TEST(GreyToBGR, WhenAllRampsAreTakenTheLastIsRebuiltForEachNewPair) {
  for (int i = 0; i < 20; ++i) rampThrough(0x01, static_cast<uint8_t>(0x80 + i));
  for (int i = 0; i < 15; ++i) EXPECT_FALSE(greyRampAt(i)[0] == 0 && greyRampAt(i)[15] == 0) << i;

  // Two new pairs taking turns: each use rebuilds ramp 15 and still gives the right colours.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(rampThrough(0xFF, 0x00), WHITE_TO_BLACK);
    EXPECT_EQ(greyRampAt(15)[0], 0xFF);
    EXPECT_EQ(greyRampAt(15)[15], 0x00);
    std::vector<uint8_t> other = rampThrough(0x01, 0xC0);
    EXPECT_EQ(other[0], 0x01);
    EXPECT_EQ(other[15], 0xC0);
    EXPECT_EQ(greyRampAt(15)[0], 0x01);
    EXPECT_EQ(greyRampAt(15)[15], 0xC0);
  }
  EXPECT_EQ(rampsHolding(0xFF, 0x00), 0);  // replaced by the last pair used
  EXPECT_EQ(rampThrough(0x00, 0xFF), BLACK_TO_WHITE);
}

}  // namespace
