// Video tuning in process: the ADC set-up per speed band, offsets and gains,
// the centring's blank counting on padded pictures, and the mode memory.
// Automatic phase and centring against the board are in tune_e2e_test.cpp.
#include <gtest/gtest.h>

#include <functional>

#include "common/byteorder.h"
#include "core_testenv.h"
#include "rfbs/tune.h"

namespace {
// Takes width bits of a register from bit shift upwards: 0xA0 with shift 6 and width 2 gives 2.
int field(const adcState_t& a, int reg, int shift, int width) { return (a.regs[reg] >> shift) & ((1 << width) - 1); }

// A mode and the register fields it must lead to. The divider is the samples of one line less one:
// 1688 gives 1687, 800 at the doubled rate 1599, and 2160 at the halved rate 1079. The VCO range
// goes with the resulting rate: 34 MHz expects 0, 50.4, 65 and 81 MHz expect 1, and 108 MHz
// expects 2.
struct adcBandCase {
  const char* name;
  vmode_t mode;
  int vcornge, bandwidth, current, channelMode, divider;
};
// clock, htotal, vtotal, refresh, width, height, xOffset, yOffset, band
const adcBandCase ADC_BANDS[] = {
    {"108 MHz (band 2, rate as it is)", {108000, 1688, 1066, 60, 1280, 1024, 352, 38, 2, 0}, 2, 3, 4, 1, 1687},
    {"65 MHz (band 1)", {65000, 1344, 806, 60, 1024, 768, 294, 29, 1, 0}, 1, 2, 4, 0, 1343},
    {"25 MHz (band 0, rate doubled)", {25200, 800, 525, 60, 640, 480, 140, 33, 0, 0}, 1, 1, 4, 0, 1599},
    {"17 MHz (band 0, slow)", {17000, 800, 525, 40, 640, 480, 140, 33, 0, 0}, 0, 1, 2, 0, 1599},
    {"162 MHz (band 3, rate halved)", {162000, 2160, 1250, 60, 1600, 1200, 482, 46, 3, 0}, 1, 2, 4, 1, 1079},
};

TEST(SetupAdc, ProgramsEachSpeedBand) {
  for (const adcBandCase& c : ADC_BANDS) {
    SCOPED_TRACE(c.name);
    // Starts from zeroed registers for each band, so no field can be left over from the band
    // before.
    adcState_t a{};
    // No chip is needed: writes go to /dev/null, and the checks look at the copy of the registers
    // in a.regs.
    a.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    a.regs[ADC_REG_PLL_LSB] = 0x05;  // the low nibble is not the divider's
    setupADC(&a, &c.mode);
    close(a.fd);
    EXPECT_EQ(field(a, ADC_REG_VCO, 6, 2), c.vcornge);
    EXPECT_EQ(field(a, ADC_REG_MODE, 1, 2), c.bandwidth);
    EXPECT_EQ(field(a, ADC_REG_VCO, 3, 3), c.current);
    EXPECT_EQ(field(a, ADC_REG_MODE, 7, 1), c.channelMode);
    EXPECT_EQ(field(a, ADC_REG_MODE, 6, 1), 1) << "output mode";
    EXPECT_EQ(adcPllDivider(&a), c.divider);
    // The divider shares this register with the low nibble, which must come through the set-up
    // unchanged.
    EXPECT_EQ(a.regs[ADC_REG_PLL_LSB] & 0x0F, 0x05);
    // Both bits of the mask must be set; the other bits of the register are not judged.
    EXPECT_EQ(a.regs[ADC_REG_CLAMP_CTL] & 0x22, 0x22);
    EXPECT_EQ(a.regs[ADC_REG_SOG] & 0x01, 0x01);
    EXPECT_EQ(a.regs[ADC_REG_TEST1], 0xFE);
  }
}

// Runs the adjusting functions without a chip. They take no record as argument, so the fixture has
// to point the global screen at its own.
struct AdcOps : ::testing::Test {
  screen_t* s = nullptr;
  void SetUp() override {
    s = screenMap();
    s->adc.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    screen = s;
  }
  void TearDown() override {
    // The descriptor is stored in the record, so it must be closed before the record is unmapped.
    close(s->adc.fd);
    screenUnmap(s);
    screen = nullptr;
  }
  // Channels are numbered red 0, green 1, blue 2, here and in the arrays of the cases.
  void offsets(int r, int g, int b) {
    for (int c = 0; c < 3; c++) adcSetOffset(&s->adc, c, (c == 0 ? r : c == 1 ? g : b));
  }
  // Offsets go through their accessors because bit 0 of the register belongs to something else,
  // while a gain fills its whole register.
  std::array<int, 3> readOffsets() { return {adcOffset(&s->adc, 0), adcOffset(&s->adc, 1), adcOffset(&s->adc, 2)}; }
  std::array<int, 3> readGains() {
    return {s->adc.regs[ADC_REG_GAIN], s->adc.regs[ADC_REG_GAIN + 1], s->adc.regs[ADC_REG_GAIN + 2]};
  }
};

// Used for offsets and gains alike. The values in step are added to the channels, or replace them
// when absolute is set.
struct channelCase {
  const char* name;
  int before[3];
  int step[3];
  int absolute;
  int after[3];
};

// A 9999 resets its own channel to 63 and cancels the steps given for the others. Three zeros
// together reset all channels. Relative steps are held within 0 to 127: 120 + 20 gives 127 and 3 -
// 10 gives 0.
TEST_F(AdcOps, OffsetsResetClampAndSetAbsolutely) {
  const channelCase cases[] = {
      {"9999 resets only red", {10, 20, 30}, {9999, 5, 5}, 0, {63, 20, 30}},
      {"9999 in green resets only green", {10, 20, 30}, {1, 9999, 5}, 0, {10, 63, 30}},
      {"zero resets all", {10, 20, 30}, {0, 0, 0}, 0, {63, 63, 63}},
      {"relative clamps", {120, 3, 64}, {20, -10, 1}, 0, {127, 0, 65}},
      {"absolute", {1, 2, 3}, {70, 71, 72}, 1, {70, 71, 72}},
  };
  for (const channelCase& c : cases) {
    SCOPED_TRACE(c.name);
    offsets(c.before[0], c.before[1], c.before[2]);
    s->adc.regs[ADC_REG_OFFSET] |= 1;  // bit 0 is not the offset's
    videoAdjustOffsets(c.step[0], c.step[1], c.step[2], c.absolute);
    EXPECT_EQ(readOffsets(), (std::array<int, 3>{c.after[0], c.after[1], c.after[2]}));
    EXPECT_EQ(s->adc.regs[ADC_REG_OFFSET] & 1, 1);
  }
}

// The same rules as for offsets, with 102 as the reset value and 255 as the upper end: 102 + 200
// gives 255. A single zero beside another step leaves its channel alone, and 2 - 3 must stop at 0
// and not wrap round in the 8-bit register.
TEST_F(AdcOps, GainsResetTo102AndClampAt255) {
  const channelCase cases[] = {
      {"+200 on 102 gives 255", {102, 102, 102}, {200, 0, 0}, 0, {255, 102, 102}},
      {"zero resets to 102", {1, 2, 3}, {0, 0, 0}, 0, {102, 102, 102}},
      {"9999 resets blue only, the others stay", {1, 2, 3}, {5, 5, 9999}, 0, {1, 2, 102}},
      {"never below 0", {2, 2, 2}, {-3, -3, -3}, 0, {0, 0, 0}},
  };
  for (const channelCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; i++) s->adc.regs[ADC_REG_GAIN + i] = static_cast<uint8_t>(c.before[i]);
    videoAdjustGains(c.step[0], c.step[1], c.step[2], c.absolute);
    EXPECT_EQ(readGains(), (std::array<int, 3>{c.after[0], c.after[1], c.after[2]}));
  }
}

// There are 32 phases: 30 + 3 wraps to 1, and 1 - 2 to 31. In band 3 one step moves by two, so 31
// goes to 1.
TEST_F(AdcOps, PhaseStepsWrapAndCountDoubleInTheFastestBand) {
  videoSetPhase(30);
  videoStepPhase(3);
  EXPECT_EQ(adcPhase(&s->adc), 1);
  videoStepPhase(-2);
  EXPECT_EQ(adcPhase(&s->adc), 31);
  s->vmode.speedMode = 3;
  videoStepPhase(1);
  EXPECT_EQ(adcPhase(&s->adc), 1);
}

// ---- centring on hand-made pictures ----
using picture_t = std::function<bool(int x, int y)>;  // true = black

// The picture is a function of the pixel position, which lets a case describe its blank edges
// without tile data.
struct centreCase {
  const char* name;
  vmode_t mode;
  picture_t black;  // in picture coordinates
  int dx, dy;       // the window move expected
  bool finished;    // centring ends with this step
};

// A 16-bit capture of `black` (grey elsewhere); the pad lines of the last row
// hold the capture's checkerboard, the pad columns whatever lies beyond the
// picture (black: the host draws nothing there).
void fillTiles(screen_t* s, const picture_t& black) {
  // Any value but 0 would do here, as 0 stands for black.
  constexpr uint16_t GREY = 0x1084 | 0x4208;
  for (int r = 0; r < s->rows; r++)
    for (int c = 0; c < s->cols; c++) {
      tile_t& t = s->tiles[r][c];
      // Clears the solid flag, so the centring has to read the pixels written below.
      t.descriptor = 0;
      for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
          const int px = c * 16 + x, py = r * 16 + y;
          // The padding is decided first, so black() is asked only about positions inside the
          // picture. Where pad columns and pad lines meet, the pixel is 0.
          uint16_t v = px >= s->width ? 0 : py >= s->height ? CHECKER_COLOUR16 : black(px, py) ? 0 : GREY;
          storeBe16(t.pixels + 2 * (y * 16 + x), v);
        }
    }
}

// In this mode 806 - 768 - 29 leaves 9 lines after the nominal window, and the window is expected
// to move down by at most 7.
const vmode_t MODE_1024{65000, 1344, 806, 60, 1024, 768, 294, 29, 1, 0};
const vmode_t MODE_800{40000, 1056, 628, 60, 800, 600, 214, 23, 1, 0};
// 800x600 at 72 Hz: 41 lines of room below the nominal window start.
const vmode_t MODE_800_72{50000, 1040, 666, 72, 800, 600, 182, 23, 1, 0};
const vmode_t MODE_1400{122000, 1880, 1082, 60, 1400, 1050, 384, 18, 2, 0};

// Blank lines at the top or columns at the left give a positive move, those at the bottom or right
// a negative one. A step that moves the window does not finish the centring; only a picture with
// no blank edge does. The 20 and 24 line cases use the 72 Hz mode because the 60 Hz modes lack the
// room below.
const centreCase CENTRE_CASES[] = {
    {"20 black lines at the top: one step of 20", MODE_800_72, [](int, int y) { return y < 20; }, 0, 20, false},
    {"5 black lines above the pad lines of 800x600", MODE_800, [](int, int y) { return y >= 595; }, 0, -5, false},
    {"7 black columns at the left", MODE_1024, [](int x, int) { return x < 7; }, 7, 0, false},
    {"6 black columns before the pad columns of 1400", MODE_1400, [](int x, int) { return x >= 1394; }, -6, 0, false},
    {"a full picture of 1400x1050 is finished at once", MODE_1400, [](int, int) { return false; }, 0, 0, true},
    {"a full picture of 800x600 is finished at once", MODE_800, [](int, int) { return false; }, 0, 0, true},
    {"black on both sides: no move, still wanted", MODE_1024, [](int, int y) { return y < 8 || y >= 760; }, 0, 0, false},
    {"the window stops at the end of the blanking", MODE_1024, [](int, int y) { return y < 20; }, 0, 7, false},
    {"24 black lines over two tile rows", MODE_800_72, [](int, int y) { return y < 24; }, 0, 24, false},
};

using Centring = CaptureFixture;

TEST_F(Centring, MovesTheWindowByTheBlankEdgeOfOneSide) {
  for (const centreCase& c : CENTRE_CASES) {
    SCOPED_TRACE(c.name);
    s->vmode = c.mode;
    s->width = c.mode.width;
    s->height = c.mode.height;
    // Rounds up to whole tiles: 1400 by 1050 gives 88 columns and 66 rows with 6 pad lines, and
    // 600 lines give 38 rows with 8.
    s->cols = (s->width + 15) / 16;
    s->rows = (s->height + 15) / 16;
    s->padLines = static_cast<uint8_t>(s->rows * 16 - s->height);
    s->status = VIDEO_OK;
    // The cases share one record, so the move and flags of the case before must be cleared before
    // the window is written.
    s->adjX = s->adjY = 0;
    s->tuneFlags = 0;
    videoWriteWindow(s);
    // Sets the wish for centring that the step below acts on; it must follow the clearing of the
    // flags.
    videoRequestCentre(s);
    fillTiles(s, c.black);
    videoFineTuneXY(s);
    EXPECT_EQ(s->adjX, c.dx);
    EXPECT_EQ(s->adjY, c.dy);
    // The register holds the column in its low half and the line in its high half, and must agree
    // with the move noted in the record.
    const uint32_t win = regRead32(VEXA_VIDEO0 + VIDEO_WINSTART);
    EXPECT_EQ(static_cast<int>(win & 0xFFFF), c.mode.xOffset + c.dx);
    EXPECT_EQ(static_cast<int>(win >> 16), c.mode.yOffset + c.dy);
    // The two flags are opposites after the step: either the centring is finished or it is still
    // wanted.
    EXPECT_EQ((s->tuneFlags & TUNE_CENTRED) != 0, c.finished);
    EXPECT_EQ((s->tuneFlags & TUNE_CENTRE_WANTED) != 0, !c.finished);
  }
}

TEST_F(Centring, AUserFixedPositionIsNeverMoved) {
  s->vmode = MODE_1024;
  s->width = 1024, s->height = 768, s->cols = 64, s->rows = 48, s->padLines = 0;
  s->status = VIDEO_OK;
  videoWriteWindow(s);
  // A move made by the user, which the automatic centring has to respect from then on.
  EXPECT_EQ(videoMoveXY(s, 3, -2, 0), 0);
  // Twenty black lines at the top move the window in the table above, but must not do so here.
  fillTiles(s, [](int, int y) { return y < 20; });
  videoFineTuneXY(s);
  EXPECT_EQ(s->adjX, 3);
  EXPECT_EQ(s->adjY, -2);
  // At the limit the window cannot move further: -1.
  EXPECT_EQ(videoMoveXY(s, 0, -1000, 0), 0) << "the first move reaches the limit";
  EXPECT_EQ(videoMoveXY(s, 0, -1, 0), -1);
  EXPECT_EQ(s->adjY, 1 - MODE_1024.yOffset);
}

// ---- the mode memory ----
struct ModeMemory : CaptureFixture {
  // A clock the tests turn by hand, so the age of an entry does not depend on real time.
  uint32_t now = 1000;
  // The replaced clock is a plain function pointer, so its lambda cannot capture the fixture and
  // reaches the time through this static pointer.
  static inline uint32_t* clock = nullptr;
  uint32_t (*savedClock)() = nullptr;
  void SetUp() override {
    CaptureFixture::SetUp();
    // Empties the memory, so that entries from an earlier test cannot be found by this one.
    videoModeMemoryReset();
    clock = &now;
    savedClock = videoModeMemoryClock;
    videoModeMemoryClock = [] { return *clock; };
  }
  void TearDown() override {
    // The real clock has to come back here, because the pointer behind the replacement leads to a
    // member that dies with this fixture.
    videoModeMemoryClock = savedClock;
    CaptureFixture::TearDown();
  }
  // A mode set as the mode check does it: fresh position, centring wanted, memory.
  void setMode(int width, int height, int refresh = 60) {
    // Every mode set gets a later time than the one before, so it is always clear which was used
    // longest ago.
    now++;
    s->vmode = vmode_t{65000, width + 300, height + 40, refresh, width, height, 200, 30, 1, 0};
    s->tuneFlags = 0;
    s->adjX = s->adjY = 0;
    // The wish for centring comes before the memory is asked, since a remembered manual position
    // has to be able to withdraw it.
    videoRequestCentre(s);
    videoModeMemory(s);
  }
  int used() {
    int n = 0;
    // A key of 0 marks a free entry.
    for (int i = 0; i < MODE_MEMORY_ENTRIES; i++) n += videoModeMemoryEntry(i).key != 0;
    return n;
  }
};

TEST_F(ModeMemory, AModeWithUnknownPhaseKeepsItsOneEntry) {
  for (int i = 0; i < 5; i++) {
    setMode(1024, 768);
    EXPECT_EQ(s->autoPhase, 1);
    // Saves while the phase is still being looked for, which must update the existing entry and
    // not take a new one.
    videoModeMemorySave(s);
  }
  EXPECT_EQ(used(), 1) << "setting a mode again must not add entries";
}

TEST_F(ModeMemory, AFoundPhaseAndAManualPositionComeBackWithTheMode) {
  setMode(1024, 768);
  videoModeMemoryStorePhase(21);
  // Ends the search for a phase by hand, as if the automatic one had found 21.
  s->autoPhase = 0;
  videoSetPhase(21);
  videoWriteWindow(s);
  ASSERT_EQ(videoMoveXY(s, 5, -3, 0), 0);
  // The position belongs to the mode in force, so it must be saved before the next mode clears it.
  videoModeMemorySave(s);

  setMode(800, 600);
  EXPECT_EQ(s->autoPhase, 1);
  // Another phase is put into the ADC here, so the 21 found later can only have come from the
  // memory.
  videoSetPhase(4);
  videoModeMemorySave(s);

  setMode(1024, 768);
  EXPECT_EQ(s->autoPhase, 0) << "the phase is remembered";
  EXPECT_EQ(adcPhase(&s->adc), 21);
  EXPECT_EQ(s->adjX, 5);
  EXPECT_EQ(s->adjY, -3);
  // A position set by hand comes back together with automatic centring switched off.
  EXPECT_EQ(s->autoCentre, 0);
  EXPECT_FALSE(s->tuneFlags & TUNE_CENTRE_WANTED);
}

TEST_F(ModeMemory, WhenFullTheModeUsedLongestAgoMakesRoom) {
  // Fills every entry with its own width, 640, 648 and so on, each used later than the last. The
  // remainder keeps the stored phase within 0 to 31.
  for (int i = 0; i < MODE_MEMORY_ENTRIES; i++) {
    setMode(640 + 8 * i, 480);
    videoModeMemoryStorePhase(i % 32);
    videoModeMemorySave(s);
  }
  ASSERT_EQ(used(), MODE_MEMORY_ENTRIES);
  setMode(640, 480);  // the oldest, used again: now the second oldest is the oldest
  EXPECT_EQ(s->autoPhase, 0);
  // A new mode in a full memory takes the place of 648x480, now the oldest, and the number of
  // entries stays the same.
  setMode(1920, 1080);
  EXPECT_EQ(s->autoPhase, 1);
  EXPECT_EQ(used(), MODE_MEMORY_ENTRIES);
  setMode(648, 480);  // the one that made room
  EXPECT_EQ(s->autoPhase, 1) << "the mode used longest ago was forgotten";
  // Setting 648x480 again needed room as well, but the time noted when 640x480 was set again
  // protects it.
  setMode(640, 480);
  EXPECT_EQ(s->autoPhase, 0) << "a recently used mode stays";
}
}  // namespace
