// What the ADC's settings do to the captured picture: the PLL divider sets
// the samples per line in every speed band, a phase away from the host's
// sharp phase blurs edges and lowers the phase quality, gains and offsets
// move the levels in the directions the calibration loop relies on, a
// powered-down chip gives black.
#include <set>
#include "adc_fixture.h"

namespace {
struct AdcSampling : AdcTest {
  static constexpr uint32_t WHITE = 0xFFFFFF, GREY = 0x808080;
  // Black screen, a white square from (100,96) to (199,191), thin white lines
  // (what phase quality feeds on) and a grey square. Edges lie inside tiles.
  void drawHost() {
    fpgaHostFillRect(m, 0, 0, fpgaMode(m).hdisplay, fpgaMode(m).vdisplay, 0);
    fpgaHostFillRect(m, 100, 96, 100, 96, WHITE);
    for (int x = 250; x <= 270; x += 4) fpgaHostFillRect(m, x, 96, 1, 96, WHITE);
    fpgaHostFillRect(m, 330, 96, 100, 96, GREY);
  }
  void SetUp() override {
    AdcTest::SetUp();
    if (HasFatalFailure()) return;
    drawHost();
    recognise();
    if (HasFatalFailure()) return;
    best = fpgaGetSampling(m).bestPhase;
    st = adcForMode(best);
    ASSERT_EQ(send(adcWriteBytes(&st)), 1);
    startCapture();
    capture();
  }
  void writeReg(int reg) { ASSERT_EQ(send(adcWriteRegBytes(&st, reg)), 1); }
  int best = 0;
  adcState_t st{};
};

TEST_F(AdcSampling, UnitySettingsCaptureThePictureAsDrawn) {
  const fpgaSampling s = fpgaGetSampling(m);
  EXPECT_EQ(s.pllDivider, 0);
  EXPECT_EQ(s.phase, s.bestPhase);
  for (int c = 0; c < 3; c++) {
    EXPECT_EQ(s.gain[c], 256);
    EXPECT_EQ(s.offset[c], 0);
  }
  EXPECT_EQ(brightness(99, 100), 0);
  EXPECT_EQ(brightness(100, 100), 248 + 252 + 248);
  EXPECT_EQ(brightness(199, 100), 248 + 252 + 248);
  EXPECT_EQ(brightness(200, 100), 0);
  EXPECT_EQ(brightness(254, 100), 248 + 252 + 248);
  EXPECT_EQ(brightness(255, 100), 0);
  rgb8 g = at(360, 120);
  EXPECT_EQ(g.r, 0x80);
  EXPECT_EQ(g.g, 0x80);
  EXPECT_EQ(g.b, 0x80);
}

TEST_F(AdcSampling, PhaseAwayFromTheSharpOneBlursEdgesAndLowersQuality) {
  auto qualityAt = [&](int phase) {
    st.regs[ADC_REG_PHASE] = static_cast<uint8_t>(phase << 3 | (st.regs[ADC_REG_PHASE] & 7));
    writeReg(ADC_REG_PHASE);
    regWrite32(VEXA_VIDEO0 + VIDEO_CONTROL, VCTL_QUIET | VCTL_PHASE_MEASURE);
    capture();
    return regRead32(VEXA_PHASE_Q0) >> 4;
  };
  uint32_t sharp = qualityAt(best);
  const int sharpEdge = brightness(199, 100);
  uint32_t far = qualityAt((best + 16) % 32);
  EXPECT_GT(sharp, far);
  // The last white column now takes half of the black beside it.
  EXPECT_LT(brightness(199, 100), sharpEdge * 3 / 4);
  EXPECT_GT(brightness(199, 100), sharpEdge / 4);
  EXPECT_EQ(brightness(150, 100), sharpEdge) << "inside the square nothing changes";
  uint32_t near = qualityAt((best + 2) % 32);
  EXPECT_GT(sharp, near);
  EXPECT_GT(near, far);
}

// Auto-phase must work on any picture, also one whose only edges are plain
// steps lying on tile boundaries.
TEST_F(AdcSampling, StepEdgesOnTileBoundariesAlsoLowerQualityAwayFromTheSharpPhase) {
  fpgaHostFillRect(m, 0, 0, fpgaMode(m).hdisplay, fpgaMode(m).vdisplay, 0);
  for (int x = 32; x < 640; x += 64) fpgaHostFillRect(m, x, 0, 32, fpgaMode(m).vdisplay, WHITE);
  auto qualityAt = [&](int phase) {
    st.regs[ADC_REG_PHASE] = static_cast<uint8_t>(phase << 3 | (st.regs[ADC_REG_PHASE] & 7));
    writeReg(ADC_REG_PHASE);
    regWrite32(VEXA_VIDEO0 + VIDEO_CONTROL, VCTL_QUIET | VCTL_PHASE_MEASURE);
    capture();
    return regRead32(VEXA_PHASE_Q0) >> 4;
  };
  uint32_t sharp = qualityAt(best);
  EXPECT_GT(sharp, qualityAt((best + 16) % 32));
}

TEST_F(AdcSampling, WrongPllDividerStretchesThePicture) {
  adcSetPllDivider(&st, adcPllDivider(&st) + 64);  // 1408 samples per 1344-pixel line
  ASSERT_EQ(send(adcWriteBytes(&st)), 1);
  capture();
  EXPECT_EQ(fpgaGetSampling(m).pllDivider, 1407);
  // Host column 100 now arrives at sample 105 (100 x 1408 / 1344 = 104.8).
  EXPECT_EQ(brightness(104, 100), 0);
  EXPECT_GT(brightness(105, 100), 700);
  // Host column 199 covers samples up to 209 (200 x 1408 / 1344 = 209.5).
  EXPECT_GT(brightness(209, 100), 700) << "the right edge moved further";
  EXPECT_EQ(brightness(210, 100), 0);
}

TEST_F(AdcSampling, GainAndOffsetMoveLevelsTheWayCalibrationSteps) {
  auto greyNow = [&] {
    capture();
    return at(360, 120);
  };
  rgb8 unity = greyNow();
  // Lower gain values widen the contrast: mid grey gets brighter.
  for (int c = 0; c < 3; c++) st.regs[ADC_REG_GAIN + c] = 50;
  ASSERT_EQ(send(adcWriteBytes(&st)), 1);
  rgb8 more = greyNow();
  EXPECT_GT(more.r, unity.r + 24);
  EXPECT_GT(more.g, unity.g + 24);
  EXPECT_GT(more.b, unity.b + 24);
  for (int c = 0; c < 3; c++) st.regs[ADC_REG_GAIN + c] = 160;
  ASSERT_EQ(send(adcWriteBytes(&st)), 1);
  rgb8 less = greyNow();
  EXPECT_LT(less.r, unity.r - 16);
  EXPECT_EQ(brightness(50, 50), 0) << "black stays black whatever the gain";

  // Offsets per channel: a higher value darkens only that channel.
  for (int c = 0; c < 3; c++) st.regs[ADC_REG_GAIN + c] = ADC_MODEL_UNITY_GAIN;
  adcSetOffset(&st, 0, ADC_MODEL_BLACK_OFFSET[0] + 20);
  adcSetOffset(&st, 2, ADC_MODEL_BLACK_OFFSET[2] - 20);
  ASSERT_EQ(send(adcWriteBytes(&st)), 1);
  EXPECT_EQ(fpgaGetSampling(m).offset[0], -20);
  EXPECT_EQ(fpgaGetSampling(m).offset[2], 20);
  rgb8 shifted = greyNow();
  EXPECT_EQ(shifted.r, 0x80 - 24) << "5-bit red of 0x80 - 20";
  EXPECT_EQ(shifted.g, 0x80);
  EXPECT_EQ(shifted.b, 0x80 + 16) << "5-bit blue of 0x80 + 20";
  rgb8 black = at(50, 50);
  EXPECT_EQ(black.r, 0) << "clipped at black";
  EXPECT_EQ(black.b, 16) << "lifted black";
}

TEST_F(AdcSampling, PoweredDownChipGivesBlack) {
  st.regs[ADC_REG_CLAMP_CTL] &= static_cast<uint8_t>(~ADC_POWER_UP);
  writeReg(ADC_REG_CLAMP_CTL);
  capture();
  EXPECT_EQ(brightness(150, 100), 0);
  EXPECT_EQ(brightness(360, 120), 0);
  st.regs[ADC_REG_CLAMP_CTL] |= ADC_POWER_UP;
  writeReg(ADC_REG_CLAMP_CTL);
  capture();
  EXPECT_GT(brightness(150, 100), 700);
}

TEST_F(AdcSampling, HostShiftLeavesBlankEdgesUntilTheWindowFollows) {
  std::string text;
  ASSERT_TRUE(adcCommand({"shift", "8", "4"}, text));
  capture();
  EXPECT_EQ(brightness(107, 150), 0);
  EXPECT_GT(brightness(108, 150), 700) << "the square's left edge moved 8 pixels right";
  EXPECT_EQ(brightness(150, 99), 0);
  EXPECT_GT(brightness(150, 100), 700) << "and 4 lines down";
  // Moving the capture window by the same amount puts it back.
  regWrite32(VEXA_VIDEO0 + VIDEO_WINSTART,
             static_cast<uint32_t>(mode.yOffset + 4) << 16 | static_cast<uint32_t>(mode.xOffset + 8));
  capture();
  EXPECT_EQ(brightness(99, 150), 0);
  EXPECT_GT(brightness(100, 150), 700);
}

// The samples per line the mode set-up programs are right in every band.
struct bandCase {
  const char* host;
  int band;
};
struct AdcBands : AdcTest, ::testing::WithParamInterface<bandCase> {
  std::string hostMode() override { return GetParam().host; }
};

TEST_P(AdcBands, ModeSetUpSamplesEveryPixelOnce) {
  recognise();
  EXPECT_EQ(mode.speedMode, GetParam().band);
  adcState_t st = adcForMode(0);
  ASSERT_EQ(send(adcWriteBytes(&st)), 1);
  fpgaSampling s = fpgaGetSampling(m);
  EXPECT_EQ(s.pllDivider, 0) << "divider " << adcPllDivider(&st) << " for htotal " << mode.htotal;
  EXPECT_GE(s.bestPhase, 0);
  EXPECT_LT(s.bestPhase, 32);
  adcSetPllDivider(&st, adcPllDivider(&st) + 8);
  ASSERT_EQ(send(adcWriteBytes(&st)), 1);
  EXPECT_NE(fpgaGetSampling(m).pllDivider, 0);
}

// The registers of a finished tuning sample the host exactly in every band.
TEST_P(AdcBands, ExactRegistersSampleThePictureAsDrawn) {
  const fpgaVideoMode& host = fpgaMode(m);
  const int sharp = adcModelIdealPhase(host, fpgaGetHwFacts(m).serial);
  fpgaSampling s = adcModelSampling(adcModelExactRegisters({}, host, sharp), host, sharp, 0, 0);
  EXPECT_EQ(s.pllDivider, 0);
  EXPECT_EQ(s.phase, sharp);
  for (int c = 0; c < 3; c++) {
    EXPECT_EQ(s.gain[c], 256) << "channel " << c;
    EXPECT_EQ(s.offset[c], 0) << "channel " << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Bands, AdcBands,
                         ::testing::Values(bandCase{"640x480@60", 0}, bandCase{"1024x768@60", 1},
                                           bandCase{"1280x1024@60", 2}, bandCase{"1600x1200@75", 3}),
                         [](const auto& param) { return "band" + std::to_string(param.param.band); });

TEST(AdcIdealPhase, DiffersBetweenModesAndUnitsAndStaysPut) {
  fpgaVideoMode a{"1024x768", 65000, 1024, 1048, 1344, 768, 771, 777, 806, false, false};
  fpgaVideoMode b{"1280x1024", 108000, 1280, 1328, 1688, 1024, 1025, 1028, 1066, true, true};
  fpgaVideoMode c{"800x600", 40000, 800, 840, 1056, 600, 601, 605, 628, true, true};
  int pa = adcModelIdealPhase(a, 1), pb = adcModelIdealPhase(b, 1), pc = adcModelIdealPhase(c, 1);
  EXPECT_EQ(pa, adcModelIdealPhase(a, 1));
  EXPECT_FALSE(pa == pb && pb == pc) << "the sharp phase is a property of each mode";
  // Over a few units the same mode is sharp at several phases: no constant
  // phase tunes every unit.
  std::set<int> units;
  for (int unit = 0; unit < 8; unit++) units.insert(adcModelIdealPhase(a, 0x1000 + unit));
  EXPECT_GE(units.size(), 4u) << "the sharp phase is a property of each unit too";
  for (int p : {pa, pb, pc}) {
    EXPECT_GE(p, 0);
    EXPECT_LT(p, 32);
  }
}
}  // namespace
namespace {
// A bright picture with few edges: most of its sharpness lies at its left and
// right ends, against the black blanking. Blurring those must lower the
// quality too, or auto-phase would settle on the most blurred phase.
TEST_F(AdcSampling, ThePicturesEndsAgainstTheBlankingCountForSharpness) {
  const int W = fpgaMode(m).hdisplay, H = fpgaMode(m).vdisplay;
  for (int y = 0; y < H; y++) fpgaHostFillRect(m, 0, y, W, 1, static_cast<uint32_t>(64 + (y * 5) % 192) << 8);
  fpgaHostFillRect(m, 100, 100, 64, 64, 0xFFFFFF);
  uint32_t quality[32];
  for (int p = 0; p < 32; p++) {
    st.regs[ADC_REG_PHASE] = static_cast<uint8_t>(p << 3 | (st.regs[ADC_REG_PHASE] & 7));
    writeReg(ADC_REG_PHASE);
    regWrite32(VEXA_VIDEO0 + VIDEO_CONTROL, VCTL_QUIET | VCTL_PHASE_MEASURE);
    capture();
    quality[p] = regRead32(VEXA_PHASE_Q0) >> 4;
  }
  for (int p = 0; p < 32; p++) {
    if (p == best) continue;
    EXPECT_GT(quality[best], quality[p]) << "phase " << p << " against the sharp " << best;
  }
}
}  // namespace
