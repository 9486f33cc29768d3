// A unit root with the FPGA model (module loaded, register window mapped),
// the I2C buses and the video ADC; helpers that act as the capture engine
// does: recognise the host's mode from the FPGA's measurements with libhw,
// program the ADC with the bytes libhw's driver sends, start the capture and
// keep a full picture from the tiles the FPGA queues.
#pragma once
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "adcmodel/adcmodel.h"
#include "common/unitroot.h"
#include "fpga/fpga_model.h"
#include "hw/adc.h"
#include "hw/vmode.h"
#include "i2cmodel/i2cmodel.h"
#include "ksvc/ksvc.h"
#include "vexa/regwin.h"

struct rgb8 {
  int r, g, b;
};

struct AdcTest : ::testing::Test {
  fpgaModel* m = nullptr;
  std::string root;
  kTask task{getpid(), getuid()};
  kCurrentScope scope{&task};
  vmode_t mode{};
  int width = 0, height = 0;
  std::vector<uint16_t> screen;  // captured picture, big-endian BGR565 words

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = std::string(UNIT_TEST_OUTPUT) + "/adc-" + info->test_suite_name() + "-" + info->name();
    std::replace(root.begin() + static_cast<long>(strlen(UNIT_TEST_OUTPUT)) + 1, root.end(), '/', '-');  // parameterised names
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    unitRootSet(root);
    ksvcUseVirtualClock();
    ksvcSetLogFile(root + "/kernel.log");
    fpgaConfig cfg;
    cfg.mode = hostMode();
    std::string err;
    m = fpgaCreate(cfg, &err);
    ASSERT_NE(m, nullptr) << err;
    ASSERT_EQ(ksvcLoadModule(&fpgaKernelModule), 0);
    ASSERT_NE(regwinOpen(0), nullptr) << strerror(errno);
    ASSERT_EQ(i2cModelLoad(root), 0);
    ASSERT_EQ(adcModelLoad(), 0);
  }
  void TearDown() override {
    adcModelUnload();
    i2cModelUnload();
    regwinClose();
    fpgaDestroy(m);
    ksvcShutdown();
    ksvcSetLogFile("");
    std::filesystem::remove_all(root);
  }
  virtual std::string hostMode() { return "1024x768@60"; }

  // ---- the bus, as the driver uses it ----
  static int send(std::vector<uint8_t> bytes) {
    i2cMessage msg{ADC_MODEL_ADDRESS, false, bytes};
    return i2cTransfer(ADC_MODEL_BUS, {&msg, 1});
  }
  template <size_t N>
  static int send(const std::array<uint8_t, N>& bytes) {
    return send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  // adcRead's combined transfer: register 0, then all registers.
  static int readAll(adcState_t* st) {
    uint8_t start = 0;
    i2cMessage msgs[2] = {{ADC_MODEL_ADDRESS, false, {&start, 1}}, {ADC_MODEL_ADDRESS, true, {st->regs, ADC_REGISTERS}}};
    return i2cTransfer(ADC_MODEL_BUS, msgs);
  }

  // ---- the capture engine's side ----
  void frames(uint64_t n) {
    uint64_t target = fpgaGetCounters(m).frames + n;
    for (int i = 0; i < 1000 && fpgaGetCounters(m).frames < target; i++) ksvcAdvanceJiffies(1);
  }

  // Measures the host's timing and recognises the mode.
  void recognise() {
    frames(3);
    uint32_t status = regRead32(VEXA_VIDEO0 + VIDEO_STATUS);
    ASSERT_TRUE(status & VST_VALID) << std::hex << status;
    uint16_t h = regRead16(VEXA_VIDEO0 + VIDEO_HMEASURE), v = regRead16(VEXA_VIDEO0 + VIDEO_VMEASURE);
    uint16_t vsw = regRead16(VEXA_VSYNC_WIDTH);
    testing::internal::CaptureStdout();
    int rc = vmodeIntuit(&mode, h & 0x7FFF, !(h & 0x8000), v & 0x7FFF, !(v & 0x8000), vsw & 0x7FFF);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0) << out;
  }

  // The ADC set-up of a mode: samples per line from htotal (twice as many in
  // the slowest band, half in the fastest), the chip powered, unity gains and
  // black-level offsets, and `phase`.
  adcState_t adcForMode(int phase) {
    adcState_t st{};
    EXPECT_EQ(readAll(&st), 2);
    int samples = mode.htotal;
    if (mode.speedMode == 0) samples *= 2;
    if (mode.speedMode == 3) samples /= 2;
    adcSetPllDivider(&st, samples - 1);
    for (int c = 0; c < 3; c++) {
      st.regs[ADC_REG_GAIN + c] = ADC_MODEL_UNITY_GAIN;
      adcSetOffset(&st, c, ADC_MODEL_BLACK_OFFSET[c]);
    }
    st.regs[ADC_REG_CLAMP_CTL] |= ADC_COAST_SELECT | ADC_POWER_UP;
    st.regs[ADC_REG_PHASE] = static_cast<uint8_t>((phase & 31) << 3 | (st.regs[ADC_REG_PHASE] & 7));
    return st;
  }

  // Geometry and window start at the mode's offsets, 16-bit capture.
  void startCapture(uint32_t control = VCTL_QUIET) {
    width = mode.width;
    height = mode.height;
    screen.assign(static_cast<size_t>(width) * height, 0);
    regWrite32(VEXA_VIDEO0 + VIDEO_GEOMETRY, static_cast<uint32_t>(mode.speedMode) << 30 |
                                                 static_cast<uint32_t>(height & 0x3FFF) << 16 |
                                                 static_cast<uint32_t>(width));
    regWrite32(VEXA_VIDEO0 + VIDEO_WINSTART,
               static_cast<uint32_t>(mode.yOffset) << 16 | static_cast<uint32_t>(mode.xOffset));
    regWrite32(VEXA_VIDEO0 + VIDEO_CONTROL, control);
    regWrite32(VEXA_VIDEO0 + VIDEO_STATUS, 0xDC0000);
  }

  // Lets two frames pass and copies every queued tile into the picture.
  void capture() {
    frames(2);
    while (regRead32(VEXA_VIDEO0 + VIDEO_STATUS) & VST_FIFO_NOT_EMPTY) {
      uint32_t d = regRead32(VEXA_VIDEO0 + VIDEO_FIFO);
      uint8_t px[VEXA_TILE_BYTES];
      for (uint32_t off = 0; off < VEXA_TILE_BYTES; off += 4) {
        uint32_t w = regRead32(VEXA_TILE_DATA0 + off);
        memcpy(px + off, &w, 4);
      }
      regWrite32(VEXA_VIDEO0 + VIDEO_STATUS, VCMD_ACK);
      int r = static_cast<int>(tileRow(d)), c = static_cast<int>(tileCol(d));
      for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
          int sx = c * 16 + x, sy = r * 16 + y;
          if (sx >= width || sy >= height) continue;
          uint16_t word = (d & TILE_SOLID) ? static_cast<uint16_t>(d & 0xFFFF)
                                           : static_cast<uint16_t>(px[2 * (y * 16 + x)] << 8 | px[2 * (y * 16 + x) + 1]);
          screen[static_cast<size_t>(sy) * width + sx] = word;
        }
    }
  }

  // A captured pixel as 8-bit levels (5 or 6 significant bits).
  rgb8 at(int x, int y) const {
    uint16_t w = screen[static_cast<size_t>(y) * width + x];
    return {((w >> 8) & 0x1F) << 3, (((w & 7) << 3) | (w >> 13)) << 2, ((w >> 3) & 0x1F) << 3};
  }
  int brightness(int x, int y) const {
    rgb8 p = at(x, y);
    return p.r + p.g + p.b;
  }
};
