// The OSD chip as the driver's packets reach it over the bus: memories,
// registers, clear, probe, the unacknowledged fault, and what the monitor shows.
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <vector>

#include "i2cmodel/i2cmodel.h"
#include "osdmodel/osdmodel.h"

namespace {
// Checks the chip model from both sides: some tests send messages through the I2C bus, which needs
// the model loaded, and others hand bytes straight to the chip. Each test starts from a reset
// chip, writes packets, then looks at a snapshot, the text or a picture read back from disk. In
// the packets the first byte picks memory and row, the second the column, and the rest is data.
// Tests that load the model unload it at the end, because a second load while attached is refused.
struct osdChip : ::testing::Test {
  void SetUp() override { osdChipReset(); }
  // One write message to 0x3d on bus 0, as i2c-dev sends it.
  static int send(std::vector<uint8_t> bytes) {
    i2cMessage m{OSD_CHIP_ADDRESS, false, bytes};
    int rc = i2cTransfer(OSD_CHIP_BUS, {&m, 1});
    return rc < 0 ? rc : 0;
  }
  static void show() {
    // Register 0 set to 14 displays all 15 rows. The 0xA0 below sets bit 7, which turns the screen
    // on, and leaves bit 0 clear, so the background is opaque.
    ASSERT_EQ(osdChipWrite(std::vector<uint8_t>{0xAF, 0x40 | 0x00, 14}), 0);
    ASSERT_EQ(osdChipWrite(std::vector<uint8_t>{0xAF, 0x40 | 0x11, 0xA0}), 0);
  }
};

TEST_F(osdChip, AnswersAtItsAddressOnBusZeroOnceAttached) {
  ASSERT_EQ(osdModelLoad(), 0);
  EXPECT_EQ(send({0x80, 0x40, 11}), 0);
  EXPECT_EQ(osdChipSnapshot().glyph[0][0], 11);
  osdModelUnload();
  EXPECT_EQ(send({0x80, 0x40, 12}), -EREMOTEIO) << "nobody acknowledges a detached address";
}

// The second packet byte carries column and bank together: 0x5B is 0x40 plus column 27, and 0x65
// is 0x40 plus the bank bit 0x20 plus column 5.
TEST_F(osdChip, GlyphRunsFillCellsFromTheColumnInTheirBank) {
  struct row {
    const char* name;
    std::vector<uint8_t> packet;
    int r, c;
    std::vector<uint16_t> cells;
  } rows[] = {
      {"low bank at column 0", {0x83, 0x40, 1, 2, 3}, 3, 0, {1, 2, 3}},
      {"low bank at column 27", {0x8E, 0x5B, 7, 8, 9}, 14, 27, {7, 8, 9}},
      {"high bank", {0x80, 0x65, 0xFC, 0xFD}, 0, 5, {0x1FC, 0x1FD}},
  };
  for (const row& t : rows) {
    osdChipReset();
    ASSERT_EQ(osdChipWrite(t.packet), 0) << t.name;
    osdChipState s = osdChipSnapshot();
    for (size_t i = 0; i < t.cells.size(); i++) EXPECT_EQ(s.glyph[t.r][t.c + i], t.cells[i]) << t.name << " cell " << i;
    // The cell after the run must still be empty. A run that ends at column 29 has no next cell,
    // so the first cell of the row is checked for wrapping instead.
    EXPECT_EQ(s.glyph[t.r][t.c + t.cells.size() < 30 ? t.c + t.cells.size() : 0], 0) << t.name;
  }
}

TEST_F(osdChip, ColumnThirtyIsTheRowAttributeAndARunOverflowsIntoIt) {
  // 0x5E is 0x40 plus 30, which addresses the row attribute directly.
  ASSERT_EQ(osdChipWrite(std::vector<uint8_t>{0x82, 0x5E, 0x10}), 0);
  EXPECT_EQ(osdChipSnapshot().rowAttr[2], 0x10);
  std::vector<uint8_t> run{0x84, 0x5C, 5, 6, 7, 8};  // columns 28, 29, then 30 and past the row
  ASSERT_EQ(osdChipWrite(run), 0);
  osdChipState s = osdChipSnapshot();
  EXPECT_EQ(s.glyph[4][29], 6);
  EXPECT_EQ(s.rowAttr[4], 7) << "the third byte lands in the row attribute";
  EXPECT_EQ(s.glyph[5][0], 0) << "the rest falls off the row";
}

TEST_F(osdChip, RegistersAttributesAndTheClear) {
  ASSERT_EQ(osdChipWrite(std::vector<uint8_t>{0xA3, 0x42, 0x71, 0x71}), 0);
  ASSERT_EQ(osdChipWrite(std::vector<uint8_t>{0x83, 0x42, 20, 21}), 0);
  ASSERT_EQ(osdChipWrite(std::vector<uint8_t>{0xAF, 0x4E, 10}), 0);
  osdChipState s = osdChipSnapshot();
  EXPECT_EQ(s.attr[3][2], 0x71);
  EXPECT_EQ(s.attr[3][3], 0x71);
  EXPECT_EQ(s.reg[0x0E], 10);
  ASSERT_EQ(osdChipWrite(std::vector<uint8_t>{0xAF, 0x51, 0x02}), 0);
  // 0x28 lacks the clear bit 0x02, so this write replaces the register without a second clear and
  // the count stays at 1.
  ASSERT_EQ(osdChipWrite(std::vector<uint8_t>{0xAF, 0x51, 0x28}), 0);
  s = osdChipSnapshot();
  EXPECT_EQ(s.clears, 1);
  EXPECT_EQ(s.glyph[3][2], 0);
  EXPECT_EQ(s.attr[3][2], 0);
  EXPECT_EQ(s.reg[0x11], 0x28);
  EXPECT_EQ(s.reg[0x0E], 10) << "the clear leaves registers alone";
}

TEST_F(osdChip, FirstProbeWakesTheChipUnacknowledged) {
  ASSERT_EQ(osdModelLoad(), 0);
  EXPECT_EQ(send({0xB0, 0x44, 0x95}), -EREMOTEIO);
  EXPECT_EQ(send({0xB0, 0x44, 0x2A}), 0);
  // The waking probe is refused before it is counted, so two sends leave a count of one.
  EXPECT_EQ(osdChipSnapshot().probes, 1);
  osdModelUnload();
}

TEST_F(osdChip, NackFaultRefusesEveryTransferUntilCleared) {
  ASSERT_EQ(osdModelLoad(), 0);
  std::string text;
  ASSERT_TRUE(osdChipCommand({"fault", "nack"}, text));
  EXPECT_EQ(send({0x80, 0x40, 11}), -EREMOTEIO);
  // The fault is tested before the packet is decoded, so a refused write leaves the memory as it
  // was.
  EXPECT_EQ(osdChipSnapshot().glyph[0][0], 0);
  ASSERT_TRUE(osdChipCommand({"fault", "clear"}, text));
  EXPECT_EQ(send({0x80, 0x40, 11}), 0);
  EXPECT_FALSE(osdChipCommand({"fault", "sometimes"}, text));
  osdModelUnload();
}

TEST_F(osdChip, TextShowsTheDisplayedRowsOnlyWhileOnAndOverlaid) {
  // "Ok 42%" in glyphs: O is the zero glyph, k 46, space, 4 5, 2 3, % 116.
  ASSERT_EQ(osdChipWrite(std::vector<uint8_t>{0x81, 0x42, 1, 46, 0, 5, 3, 116, 129, 133, 136}), 0);
  EXPECT_EQ(osdChipText(osdChipSnapshot(), 2), "") << "register 0x11 bit 7 clear: nothing shown";
  show();
  const std::string text = osdChipText(osdChipSnapshot(), 2);
  EXPECT_EQ(text.substr(0, 1), "\n");
  // The run starts at column 2, so two blank cells lead the line, while blanks after the caret are
  // trimmed.
  EXPECT_EQ(text.substr(1, text.find('\n', 1) - 1), "  0k 42%\u2588\u00b7_");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15);
  EXPECT_EQ(osdChipText(osdChipSnapshot(), 0), "") << "overlay off";
  ASSERT_EQ(osdChipWrite(std::vector<uint8_t>{0xAF, 0x40, 1}), 0);
  const std::string icon = osdChipText(osdChipSnapshot(), 1);
  EXPECT_EQ(std::count(icon.begin(), icon.end(), '\n'), 2) << "icon mode shows two rows";
}

// Reads a PNG back as RGB.
std::vector<uint8_t> readPng(const std::string& path, int* w, int* h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return {};
  // Set after the header is read, which fills in the file's own format, and before the size is
  // worked out from it.
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
  // On failure the sizes are left untouched, so the caller's zeros fail its size checks before the
  // empty buffer is indexed.
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return {};
  *w = static_cast<int>(img.width);
  *h = static_cast<int>(img.height);
  return px;
}

TEST_F(osdChip, PictureLaysTheOsdOverTheHostAsOverlayAndTransparencySay) {
  std::filesystem::create_directories(UNIT_TEST_OUTPUT);
  const std::string path = std::string(UNIT_TEST_OUTPUT) + "/osd-chip.png";
  const auto host = [](int, int) { return 0x00FF00u; };  // an all-green host screen
  // 0x4C is register 0x0C, and the run carries on into 0x0D: vertical 20 and horizontal 40, which
  // at 640 by 480 put the first cell at 64, 24.
  ASSERT_EQ(osdChipWrite(std::vector<uint8_t>{0xAF, 0x4C, 20, 40}), 0);  // position
  ASSERT_EQ(osdChipWrite(std::vector<uint8_t>{0x80, 0x40, 11, 11, 11}), 0);
  // Attribute 0x0F is colour 15, bright white, on background 0, the one background that
  // transparency lets the host show through.
  ASSERT_EQ(osdChipWrite(std::vector<uint8_t>{0xA0, 0x40, 0x0F, 0x0F, 0x0F}), 0);
  show();
  struct row {
    const char* name;
    int overlay;
    uint8_t control;
    bool hostAtCorner, hostInsideOsd, osdDrawn;
  } rows[] = {
      {"overlay off", 0, 0xA0, true, true, false},
      {"over the picture, opaque", 2, 0xA0, true, false, true},
      {"over the picture, transparent", 2, 0xA1, true, true, true},
      {"alone", 1, 0xA0, false, false, true},
      {"chip closed", 2, 0x20, true, true, false},
  };
  for (const row& t : rows) {
    // None of the control values has the clear bit 0x02, so the glyphs written once above last
    // through all the cases.
    ASSERT_EQ(osdChipWrite(std::vector<uint8_t>{0xAF, 0x51, t.control}), 0);
    std::string err;
    ASSERT_TRUE(osdChipPicture(osdChipSnapshot(), t.overlay, 640, 480, host, path, &err)) << err;
    int w = 0, h = 0;
    std::vector<uint8_t> px = readPng(path, &w, &h);
    ASSERT_EQ(w, 640);
    ASSERT_EQ(h, 480);
    const auto green = [&](int x, int y) {
      const uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      return p[0] == 0 && p[1] == 0xFF && p[2] == 0;
    };
    EXPECT_EQ(green(0, 0), t.hostAtCorner) << t.name;
    // Row 14, column 29 holds a space: host or background.
    EXPECT_EQ(green(64 + 29 * 17 + 8, 24 + 14 * 28 + 14), t.hostInsideOsd) << t.name;
    size_t white = 0;
    for (int y = 24; y < 24 + 28; y++)
      for (int x = 64; x < 64 + 3 * 17; x++) {
        const uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
        white += p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF;
      }
    // A font dot covers 2 by 3 pixels at this size, so four dots are enough to pass; the test asks
    // whether glyphs were drawn, not for their exact shape.
    EXPECT_EQ(white > 20, t.osdDrawn) << t.name << ": the three A glyphs in bright white";
  }
}
}  // namespace
