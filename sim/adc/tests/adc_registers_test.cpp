// The ADC chip as the driver sees it on the bus: the bytes libhw's driver
// builds land in the register file (the PLL divider as a big-endian pair),
// read-only registers stay what the chip says, reads come back through the
// combined transfer and the i2c-dev node, faults, and the control commands.
#include "adc_fixture.h"

namespace {
using AdcRegisters = AdcTest;

TEST_F(AdcRegisters, WholeMirrorWriteLandsInTheRegisterFile) {
  recognise();
  adcState_t st = adcForMode(9);
  const uint8_t revision = st.regs[ADC_REG_REVISION];
  st.regs[ADC_REG_REVISION] = 0x77;  // read-only: the chip keeps its own
  st.regs[ADC_REG_STATUS] = 0x00;
  st.regs[ADC_REG_TEST1] = 0xFE;
  auto bytes = adcWriteBytes(&st);
  ASSERT_EQ(bytes.size(), 27u);
  EXPECT_EQ(bytes[0], 0) << "start register";
  ASSERT_EQ(send(bytes), 1);

  auto regs = adcModelRegisters();
  for (int r = 0; r < ADC_REGISTERS; r++) {
    SCOPED_TRACE("register " + std::to_string(r));
    if (r == ADC_REG_REVISION) {
      EXPECT_EQ(regs[r], revision);
    } else if (r != ADC_REG_STATUS) {
      EXPECT_EQ(regs[r], st.regs[r]);
    }
  }
  // 1024x768: 1344 samples per line, divider 1343 = 0x53F in bits 15..4 of registers 1..2.
  EXPECT_EQ(regs[1], 0x53);
  EXPECT_EQ(regs[2] >> 4, 0xF);
  EXPECT_EQ(adcPllDivider(&st), 1343);

  adcState_t back{};
  ASSERT_EQ(readAll(&back), 2);
  EXPECT_EQ(memcmp(back.regs + 1, st.regs + 1, ADC_REG_STATUS - 1), 0);
  // Both syncs present; this host drives them negative.
  EXPECT_EQ(back.regs[ADC_REG_STATUS], 0x90);
}

TEST_F(AdcRegisters, SingleRegisterWriteChangesOnlyThatRegister) {
  adcState_t st{};
  ASSERT_EQ(readAll(&st), 2);
  auto before = adcModelRegisters();
  st.regs[ADC_REG_PHASE] = 0x05;  // low bits the phase setter must keep
  // What adcSetPhase does to the mirror, then the two bytes it sends.
  st.regs[ADC_REG_PHASE] = static_cast<uint8_t>((37 & 31) << 3 | (st.regs[ADC_REG_PHASE] & 7));
  auto two = adcWriteRegBytes(&st, ADC_REG_PHASE);
  EXPECT_EQ(two[0], ADC_REG_PHASE);
  EXPECT_EQ(two[1], 5 << 3 | 5);
  EXPECT_EQ(adcPhase(&st), 5);
  ASSERT_EQ(send(two), 1);
  auto after = adcModelRegisters();
  before[ADC_REG_PHASE] = two[1];
  EXPECT_EQ(after, before);
  EXPECT_EQ(fpgaGetSampling(m).phase, 5);
}

TEST_F(AdcRegisters, DriverNodeWriteAndCombinedRead) {
  // The calls adcSetup, adcWrite and adcRead make, on the bus node.
  kFile* f = nullptr;
  ASSERT_EQ(kFileOpen("i2c/0", O_RDWR, &f), 0);
  ASSERT_EQ(f->f_op->ioctl(f, I2C_SLAVE, 0x4C), 0);
  adcState_t st{};
  st.addr = 0x4C;
  for (int r = 0; r < ADC_REGISTERS; r++) st.regs[r] = static_cast<uint8_t>(0x30 + r);
  adcSetPllDivider(&st, 0xABC);
  auto bytes = adcWriteBytes(&st);
  loff_t pos = 0;
  EXPECT_EQ(f->f_op->write(f, reinterpret_cast<const char*>(bytes.data()), bytes.size(), &pos), 27);

  adcState_t back{};
  uint8_t start = 0;
  i2c_msg msgs[2] = {{0x4C, 0, 1, &start}, {0x4C, I2C_M_RD, ADC_REGISTERS, back.regs}};
  i2c_rdwr_ioctl_data req{msgs, 2};
  EXPECT_EQ(f->f_op->ioctl(f, I2C_RDWR, reinterpret_cast<unsigned long>(&req)), 2);
  EXPECT_EQ(back.regs[1], 0xAB);
  EXPECT_EQ(back.regs[2], 0xC0 | (st.regs[2] & 0x0F));
  EXPECT_EQ(adcPllDivider(&back), 0xABC);
  EXPECT_EQ(back.regs[ADC_REG_GAIN], st.regs[ADC_REG_GAIN]);
  kFileRelease(f);
}

TEST_F(AdcRegisters, NotAcknowledgingChipRefusesAndAWholeWriteLaterCatchesUp) {
  adcState_t st{};
  ASSERT_EQ(readAll(&st), 2);
  std::string text;
  ASSERT_TRUE(adcCommand({"fault", "nack"}, text)) << text;
  st.regs[ADC_REG_GAIN] = 40;
  st.regs[ADC_REG_GAIN + 1] = 41;
  EXPECT_EQ(send(adcWriteBytes(&st)), -EREMOTEIO);
  EXPECT_EQ(readAll(&st), -EREMOTEIO);
  EXPECT_NE(adcModelRegisters()[ADC_REG_GAIN], 40);
  ASSERT_TRUE(adcCommand({"fault", "clear"}, text));
  // The mirror still holds the change; sending it again brings the chip along.
  EXPECT_EQ(send(adcWriteBytes(&st)), 1);
  EXPECT_EQ(adcModelRegisters()[ADC_REG_GAIN], 40);
  EXPECT_EQ(adcModelRegisters()[ADC_REG_GAIN + 1], 41);
}

TEST_F(AdcRegisters, OtherAddressesDoNotAnswer) {
  std::vector<uint8_t> b = {0, 1};
  i2cMessage msg{0x4D, false, b};
  EXPECT_EQ(i2cTransfer(0, {&msg, 1}), -EREMOTEIO);
  msg.addr = 0x4C;
  EXPECT_EQ(i2cTransfer(1, {&msg, 1}), -EREMOTEIO) << "the chip is on bus 0 only";
}

TEST_F(AdcRegisters, StatusAndCommands) {
  recognise();
  adcState_t st = adcForMode(3);
  ASSERT_EQ(send(adcWriteBytes(&st)), 1);
  std::string text;
  ASSERT_TRUE(adcCommand({"status"}, text));
  EXPECT_NE(text.find("registers 02 53 f"), std::string::npos) << text;
  EXPECT_NE(text.find("sampling phase 3 best "), std::string::npos) << text;
  EXPECT_NE(text.find("pll 0 gain 256 256 256 offset 0 0 0"), std::string::npos) << text;

  ASSERT_TRUE(adcCommand({"ideal-phase", "21"}, text)) << text;
  EXPECT_EQ(fpgaGetSampling(m).bestPhase, 21);
  ASSERT_TRUE(adcCommand({"ideal-phase", "auto"}, text)) << text;
  EXPECT_EQ(fpgaGetSampling(m).bestPhase, adcModelIdealPhase(fpgaMode(m), fpgaGetHwFacts(m).serial));
  ASSERT_TRUE(adcCommand({"shift", "-6", "3"}, text)) << text;
  EXPECT_EQ(fpgaGetSampling(m).offsetX, -6);
  EXPECT_EQ(fpgaGetSampling(m).offsetY, 3);

  const std::vector<std::vector<std::string>> bad = {
      {}, {"stats"}, {"ideal-phase", "32"}, {"ideal-phase", "x"}, {"shift", "1"}, {"shift", "1", "500"},
      {"fault", "smoke"}, {"status", "now"}};
  for (const auto& words : bad) {
    EXPECT_FALSE(adcCommand(words, text)) << (words.empty() ? "(nothing)" : words[0]);
    EXPECT_NE(text.find("usage: adc"), std::string::npos);
  }
  adcModelUnload();
  EXPECT_FALSE(adcCommand({"status"}, text));
  EXPECT_EQ(text, "the video ADC is not loaded");
}
}  // namespace
