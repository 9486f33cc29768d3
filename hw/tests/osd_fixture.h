// The OSD driver wired to the simulated OSD chip: packets go to the chip model
// as the I2C link would deliver them (without the channel byte); the overlay
// switch and the packets are recorded. Event-loop timers run on the virtual clock.
#pragma once
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/mux.h"
#include "hw/osd.h"
#include "osdmodel/osdmodel.h"

struct osdFixture : ::testing::Test {
  static inline std::vector<std::vector<uint8_t>> packets;
  static inline std::vector<int> refused;  // indexes of packets the chip did not acknowledge
  static inline int overlay = -1;          // last mtvOSDEnable

  void SetUp() override {
    clockUseVirtual(1000000);
    muxSetup();
    osdChipReset();
    mtvCommSend = [](const uint8_t* p, int n) {
      packets.emplace_back(p, p + n);
      if (osdChipWrite({p + 1, static_cast<size_t>(n - 1)}) != 0) refused.push_back(static_cast<int>(packets.size()) - 1);
    };
    mtvOSDEnable = [](int, int on) { overlay = on; };
    mtvClose(0, 0);
    mtvSetup(1);
    packets.clear();
    refused.clear();
  }
  void TearDown() override { clockUseReal(); }

  // Runs the event loop's timers `ms` milliseconds on.
  static void advance(int ms) {
    clockAdvanceMs(ms);
    muxRunOnce(0);
  }
  // Row r of the chip's character memory as text, trailing blanks cut.
  static std::string row(int r) {
    osdChipState s = osdChipSnapshot();
    std::string line;
    for (int c = 0; c < OSD_CHIP_COLS; c++) line += osdGlyphText(s.glyph[r][c]);
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
  }
  static osdChipState chip() { return osdChipSnapshot(); }
};
