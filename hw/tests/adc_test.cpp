// The video ADC driver without a bus: the bytes each write sends, the mirror's
// multi-byte fields in the order the chip holds them, the phase setter, the
// dump, and set-up failures (which node, which address, which message).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "boardio_sim.h"
#include "hw/adc.h"

namespace {
// Exercises the driver on a state held in memory whose descriptor is -1, so byte builders, field
// setters and the dump can be checked while a real transfer has nowhere to go. Each register
// starts as 0xA0 plus its own number, so a swapped or skipped register shows up as a wrong value.
// The tests change the mirror through the setters, then look at it through the getters, the raw
// registers, the outgoing bytes or the dump text. The set-up test instead points the driver at a
// temporary device tree.
adcState_t sample() {
  adcState_t st{};
  st.fd = -1;
  st.addr = 0x4C;
  for (int r = 0; r < ADC_REGISTERS; r++) st.regs[r] = static_cast<uint8_t>(0xA0 + r);
  return st;
}

TEST(adcBytes, WholeWriteIsStartRegisterThenEveryRegisterInOrder) {
  adcState_t st = sample();
  auto bytes = adcWriteBytes(&st);
  // One start-register byte plus 26 registers; the data for register r therefore sits at index r +
  // 1.
  ASSERT_EQ(bytes.size(), 27u);
  EXPECT_EQ(bytes[0], 0);
  for (int r = 0; r < ADC_REGISTERS; r++) EXPECT_EQ(bytes[r + 1], 0xA0 + r) << "register " << r;
  auto one = adcWriteRegBytes(&st, 13);
  EXPECT_EQ(one[0], 13);
  EXPECT_EQ(one[1], 0xA0 + 13);
}

TEST(adcBytes, PllDividerIsABigEndianPairShiftedLeftFour) {
  adcState_t st = sample();
  st.regs[ADC_REG_PLL_LSB] = 0x0B;  // low nibble belongs to nothing we set
  // The upper eight bits, 0x53, fill the first register; the last nibble, 0xF, goes to the top of
  // the second, whose own low nibble 0xB must survive, giving 0xFB.
  adcSetPllDivider(&st, 1343);      // 0x53F
  EXPECT_EQ(st.regs[ADC_REG_PLL_MSB], 0x53);
  EXPECT_EQ(st.regs[ADC_REG_PLL_LSB], 0xFB);
  EXPECT_EQ(adcPllDivider(&st), 1343);
  adcSetPllDivider(&st, 0x1FFF);  // 12 bits only
  EXPECT_EQ(adcPllDivider(&st), 0xFFF);
  auto bytes = adcWriteBytes(&st);
  EXPECT_EQ(bytes[1 + ADC_REG_PLL_MSB], 0xFF) << "bits 11..4 go out first";
  EXPECT_EQ(bytes[1 + ADC_REG_PLL_LSB], 0xFB);
}

TEST(adcBytes, OffsetsUseTheHighSevenBits) {
  adcState_t st = sample();
  // Bit 0 is set beforehand to show that the setter keeps it: 62 becomes 124 after the shift, and
  // the kept bit makes 125.
  st.regs[ADC_REG_OFFSET + 1] = 0x01;
  adcSetOffset(&st, 1, 62);
  EXPECT_EQ(st.regs[ADC_REG_OFFSET + 1], 62 << 1 | 1);
  EXPECT_EQ(adcOffset(&st, 1), 62);
  // 200 is 0xC8; dropping its top bit leaves 72.
  adcSetOffset(&st, 2, 200);  // 7 bits
  EXPECT_EQ(adcOffset(&st, 2), 200 & 0x7F);
}

TEST(adcSetPhase, KeepsTheLowBitsAndFailsWithoutABus) {
  adcState_t st = sample();
  st.regs[ADC_REG_PHASE] = 0xFF;
  testing::internal::CaptureStderr();
  // 37 is binary 100101, and the field has five bits, so 5 is stored. With the three low bits
  // kept, the register becomes 0x2F.
  EXPECT_EQ(adcSetPhase(&st, 37), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(adcPhase(&st), 5);
  EXPECT_EQ(st.regs[ADC_REG_PHASE], 5 << 3 | 7) << "the mirror changes even when the write fails";
  EXPECT_NE(err.find("adcWriteReg via i2c"), std::string::npos) << err;
  testing::internal::CaptureStderr();
  EXPECT_EQ(_adcWriteReg(&st, ADC_REGISTERS), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("adcWriteReg via i2c"), std::string::npos);
}

TEST(adcSetup, PicksTheNodeAndAddressFromTheFlags) {
  // Must exist before adcSetup runs, because the device paths are looked up under the current unit
  // root.
  hwtest::TempRoot root;
  // Only bus 1 exists, as a plain file: it opens, but selecting a chip fails.
  root.write("/dev/i2c/1", "");
  struct setupCase {
    int flags;
    uint8_t addr;
    const char* message;
  };
  // Bit 1 of the flags picks the bus and bit 0 the address. On bus 0 the open fails before an
  // address is stored, so 0 is expected there; on bus 1 the address is already set when selecting
  // the chip fails.
  const setupCase cases[] = {
      {0, 0, "open /dev/i2c/0"},
      {1, 0, "open /dev/i2c/0"},
      {2, 0x4C, "set i2c addr"},
      {3, 0x4D, "set i2c addr"},
  };
  for (const setupCase& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags));
    // Starts from filled registers, so the zero check below proves that set-up clears them even
    // when it fails.
    adcState_t st = sample();
    testing::internal::CaptureStderr();
    EXPECT_EQ(adcSetup(&st, c.flags), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(st.fd, -1) << "no descriptor is left open";
    EXPECT_EQ(st.addr, c.addr);
    for (int r = 0; r < ADC_REGISTERS; r++) EXPECT_EQ(st.regs[r], 0) << "the state is zero-filled";
  }
}

TEST(adcDump, PrintsEveryFieldInRegisterOrder) {
  // Starts from zeros rather than sample(), so fields not set below must print as 0.
  adcState_t st{};
  st.regs[ADC_REG_REVISION] = 2;
  adcSetPllDivider(&st, 1343);
  st.regs[ADC_REG_VCO] = 1 << 6 | 4 << 3;
  st.regs[ADC_REG_PHASE] = 17 << 3;
  st.regs[ADC_REG_GAIN + 2] = 102;
  adcSetOffset(&st, 0, 62);
  st.regs[ADC_REG_CLAMP_CTL] = ADC_COAST_SELECT | ADC_POWER_UP;
  // The threshold takes the top five bits, and 0x04 is the red clamp select; the blue one stays 0.
  st.regs[ADC_REG_SOG] = 0x1F << 3 | 0x04;
  st.regs[ADC_REG_MODE] = ADC_OUTPUT_MODE | 3 << 1;
  st.regs[25] = 0xFE;
  std::string text = adcDumpText(&st);

  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 56u) << "55 fields and the whole divider";
  EXPECT_EQ(lines[0], "revision = 2 = 0x2");
  EXPECT_EQ(lines[1], "pllMSB = 83 = 0x53");
  // The dump prints the field and not the raw register: 0xF0 is shown as 15.
  EXPECT_EQ(lines[2], "pllLSB = 15 = 0xf");
  EXPECT_EQ(lines[3], "-> PLL = 1343 = 0x53f");
  EXPECT_EQ(lines[4], "vcornge = 1 = 0x1");
  EXPECT_EQ(lines[5], "current = 4 = 0x4");
  EXPECT_EQ(lines[6], "phase = 17 = 0x11");
  EXPECT_EQ(lines.back(), "test4 = 254 = 0xfe");
  for (const char* want : {"bGain = 102 = 0x66", "rOffset = 62 = 0x3e", "coastSelect = 1 = 0x1", "powerUp = 1 = 0x1",
                           "clampInputPol = 0 = 0x0", "sogThreshold = 31 = 0x1f", "rClampSel = 1 = 0x1",
                           "bClampSel = 0 = 0x0", "outputMode = 1 = 0x1", "channelMode = 0 = 0x0",
                           "analogBWControl = 3 = 0x3", "extClockSel = 0 = 0x0"})
    EXPECT_NE(text.find(std::string(want) + "\n"), std::string::npos) << want;

  testing::internal::CaptureStdout();
  EXPECT_EQ(adcDump(&st), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), text);
}
}  // namespace
