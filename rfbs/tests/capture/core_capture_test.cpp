// The capture engine against the FPGA model in process: the picture the
// viewers would get, one tile per changed tile, the no-video states, modes
// that cannot be used, descriptors outside the picture and the padded last row.
#include <map>

#include "core_testenv.h"

namespace {

// Every pixel of every tile of the picture against the host's picture.
::testing::AssertionResult recordShowsHost(const screen_t* s, fpgaModel* m) {
  // Rows and columns come from the record, so only tiles inside the current picture are compared;
  // what the tiles outside it hold is left to the tests.
  for (int r = 0; r < s->rows; r++)
    for (int c = 0; c < s->cols; c++) {
      // A failing pixel ends the comparison at once, and its tile, its place in the tile and both
      // colours go into the message.
      const tile_t& t = s->tiles[r][c];
      // The height bound keeps the pad lines of the last tile row out of the comparison, since
      // they hold no host picture. There is no such bound for x: where cols * 16 exceeds the
      // width, the pixels beyond the width must match the model too.
      for (int y = 0; y < 16 && r * 16 + y < s->height; y++)
        for (int x = 0; x < 16; x++) {
          uint16_t want = rgbTo565(fpgaHostPixel(m, c * 16 + x, r * 16 + y));
          // A solid tile carries its colour in the low 16 bits of the descriptor, and its pixel
          // bytes are not looked at. Otherwise pixels are big-endian pairs, 16 to a line: x 3, y 2
          // is at byte 2 * (2 * 16 + 3) = 70.
          uint16_t got = (t.descriptor & TILE_SOLID) ? static_cast<uint16_t>(t.descriptor)
                                                          : loadBe16(t.pixels + 2 * (y * 16 + x));
          if (got != want)
            return ::testing::AssertionFailure() << "tile " << r << "," << c << " pixel " << x << "," << y << ": 0x"
                                                 << std::hex << got << " instead of 0x" << want;
        }
    }
  return ::testing::AssertionSuccess();
}

// Takes the stamps of the whole tile array, not just of the picture, so a stray stamp outside the
// picture counts as a change too.
std::map<std::pair<int, int>, uint32_t> generations(const screen_t* s) {
  std::map<std::pair<int, int>, uint32_t> g;
  for (int r = 0; r < MAX_TILE_Y; r++)
    for (int c = 0; c < MAX_TILE_X; c++) g[{r, c}] = s->tiles[r][c].generation;
  return g;
}

using CoreCapture = CaptureFixture;

TEST_F(CoreCapture, CapturesThePictureStampsOnlyChangedTilesAndShowsHostPowerOff) {
  videoCheckMode(s);
  ASSERT_EQ(s->status, VIDEO_OK);
  EXPECT_EQ(s->width, 1024);
  EXPECT_EQ(s->height, 768);
  EXPECT_EQ(s->cols, 64);
  EXPECT_EQ(s->rows, 48);
  EXPECT_EQ(s->padLines, 0);
  EXPECT_EQ(s->vmode.refresh, 60);
  EXPECT_EQ(s->indev.maxX, 1023);
  EXPECT_EQ(s->indev.maxY, 767);

  int phase = 0;
  std::map<std::pair<int, int>, uint32_t> before;
  ::testing::AssertionResult picture = ::testing::AssertionFailure() << "the fresh frame never came";
  // The hook runs while videoCapture waits and acts in two steps. The first fresh frame is
  // compared, its stamps are noted and one pixel is changed; the next call powers the host off so
  // that the capture ends.
  onWait = [&] {
    if (phase == 0 && s->freshFrame) {
      picture = recordShowsHost(s, m);
      // The stamps have to be noted before the pixel is drawn, or the change could not be told
      // from the first full frame.
      before = generations(s);
      fpgaHostFillRect(m, 517, 300, 1, 1, 0xFF00FF);
      phase = 1;
    } else if (phase == 1) {
      fpgaPower(m, fpgaPowerAction::Off);
      phase = 2;
    }
  };
  videoCapture(s);
  // Without this check a capture that returned before both steps would be judged on stamps that
  // were never noted.
  ASSERT_EQ(phase, 2) << "capture ended early";
  EXPECT_TRUE(picture);
  EXPECT_GE(s->frames, 2);

  auto after = generations(s);
  std::vector<std::pair<int, int>> changed;
  for (auto& [pos, g] : after)
    if (g != before[pos]) changed.push_back(pos);
  ASSERT_EQ(changed.size(), 1u);
  // Pixel 517,300 lies in tile row 18 (300 / 16) and column 32 (517 / 16), and the pairs here are
  // row first.
  EXPECT_EQ(changed[0], std::make_pair(300 / 16, 517 / 16));
  const uint32_t g = after[changed[0]];
  // As one tile alone changed, its stamp must also be the newest of its row and of the whole
  // record.
  EXPECT_EQ(s->rowGeneration[300 / 16], g);
  EXPECT_EQ(s->latestGeneration, g);
  // Inside the tile the pixel is at x 5, y 12, which is byte 2 * (12 * 16 + 5) = 394.
  EXPECT_EQ(loadBe16(s->tiles[300 / 16][517 / 16].pixels + 2 * ((300 % 16) * 16 + 517 % 16)), rgbTo565(0xFF00FF));

  // The host is off: no signal and nobody home on the input side.
  const uint32_t modeGen = s->modeGeneration;
  videoCheckMode(s);
  EXPECT_EQ(s->status, VIDEO_HOST_OFF);
  // The mode generation must change although the size does not, because the status did.
  EXPECT_NE(s->modeGeneration, modeGen);
  EXPECT_EQ(s->width, 1024) << "the picture keeps its size";
  int red = 0, notSolid = 0;
  for (int r = 0; r < 48; r++)
    for (int c = 0; c < 64; c++) {
      const tile_t& t = s->tiles[r][c];
      // The status picture mixes both kinds of tile: those with pixel data are counted pixel by
      // pixel, a solid red one as its full 256 pixels.
      if (!(t.descriptor & TILE_SOLID)) {
        notSolid++;
        for (int i = 0; i < 256; i++) red += loadBe16(t.pixels + 2 * i) == 0x9C10;  // BGR233 red
      } else if ((t.descriptor & 0xFFFF) == 0x9C10) {
        red += 256;
      }
    }
  EXPECT_GT(notSolid, 0) << "the status text";
  EXPECT_GT(red, 0);
}

TEST_F(CoreCapture, AModeThatCannotBeUsedKeepsThePreviousSize) {
  videoCheckMode(s);
  ASSERT_EQ(s->status, VIDEO_OK);
  // A copy, because the mode checks below work on s->vmode itself.
  const vmode_t good = s->vmode;
  // Two unusable modes in a row show that the first did not replace the remembered size which the
  // second falls back on.
  for (const char* mode : {"1920x1080@60", "1680x1050@60"}) {
    std::string err;
    ASSERT_EQ(fpgaSetMode(m, mode, &err), 0) << err;
    settle();
    videoCheckMode(s);
    EXPECT_EQ(s->status, VIDEO_UNSUPPORTED) << mode;
    EXPECT_EQ(s->vmode.width, good.width) << mode;
    EXPECT_EQ(s->vmode.height, good.height) << mode;
    EXPECT_EQ(s->width, 1024);
    EXPECT_EQ(s->indev.maxX, 1023) << "the mouse emulations keep the last usable size";
    EXPECT_EQ(s->indev.maxY, 767);
  }
}

// Here the very first mode check meets an unusable mode, so there is no earlier size to keep. The
// limits are normally the size less one (1023 for 1024), and a width of 0 must give 0, not -1.
TEST_F(CoreCapture, NeverHandsAZeroSizeToTheInput) {
  std::string err;
  ASSERT_EQ(fpgaSetMode(m, "1920x1080@60", &err), 0) << err;
  settle();
  videoCheckMode(s);
  EXPECT_EQ(s->status, VIDEO_UNSUPPORTED);
  EXPECT_EQ(s->vmode.width, 0);
  EXPECT_EQ(s->indev.maxX, 0) << "nothing was stored: no size was ever known";
  EXPECT_EQ(s->indev.maxY, 0);
}

TEST_F(CoreCapture, DropsDescriptorsOutsideThePicture) {
  videoCheckMode(s);
  ASSERT_EQ(s->status, VIDEO_OK);
  // This tile is outside the 64 by 48 picture but inside the larger window set below. Its stamp
  // stands for all the tiles outside, which a reset stamps alike.
  const uint32_t resetGen = s->tiles[60][70].generation;
  // The FPGA captures a larger window than the record's picture.
  regWrite32(VEXA_VIDEO0 + VIDEO_GEOMETRY, 1u << 30 | 1024u << 16 | 1280u);
  // In tiles of 16 pixels, 1280 by 1024 is 80 by 64, so descriptors arrive for columns 64 to 79
  // and rows 48 to 63, which the record's picture does not have.
  bool fresh = false;
  onWait = [&] {
    // The flag makes the hook act once, on the first fresh frame.
    if (s->freshFrame && !fresh) {
      fresh = true;
      fpgaPower(m, fpgaPowerAction::Off);
    }
  };
  videoCapture(s);
  ASSERT_TRUE(fresh);
  for (int r = 0; r < MAX_TILE_Y; r++)
    for (int c = 0; c < MAX_TILE_X; c++) {
      // An unchanged stamp shows that nothing was stored there, either beside or below the
      // picture.
      if (r >= 48 || c >= 64) {
        ASSERT_EQ(s->tiles[r][c].generation, resetGen) << r << "," << c;
      }
    }
  EXPECT_TRUE(recordShowsHost(s, m));
}

// 1050 lines are 65 full tile rows and 10 lines more, which makes 66 rows and 66 * 16 - 1050 = 6
// pad lines.
struct CorePadded : CaptureFixture {
  std::string mode() override { return "1400x1050@60"; }
};

TEST_F(CorePadded, LastTileRowShowsTheCheckerboardBelowThePicture) {
  videoCheckMode(s);
  ASSERT_EQ(s->status, VIDEO_OK);
  ASSERT_EQ(s->rows, 66);
  ASSERT_EQ(s->padLines, 6);
  bool fresh = false;
  onWait = [&] {
    if (s->freshFrame && !fresh) {
      fresh = true;
      fpgaPower(m, fpgaPowerAction::Off);
    }
  };
  videoCapture(s);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(recordShowsHost(s, m)) << "lines 0..9 of the last row keep the picture";
  // Row 65 is odd, so column 1 must be grey and columns 0 and 86 black.
  for (int c : {0, 1, 86}) {
    const tile_t& t = s->tiles[65][c];
    // The last row mixes picture and padding, so it must hold pixels; the loop below reads them
    // and not the descriptor's colour.
    ASSERT_FALSE(t.descriptor & TILE_SOLID);
    const uint16_t grey = (c & 1) == (65 & 1) ? CHECKER_COLOUR16 : 0;
    for (int y = 10; y < 16; y++)
      for (int x = 0; x < 16; x++) ASSERT_EQ(loadBe16(t.pixels + 2 * (y * 16 + x)), grey) << c << " " << x << "," << y;
  }
}

TEST_F(CoreCapture, ReducedColourKeepsTheTopBitOfEachChannel) {
  videoCheckMode(s);
  ASSERT_EQ(s->status, VIDEO_OK);
  s->reducedColour = 1;
  // Two shades that differ only below the top bits become one solid colour.
  fpgaHostFillRect(m, 0, 0, 16, 16, 0xF0F0F0);
  // The tile's left half becomes 0xC0 and its right half stays 0xF0. Both keep just 0x80 in each
  // channel, so the halves turn equal and the tile can be solid.
  fpgaHostFillRect(m, 0, 0, 8, 16, 0xC0C0C0);
  bool fresh = false;
  onWait = [&] {
    if (s->freshFrame && !fresh) {
      fresh = true;
      fpgaPower(m, fpgaPowerAction::Off);
    }
  };
  videoCapture(s);
  ASSERT_TRUE(fresh);
  const tile_t& t = s->tiles[0][0];
  EXPECT_TRUE(t.descriptor & TILE_SOLID);
  EXPECT_EQ(t.descriptor & 0xFFFF, rgbTo565(0x808080)) << "0x1084 of the big-endian form";
}

}  // namespace

namespace {
// After the host's mode shrinks, what lies outside the new picture is plain
// black for every viewer, never the old picture nor the empty checkerboard.
TEST_F(CoreCapture, OutsideASmallerPictureIsPlainBlack) {
  // The larger mode has to come first, so that columns 50 to 63 and rows 38 to 47 once belonged to
  // a picture.
  videoCheckMode(s);
  ASSERT_EQ(s->status, VIDEO_OK);
  ASSERT_EQ(s->cols, 64);
  std::string err;
  ASSERT_EQ(fpgaSetMode(m, "800x600@60", &err), 0) << err;
  settle();
  videoCheckMode(s);
  ASSERT_EQ(s->status, VIDEO_OK);
  ASSERT_EQ(s->cols, 50);
  ASSERT_EQ(s->rows, 38);
  // 800 by 600 takes 50 columns and 38 rows (37.5 rounded up). The places are the first column
  // beside it, the old right edge, the first row below, the old bottom corner and a tile far
  // outside both pictures.
  for (const auto& [r, c] : {std::pair{0, 50}, std::pair{0, 63}, std::pair{38, 0}, std::pair{47, 63}, std::pair{76, 99}}) {
    const tile_t& t = s->tiles[r][c];
    EXPECT_TRUE(tileIsSolid(t)) << r << "," << c;
    EXPECT_EQ(tileColour(t, true), 0u) << r << "," << c;
    EXPECT_GT(t.generation, 0u);
  }
}
}  // namespace
