// The video block as the capture engine sees it: fresh frames, changed tiles,
// frame marks, the pixel format, window start and the sampling input.
#include <set>
#include "fpga_fixture.h"

namespace {
using CaptureTest = FpgaTest;

// The default 1024x768 screen divides into 64 by 48 tiles of 16x16 pixels, hence 3072. The status
// bit is read before and after the frame to show that the frame itself sets it.
TEST_F(CaptureTest, RestartQueuesEveryTileOnceAndReportsTheFreshFrame) {
  startCapture();
  EXPECT_FALSE(regRead32(VEXA_VIDEO0 + VIDEO_STATUS) & VST_FRESH_DONE);
  frames(1);
  auto tiles = drain();
  ASSERT_EQ(tiles.size(), 3072u);
  EXPECT_TRUE(tiles[0].descriptor & TILE_FIRST);
  // With every row and column in range, 3072 distinct positions can only mean that each tile came
  // exactly once.
  std::set<std::pair<uint32_t, uint32_t>> seen;
  for (size_t i = 0; i < tiles.size(); i++) {
    uint32_t d = tiles[i].descriptor;
    EXPECT_EQ(i == 0, (d & TILE_FIRST) != 0) << "only the first tile of the frame is marked";
    EXPECT_LT(tileRow(d), 48u);
    EXPECT_LT(tileCol(d), 64u);
    seen.insert({tileRow(d), tileCol(d)});
  }
  EXPECT_EQ(seen.size(), 3072u);
  EXPECT_TRUE(regRead32(VEXA_VIDEO0 + VIDEO_STATUS) & VST_FRESH_DONE);
}

// Pixel (517, 300) lies in column 32, row 18, at offset (5, 12) inside the tile. A single odd
// pixel leaves two colours there, so the tile must carry pixel data instead of the solid mark.
TEST_F(CaptureTest, OnePixelChangeQueuesExactlyThatTile) {
  settle();
  fpgaHostFillRect(m, 517, 300, 1, 1, 0xFF00FF);
  frames(1);
  auto tiles = drain();
  ASSERT_EQ(tiles.size(), 1u);
  const tile_t& t = tiles[0];
  EXPECT_TRUE(t.descriptor & TILE_FIRST);
  EXPECT_FALSE(t.descriptor & TILE_SOLID);
  EXPECT_EQ(tileRow(t.descriptor), 300u / 16);
  EXPECT_EQ(tileCol(t.descriptor), 517u / 16);
  EXPECT_EQ(pixel565(t, 517 % 16, 300 % 16), rgb565(0xFF00FF));
  frames(3);
  EXPECT_TRUE(drain().empty()) << "a still picture in quiet mode queues nothing";
}

// A solid tile holds its colour in the low 16 bits of the descriptor. Here 0x102030 reduces to r
// 2, g 8, b 6, which rgb565 packs as 0x0231.
TEST_F(CaptureTest, FullChangeQueuesEveryTileAsSolid) {
  settle();
  fpgaHostFillRect(m, 0, 0, 1024, 768, 0x102030);
  frames(1);
  auto tiles = drain();
  ASSERT_EQ(tiles.size(), 3072u);
  for (const auto& t : tiles) {
    ASSERT_TRUE(t.descriptor & TILE_SOLID);
    ASSERT_EQ(t.descriptor & 0xFFFF, rgb565(0x102030));
  }
}

// Without the quiet bit an unchanged frame still queues one tile, marked as first, so the reader
// can count frames. Setting the bit takes effect without restarting the capture.
TEST_F(CaptureTest, StillFramesAreMarkedUnlessQuiet) {
  settle(0);  // quiet bit clear
  for (int i = 0; i < 3; i++) {
    frames(1);
    auto tiles = drain();
    ASSERT_EQ(tiles.size(), 1u) << "frame " << i;
    EXPECT_TRUE(tiles[0].descriptor & TILE_FIRST);
  }
  regWrite32(VEXA_VIDEO0 + VIDEO_CONTROL, VCTL_QUIET);
  frames(3);
  EXPECT_TRUE(drain().empty());
}

TEST_F(CaptureTest, EightBitCaptureDeliversBgr233InTheLowByte) {
  settle(VCTL_QUIET | VCTL_8BIT);
  fpgaHostFillRect(m, 32, 32, 16, 16, 0xFF8040);  // r 7, g 4, b 1
  // A second colour at offset (8, 8) keeps the tile from being uniform, so its pixel bytes can be
  // checked.
  fpgaHostFillRect(m, 40, 40, 1, 1, 0x000000);
  frames(1);
  auto tiles = drain();
  ASSERT_EQ(tiles.size(), 1u);
  // Blue takes the top two bits, green the next three and red the low three: 64 + 32 + 7 = 103.
  const uint8_t expect = 1 << 6 | 4 << 3 | 7;
  EXPECT_EQ(tiles[0].pixels[0], expect);
  EXPECT_EQ(tiles[0].pixels[1], 0);
  EXPECT_EQ(tiles[0].pixels[2 * (8 * 16 + 8)], 0);
}

TEST_F(CaptureTest, WindowStartMovesThePictureUnderTheTiles) {
  settle();
  fpgaHostFillRect(m, 0, 0, 1024, 768, 0x000000);
  fpgaHostFillRect(m, 64, 64, 16, 16, 0xFFFFFF);
  frames(1);
  // Empties the queue of the black screen and the square at its old place, so the next drain shows
  // only what the window move causes.
  drain();
  // Starting the window 16 pixels later shows the square one tile to the left.
  const fpgaVideoMode& mode = fpgaMode(m);
  // The vertical start goes in the high half and the horizontal start in the low half. Here the
  // latter goes from 294 to 310, so the square at x 64 appears at x 48, in column 3.
  regWrite32(VEXA_VIDEO0 + VIDEO_WINSTART,
             static_cast<uint32_t>(nominalWindowY(mode)) << 16 | static_cast<uint32_t>(nominalWindowX(mode) + 16));
  frames(1);
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> colour;
  for (auto& t : drain()) colour[{tileRow(t.descriptor), tileCol(t.descriptor)}] = t.descriptor;
  // Checked first because at() throws on a missing key, which would hide which tile was not
  // queued.
  ASSERT_TRUE(colour.count({4, 3}));
  ASSERT_TRUE(colour.count({4, 4}));
  uint32_t left = colour.at({4, 3}), right = colour.at({4, 4});
  EXPECT_EQ(left & (TILE_SOLID | 0xFFFF), TILE_SOLID | 0xFFFF) << "the white square";
  EXPECT_EQ(right & (TILE_SOLID | 0xFFFF), TILE_SOLID) << "black where it was";
}

// Phases 12, 14 and 28 lie 0, 2 and 16 steps from the best phase, and the quality must fall in
// that order.
TEST_F(CaptureTest, PhaseQualityIsFreshEachFrameAndBestAtTheSharpPhase) {
  settle();
  auto quality = [&](int phase) {
    fpgaSampling s;
    s.bestPhase = 12;
    s.phase = phase;
    fpgaSetSampling(m, s);
    regWrite32(VEXA_VIDEO0 + VIDEO_CONTROL, VCTL_QUIET | VCTL_PHASE_MEASURE);
    frames(1);
    uint32_t a = regRead32(VEXA_PHASE_Q0);
    frames(1);
    uint32_t b = regRead32(VEXA_PHASE_Q0);
    EXPECT_NE(a, b) << "a still picture must still give a new reading each frame";
    EXPECT_GT(b, 1u);
    drain();
    // Dropping the low four bits means readings that differ only there compare as equal, so the
    // ranking needs a larger gap.
    return b >> 4;
  };
  uint32_t sharp = quality(12), near = quality(14), far = quality(28);
  EXPECT_GT(sharp, near);
  EXPECT_GT(near, far);
  // Clearing the measure bit must bring the register back to zero, not leave the last reading in
  // it.
  regWrite32(VEXA_VIDEO0 + VIDEO_CONTROL, VCTL_QUIET);
  frames(1);
  EXPECT_EQ(regRead32(VEXA_PHASE_Q0), 0u) << "no measurement while not asked for";
}

// Reads the loaded picture back from the host side at three points, each with its own colour. A
// file that cannot be loaded must return non-zero and fill in the error text.
TEST_F(CaptureTest, PngPictureSetsItsModeAndIsCapturedAsDrawn) {
  std::string err;
  ASSERT_EQ(fpgaLoadPicture(m, std::string(UNIT_TEST_FIXTURES) + "/halves-800x600.png", &err), 0) << err;
  EXPECT_STREQ(fpgaMode(m).name, "800x600");
  EXPECT_EQ(fpgaHostPixel(m, 100, 100), 0xFFFFFFu);
  EXPECT_EQ(fpgaHostPixel(m, 10, 10), 0xC80000u);
  EXPECT_EQ(fpgaHostPixel(m, 700, 10), 0x0000C8u);
  EXPECT_NE(fpgaLoadPicture(m, std::string(UNIT_TEST_FIXTURES) + "/missing.png", &err), 0);
  EXPECT_FALSE(err.empty());
}

// Samples taken 10 jiffies apart must differ once and then repeat, so the corner is back to its
// first colour after 20.
TEST_F(CaptureTest, AnimationChangesThePictureOverTime) {
  std::string err;
  ASSERT_EQ(fpgaLoadPicture(m, std::string(UNIT_TEST_FIXTURES) + "/blink.anim", &err), 0) << err;
  settle();
  std::vector<uint32_t> corner;
  for (int i = 0; i < 4; i++) {
    ksvcAdvanceJiffies(10);
    corner.push_back(fpgaHostPixel(m, 0, 0));
  }
  EXPECT_NE(corner[0], corner[1]);
  EXPECT_EQ(corner[0], corner[2]);
  frames(1);
  EXPECT_FALSE(drain().empty());
}

// Steps of 7 and 5 sample 110 rows by 205 columns, enough to find many colours without reading
// every pixel.
TEST_F(CaptureTest, DefaultScreenIsADesktopAt1024x768At60) {
  EXPECT_EQ(videoModeName(fpgaMode(m)), "1024x768@60");
  std::set<uint32_t> colours;
  for (int y = 0; y < 768; y += 7)
    for (int x = 0; x < 1024; x += 5) colours.insert(fpgaHostPixel(m, x, y));
  EXPECT_GT(colours.size(), 200u) << "gradients and a photo-like area give many colours";
}
}  // namespace
