// Test fixture: an FPGA model on a fresh unit root and the virtual clock, its
// module loaded, the register window mapped through the programs' accessor,
// and a capture loop that drains the tile FIFO the way the capture engine does.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "common/unitroot.h"
#include "fpga/fpga_model.h"
#include "vexa/ioctl.h"
#include "vexa/regwin.h"
#include "vexa/symbols.h"
#include "video_modes.h"

struct FpgaTest : ::testing::Test {
  fpgaModel* m = nullptr;
  std::string root;

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = std::string(UNIT_TEST_OUTPUT) + "/sim-" + info->test_suite_name() + "-" + info->name();
    mkdir(UNIT_TEST_OUTPUT, 0755);
    mkdir(root.c_str(), 0755);
    unitRootSet(root);
    ksvcUseVirtualClock();
    ksvcSetLogFile(root + "/kernel.log");
    std::string err;
    m = fpgaCreate(config(), &err);
    ASSERT_NE(m, nullptr) << err;
    ASSERT_EQ(ksvcLoadModule(&fpgaKernelModule), 0);
    ASSERT_NE(regwinOpen(0), nullptr) << strerror(errno);
  }
  void TearDown() override {
    regwinClose();
    fpgaDestroy(m);
    ksvcShutdown();
    ksvcSetLogFile("");
  }
  virtual fpgaConfig config() { return fpgaConfig{}; }

  // Programs the capture of the current mode as the capture engine does at a
  // mode set: geometry, window start at the mode's offsets, control, 0xDC0000.
  void startCapture(uint32_t control = VCTL_QUIET) {
    const fpgaVideoMode& mode = fpgaMode(m);
    regWrite32(VEXA_VIDEO0 + VIDEO_GEOMETRY, static_cast<uint32_t>(speedBand(mode)) << 30 |
                                                 static_cast<uint32_t>(mode.vdisplay & 0x3fff) << 16 |
                                                 static_cast<uint32_t>(mode.hdisplay));
    regWrite32(VEXA_VIDEO0 + VIDEO_WINSTART,
               static_cast<uint32_t>(nominalWindowY(mode)) << 16 | static_cast<uint32_t>(nominalWindowX(mode)));
    regWrite32(VEXA_VIDEO0 + VIDEO_CONTROL, control);
    regWrite32(VEXA_VIDEO0 + VIDEO_STATUS, 0xDC0000);
  }

  // Advances virtual time until `n` more host frames have passed.
  void frames(uint64_t n) {
    uint64_t target = fpgaGetCounters(m).frames + n;
    for (int i = 0; i < 1000 && fpgaGetCounters(m).frames < target; i++) ksvcAdvanceJiffies(1);
  }

  // Pops every queued tile with its pixels, acknowledging each.
  std::vector<tile_t> drain() {
    std::vector<tile_t> out;
    while (regRead32(VEXA_VIDEO0 + VIDEO_STATUS) & VST_FIFO_NOT_EMPTY) {
      tile_t t{};
      t.descriptor = regRead32(VEXA_VIDEO0 + VIDEO_FIFO);
      for (uint32_t off = 0; off < VEXA_TILE_BYTES; off += 4) {
        uint32_t w = regRead32(VEXA_TILE_DATA0 + off);
        memcpy(t.pixels + off, &w, 4);
      }
      regWrite32(VEXA_VIDEO0 + VIDEO_STATUS, VCMD_ACK);
      out.push_back(t);
    }
    return out;
  }

  // Starts capture and swallows the fresh full frame.
  void settle(uint32_t control = VCTL_QUIET) {
    startCapture(control);
    frames(2);
    drain();
  }

  // Big-endian BGR565 word of a captured pixel.
  static uint16_t pixel565(const tile_t& t, int x, int y) {
    return static_cast<uint16_t>(t.pixels[2 * (y * 16 + x)] << 8 | t.pixels[2 * (y * 16 + x) + 1]);
  }
  static uint16_t rgb565(uint32_t rgb) {
    uint32_t r = rgb >> 19 & 0x1F, g = rgb >> 10 & 0x3F, b = rgb >> 3 & 0x1F;
    return static_cast<uint16_t>((g & 7) << 13 | r << 8 | b << 3 | g >> 3);
  }
};
