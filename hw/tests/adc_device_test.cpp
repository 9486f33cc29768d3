// The video ADC driver against the board simulator's chip: set-up reads the
// register file, whole and single-register writes reach it and change how the
// FPGA samples, a chip that stops acknowledging fails the write and the next
// whole write brings it up to date, and the flags pick bus and address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "boardio_sim.h"
#include "hw/adc.h"

namespace {
struct AdcDevice : ::testing::Test {
  void SetUp() override {
    HWTEST_NEED_BOARD();
    std::string reply = hwtest::BoardSim::instance().ctl({"adc", "status"});
    ASSERT_NE(reply.rfind("error: ", 0), 0u) << "boardsim has no video ADC model: " << reply;
    HWTEST_CTL({"adc", "fault", "clear"});
  }
  void TearDown() override {
    if (st.fd > 0) close(st.fd);
  }
  // One register as the chip holds it, from "adc status".
  static int chipRegister(int reg) {
    std::string text = hwtest::BoardSim::instance().ctl({"adc", "status"});
    size_t at = text.find("registers ");
    if (at == std::string::npos) return -1;
    std::istringstream in(text.substr(at + 10, text.find('\n', at) - at - 10));
    std::string word;
    for (int i = 0; in >> word; i++)
      if (i == reg) return std::stoi(word, nullptr, 16);
    return -1;
  }
  static std::string sampling() {
    std::string text = hwtest::BoardSim::instance().ctl({"adc", "status"});
    size_t at = text.find("sampling ");
    return at == std::string::npos ? text : text.substr(at, text.find('\n', at) - at);
  }
  adcState_t st{};
};

TEST_F(AdcDevice, WritesReachTheChipAndItsSampling) {
  ASSERT_EQ(adcSetup(&st, 0), 0);
  EXPECT_EQ(st.addr, 0x4C);
  for (int r : {1, 2, 8, 15}) EXPECT_EQ(st.regs[r], chipRegister(r)) << "register " << r << " read at set-up";

  // The simulated host runs 1024x768 at 60 Hz: 1344 samples per line.
  adcSetPllDivider(&st, 1343);
  for (int c = 0; c < 3; c++) st.regs[ADC_REG_GAIN + c] = 102;
  adcSetOffset(&st, 0, 62);
  adcSetOffset(&st, 1, 62);
  adcSetOffset(&st, 2, 66);
  st.regs[ADC_REG_CLAMP_CTL] |= ADC_COAST_SELECT | ADC_POWER_UP;
  ASSERT_EQ(adcWrite(&st), 0);
  EXPECT_EQ(chipRegister(1), 0x53);
  EXPECT_EQ(chipRegister(2) >> 4, 0xF);
  EXPECT_NE(sampling().find("pll 0 gain 256 256 256 offset 0 0 0"), std::string::npos) << sampling();

  ASSERT_EQ(adcSetPhase(&st, 37), 0);
  EXPECT_EQ(chipRegister(ADC_REG_PHASE) >> 3, 5);
  EXPECT_EQ(sampling().rfind("sampling phase 5 ", 0), 0u) << sampling();

  HWTEST_CTL({"adc", "fault", "nack"});
  st.regs[ADC_REG_GAIN] = 40;
  testing::internal::CaptureStderr();
  EXPECT_EQ(adcWrite(&st), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("adcWrite via i2c"), std::string::npos);
  HWTEST_CTL({"adc", "fault", "clear"});
  EXPECT_EQ(chipRegister(ADC_REG_GAIN), 102);
  ASSERT_EQ(adcWrite(&st), 0);
  EXPECT_EQ(chipRegister(ADC_REG_GAIN), 40);

  adcState_t again{};
  ASSERT_EQ(adcSetup(&again, 0), 0);
  EXPECT_EQ(again.regs[ADC_REG_GAIN], 40) << "a second process reads what the first wrote";
  EXPECT_EQ(adcPllDivider(&again), 1343);
  close(again.fd);
}

TEST_F(AdcDevice, FlagsThreeTalksToAddress4DOnBusOne) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(adcSetup(&st, 3), -1) << "no second ADC on this board";
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(st.addr, 0x4D);
  EXPECT_NE(err.find("adcRead"), std::string::npos) << err;
}
}  // namespace
