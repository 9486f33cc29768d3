// The register window through the programs' accessor: FIFO order, ring
// wraparound, overflow, the acknowledge rules, the command mailbox and the
// tile-data window, against the FPGA model as producer.
#include <set>
#include "fpga_fixture.h"

namespace {
struct RegwinTest : FpgaTest {
  fpgaConfig config() override {
    fpgaConfig c;
    c.mode = "1600x1200@60";  // 7500 tiles: two full frames overflow the ring
    return c;
  }
};

uint32_t status() { return regRead32(VEXA_VIDEO0 + VIDEO_STATUS); }

TEST_F(RegwinTest, TilesComeOutInRasterOrderAcrossRingWraparound) {
  ASSERT_EQ(fpgaSetMode(m, "1024x768@60"), 0);
  ksvcAdvanceJiffies(HZ / 2);
  settle();
  // Four full frames of 3072 push the ring's indexes well past its size.
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    uint32_t colour = 0x010101u * static_cast<uint32_t>(round * 40 + 20);
    fpgaHostFillRect(m, 0, 0, 1024, 768, colour);
    frames(1);
    auto tiles = drain();
    ASSERT_EQ(tiles.size(), 3072u);
    for (size_t i = 0; i < tiles.size(); i++) {
      ASSERT_EQ(tileRow(tiles[i].descriptor), i / 64);
      ASSERT_EQ(tileCol(tiles[i].descriptor), i % 64);
      ASSERT_EQ(tiles[i].descriptor & 0xFFFF, rgb565(colour));
    }
  }
  EXPECT_GT(regwin_detail::shm->head.load(), REGWIN_RING_SLOTS);
}

TEST_F(RegwinTest, FullRingDefersTilesWithoutLosingAChange) {
  settle();
  // Frame 1 fills 7500 of 8192 slots; frame 2's 7500 changes mostly do not fit.
  fpgaHostFillRect(m, 0, 0, 1600, 1200, 0x808080);
  frames(1);
  fpgaHostFillRect(m, 0, 0, 1600, 1200, 0x00FF00);
  frames(1);
  EXPECT_TRUE(status() & VST_OVERFLOW);
  EXPECT_GT(fpgaGetCounters(m).tilesDeferred, 0u);
  regWrite32(VEXA_VIDEO0 + VIDEO_STATUS, VCMD_CLEAR);
  EXPECT_FALSE(status() & VST_OVERFLOW) << "clearing is seen at once";

  // Drain as the capture would, letting frames pass: every tile ends green.
  std::map<uint32_t, uint32_t> last;
  for (int i = 0; i < 6; i++) {
    for (auto& t : drain()) last[t.descriptor >> 16 & 0x3FFF] = t.descriptor & 0xFFFF;
    frames(1);
  }
  for (auto& t : drain()) last[t.descriptor >> 16 & 0x3FFF] = t.descriptor & 0xFFFF;
  ASSERT_EQ(last.size(), 7500u);
  for (auto& [pos, colour] : last) ASSERT_EQ(colour, rgb565(0x00FF00)) << "tile " << pos;
}

TEST_F(RegwinTest, AcknowledgeReleasesTheCurrentTileOrDropsTheHead) {
  settle();
  fpgaHostFillRect(m, 0, 0, 48, 16, 0xFFFFFF);  // tiles (0,0) (0,1) (0,2)
  frames(1);
  ASSERT_TRUE(status() & VST_FIFO_NOT_EMPTY);
  // Acknowledge without a read drops the head.
  regWrite32(VEXA_VIDEO0 + VIDEO_STATUS, VCMD_ACK);
  uint32_t d = regRead32(VEXA_VIDEO0 + VIDEO_FIFO);
  EXPECT_EQ(tileCol(d), 1u);
  EXPECT_TRUE(status() & VST_FIFO_NOT_EMPTY) << "tile (0,2) waits behind the current one";
  // A second read releases the current tile and pops the next.
  d = regRead32(VEXA_VIDEO0 + VIDEO_FIFO);
  EXPECT_EQ(tileCol(d), 2u);
  EXPECT_FALSE(status() & VST_FIFO_NOT_EMPTY) << "only the current tile is left";
  regWrite32(VEXA_VIDEO0 + VIDEO_STATUS, VCMD_ACK);
  EXPECT_EQ(regRead32(VEXA_VIDEO0 + VIDEO_FIFO), 0u) << "an empty FIFO reads 0";
  EXPECT_EQ(regwinQueued(*regwin_detail::shm), 0u);
}

TEST_F(RegwinTest, TileDataWindowShowsTheCurrentTilesPixels) {
  settle();
  fpgaHostFillRect(m, 16, 0, 16, 16, 0x000000);
  fpgaHostFillRect(m, 16 + 3, 5, 1, 1, 0xFFFFFF);
  frames(1);
  uint32_t d = regRead32(VEXA_VIDEO0 + VIDEO_FIFO);
  ASSERT_EQ(tileCol(d), 1u);
  EXPECT_FALSE(d & TILE_SOLID);
  uint32_t off = 2 * (5 * 16 + 3);
  EXPECT_EQ(regRead16(VEXA_TILE_DATA0 + off), 0xFFFF);
  EXPECT_EQ(regRead8(VEXA_TILE_DATA0 + off + 2), 0);
  regWrite32(VEXA_TILE_DATA0 + off, 0x1234);  // read-only
  EXPECT_EQ(regRead16(VEXA_TILE_DATA0 + off), 0xFFFF);
  // A block copy of the tile shows the same pixels as word reads.
  uint8_t block[VEXA_TILE_BYTES];
  regReadBlock(VEXA_TILE_DATA0, block, sizeof block);
  for (uint32_t i = 0; i < VEXA_TILE_BYTES; i++)
    ASSERT_EQ(block[i], regRead8(VEXA_TILE_DATA0 + i)) << "byte " << i;
  EXPECT_EQ(block[off], 0xFF);
  regWrite32(VEXA_VIDEO0 + VIDEO_STATUS, VCMD_ACK);
}

TEST_F(RegwinTest, CommandsReachTheModelThroughTheMailbox) {
  settle();
  uint32_t posts = regwin_detail::shm->posts.load();
  // Flush drops everything queued at once.
  regWrite32(VEXA_VIDEO0 + VIDEO_STATUS, VCMD_RESTART);
  EXPECT_FALSE(status() & VST_FRESH_DONE);
  frames(1);
  EXPECT_TRUE(status() & VST_FIFO_NOT_EMPTY);
  regWrite32(VEXA_VIDEO0 + VIDEO_STATUS, VCMD_FLUSH);
  EXPECT_FALSE(status() & VST_FIFO_NOT_EMPTY);
  EXPECT_EQ(regwin_detail::shm->posts.load(), posts + 2);
  // Acknowledges never go to the mailbox: no work for the model per tile.
  fpgaHostFillRect(m, 0, 0, 64, 16, 0x123456);
  frames(1);
  EXPECT_EQ(drain().size(), 4u);
  EXPECT_EQ(regwin_detail::shm->posts.load(), posts + 2);
  // Plain registers are plain memory shared with the model.
  regWrite32(VEXA_VIDEO0 + VIDEO_CONTROL, 0x80000000u | VCTL_QUIET | 3);
  EXPECT_EQ(regRead32(VEXA_VIDEO0 + VIDEO_CONTROL), 0x80000000u | VCTL_QUIET | 3);
}

TEST_F(RegwinTest, OpenFailsCleanlyWithoutASimulator) {
  regwinClose();
  unitRootSet(root + "/nowhere");
  errno = 0;
  EXPECT_EQ(regwinOpen(0), nullptr);
  EXPECT_EQ(errno, ENOENT);
  unitRootSet(root);
  EXPECT_NE(regwinOpen(1), nullptr) << "both nodes map the same FPGA";
}
}  // namespace
