// The triple video ADC with its sampling PLL, on the I2C bus: a mirror of its
// 26 registers, whole-mirror reads and writes, single-register writes, the
// phase setter and a field dump. The mirror may live in memory shared by
// several processes; every write is one I2C transaction on one descriptor.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr int ADC_REGISTERS = 26;
inline constexpr int ADC_I2C_ADDRESS = 0x4C;  // | flags bit 0
inline constexpr int ADC_FLAG_ADDR1 = 0x01;   // adcSetup: the chip at 0x4D
inline constexpr int ADC_FLAG_BUS1 = 0x02;    // adcSetup: on "/dev/i2c/1"

// Register numbers.
inline constexpr int ADC_REG_REVISION = 0;
inline constexpr int ADC_REG_PLL_MSB = 1;   // divider bits 11..4
inline constexpr int ADC_REG_PLL_LSB = 2;   // bits 7..4: divider bits 3..0
inline constexpr int ADC_REG_VCO = 3;       // vcornge 7..6, current 5..3
inline constexpr int ADC_REG_PHASE = 4;     // phase 7..3
inline constexpr int ADC_REG_CLAMP_PLACE = 5;
inline constexpr int ADC_REG_CLAMP_DURATION = 6;
inline constexpr int ADC_REG_HSYNC_WIDTH = 7;
inline constexpr int ADC_REG_GAIN = 8;      // red, green, blue: 8, 9, 10
inline constexpr int ADC_REG_OFFSET = 11;   // red, green, blue: 11, 12, 13 (bits 7..1)
inline constexpr int ADC_REG_SYNC_CTL = 14;
inline constexpr int ADC_REG_CLAMP_CTL = 15;  // coastSelect 0x20, powerUp 0x02
inline constexpr int ADC_REG_SOG = 16;
inline constexpr int ADC_REG_SYNC_SEP = 17;
inline constexpr int ADC_REG_PRE_COAST = 18;
inline constexpr int ADC_REG_POST_COAST = 19;
inline constexpr int ADC_REG_STATUS = 20;   // read only
inline constexpr int ADC_REG_MODE = 21;     // channelMode 0x80, outputMode 0x40, analogBWControl 2..1
inline constexpr int ADC_REG_TEST1 = 22;    // test1..test4: 22..25

inline constexpr uint8_t ADC_POWER_UP = 0x02;       // register 15
inline constexpr uint8_t ADC_COAST_SELECT = 0x20;   // register 15
inline constexpr uint8_t ADC_CHANNEL_MODE = 0x80;   // register 21
inline constexpr uint8_t ADC_OUTPUT_MODE = 0x40;    // register 21

struct adcState_t {
  int32_t fd;                       // I2C bus node, selected to the chip
  uint8_t addr;                     // 7-bit I2C address
  uint8_t regs[ADC_REGISTERS];      // register 0 first
};
inline constexpr size_t SIZEOF_ADC_STATE = 32;  // what the screen record reserves
static_assert(sizeof(adcState_t) == SIZEOF_ADC_STATE, "sizeof(adcState_t) == SIZEOF_ADC_STATE");
static_assert(offsetof(adcState_t, addr) == 4 && offsetof(adcState_t, regs) == 5);

// All return 0 on success and -1 after perror on failure.
// Zero-fills the state, opens the bus node and selects the chip (flags:
// ADC_FLAG_*), then reads every register into the mirror.
int adcSetup(adcState_t* state, int flags);
int adcRead(adcState_t* state);    // all registers into the mirror, one combined transfer
int adcWrite(adcState_t* state);   // the whole mirror, one 27-byte write
int _adcWriteReg(adcState_t* state, int reg);  // one register from the mirror
int adcSetPhase(adcState_t* state, int phase); // phase & 31 into register 4, then writes it
int adcDump(const adcState_t* state);          // every field on standard output

// The bytes each write puts on the bus, in order: the start register, then
// the register values. The driver sends exactly these.
std::array<uint8_t, ADC_REGISTERS + 1> adcWriteBytes(const adcState_t* state);
std::array<uint8_t, 2> adcWriteRegBytes(const adcState_t* state, int reg);

// Mirror fields (no bus traffic). The PLL divider spans registers 1 and 2 as
// one big-endian 16-bit word, divider << 4.
int adcPllDivider(const adcState_t* state);
void adcSetPllDivider(adcState_t* state, int divider);  // 12 bits; keeps register 2's low nibble
int adcPhase(const adcState_t* state);
int adcOffset(const adcState_t* state, int channel);    // 0..127; channel 0..2 = red, green, blue
void adcSetOffset(adcState_t* state, int channel, int value);  // keeps bit 0

// What adcDump prints.
std::string adcDumpText(const adcState_t* state);
