// Packet-size and interval rules per speed and transfer type.
#include <gtest/gtest.h>

#include "usb_rules.h"

namespace {
// Checks the descriptor rules from tables and boundary values, taking an empty problem text as
// legal and any other text as a rejection.
constexpr usbSpeed_t FS = usbSpeed_t::FULL, HS = usbSpeed_t::HIGH;

struct sizeRow {
  usbSpeed_t speed;
  uint8_t type;
  uint16_t wMaxPacketSize;
  bool legal;
};

// In wMaxPacketSize the low 11 bits are the packet size and bits 12 and 11 the extra transactions
// per microframe. 0x0800 | 513 asks for one extra, legal from 513 bytes up; 0x1000 | 683 asks for
// two, legal from 683 up. 0x2000 sets a reserved bit.
constexpr sizeRow sizeRows[] = {
    {FS, EP_CONTROL, 8, true},      {FS, EP_CONTROL, 64, true},     {FS, EP_CONTROL, 12, false},
    {FS, EP_CONTROL, 128, false},   {HS, EP_CONTROL, 64, true},     {HS, EP_CONTROL, 8, false},
    {FS, EP_BULK, 16, true},        {FS, EP_BULK, 512, false},      {FS, EP_BULK, 7, false},
    {HS, EP_BULK, 512, true},       {HS, EP_BULK, 64, false},       {FS, EP_INTERRUPT, 64, true},
    {FS, EP_INTERRUPT, 65, false},  {HS, EP_INTERRUPT, 1024, true}, {HS, EP_INTERRUPT, 1025, false},
    {FS, EP_ISOCHRONOUS, 1023, true}, {FS, EP_ISOCHRONOUS, 1024, false},
    // High-bandwidth: bits 12..11 add transactions, which need large packets.
    {HS, EP_INTERRUPT, 0x0800 | 513, true}, {HS, EP_INTERRUPT, 0x0800 | 512, false},
    {HS, EP_ISOCHRONOUS, 0x1000 | 683, true}, {HS, EP_ISOCHRONOUS, 0x1000 | 682, false},
    {FS, EP_INTERRUPT, 0x0800 | 8, false}, {HS, EP_BULK, 0x0800 | 512, false}, {HS, EP_INTERRUPT, 0x2000 | 8, false},
};

TEST(UsbRules, PacketSizes) {
  for (const sizeRow& r : sizeRows)
    EXPECT_EQ(usbMaxPacketProblem(r.speed, r.type, r.wMaxPacketSize).empty(), r.legal)
        << usbSpeedName(r.speed) << " " << usbEndpointTypeName(r.type) << " 0x" << std::hex << r.wMaxPacketSize;
}

TEST(UsbRules, IntervalsAndPeriods) {
  EXPECT_FALSE(usbIntervalProblem(FS, EP_INTERRUPT, 0).empty());
  EXPECT_TRUE(usbIntervalProblem(FS, EP_INTERRUPT, 255).empty());
  EXPECT_TRUE(usbIntervalProblem(HS, EP_INTERRUPT, 16).empty());
  EXPECT_FALSE(usbIntervalProblem(HS, EP_INTERRUPT, 17).empty());
  EXPECT_TRUE(usbIntervalProblem(HS, EP_BULK, 0).empty());
  // Full speed counts 1 ms frames, so 10 is 10000 us. High speed uses 2^(n-1) microframes of 125
  // us, so 4 gives 8 * 125 = 1000 us.
  EXPECT_EQ(usbInterruptPeriodUs(FS, 10), 10000u);
  EXPECT_EQ(usbInterruptPeriodUs(HS, 1), 125u);
  EXPECT_EQ(usbInterruptPeriodUs(HS, 4), 1000u);
}
}  // namespace
