// The controller model on its own, driven the way a driver and a host
// drive it: registers through readw/writew, the GPIO reset and LED bits,
// write-1-to-clear latches and the level-triggered line, endpoint buffers
// and the handshakes the host gets.
#include <gtest/gtest.h>

#include "ksvc/irq.h"
#include "ksvc/ksvc.h"
#include "usbdev/usbdev.h"

namespace {

class Isp1582 : public ::testing::Test {
 protected:
  void SetUp() override {
    ksvcUseVirtualClock();
    model = usbdevCreate();
    ASSERT_NE(model, nullptr);
    regs = static_cast<volatile uint8_t*>(const_cast<void*>(inter_module_get("iomem:e0100000")));
    gpio = static_cast<volatile uint8_t*>(const_cast<void*>(inter_module_get("iomem:ef600700")));
    ASSERT_NE(regs, nullptr);
    ASSERT_NE(gpio, nullptr);
    port = usbdevPort(model);
  }
  void TearDown() override {
    if (irqTaken) free_irq(USBDEV_IRQ, this);
    inter_module_put("iomem:e0100000");
    inter_module_put("iomem:ef600700");
    usbdevDestroy(model);
    ksvcShutdown();
  }
  uint16_t rd(unsigned off) { return readw(regs + off); }
  void wr(unsigned off, uint16_t v) { writew(v, regs + off); }
  uint32_t latched() { return static_cast<uint32_t>(rd(0x1A)) << 16 | rd(0x18); }

  // Soft-connected with the given interrupts enabled, addressed at 0.
  void connect(uint32_t enable) {
    wr(0x14, static_cast<uint16_t>(enable));
    wr(0x16, static_cast<uint16_t>(enable >> 16));
    wr(0x0C, 0x8D);
    port->busReset(port->device, usbSpeed_t::FULL);
    wr(0x00, 0x80);
  }
  void takeIrq() {
    ASSERT_EQ(request_irq(USBDEV_IRQ, onIrq, SA_INTERRUPT, "test", this), 0);
    irqTaken = true;
  }
  // A handler that clears what it sees, as a driver would; like the driver,
  // it writes nothing when it finds nothing latched.
  static void onIrq(int, void* self, pt_regs*) {
    auto* t = static_cast<Isp1582*>(self);
    uint32_t bits = t->latched();
    t->calls++;
    if (!bits) return;
    t->seen |= bits;
    t->wr(0x1A, static_cast<uint16_t>(bits >> 16));
    t->wr(0x18, static_cast<uint16_t>(bits));
  }

  usbdevModel* model = nullptr;
  const usbDevicePort_t* port = nullptr;
  volatile uint8_t* regs = nullptr;
  volatile uint8_t* gpio = nullptr;
  bool irqTaken = false;
  uint32_t seen = 0;
  int calls = 0;
};

TEST_F(Isp1582, RegistersAndTheResetLine) {
  EXPECT_EQ((rd(0x72) & 0xFF) << 16 | rd(0x70), 0x158230);
  for (uint16_t v : {0xAA55, 0x55AA, 0x1234}) {
    wr(0x78, v);
    EXPECT_EQ(rd(0x78), v);
  }
  ASSERT_EQ(usbdevInjectFault(model, "scratch", true), 0);
  wr(0x78, 0x55AA);
  EXPECT_EQ(rd(0x78), 0x54AA);
  ASSERT_EQ(usbdevInjectFault(model, "chip-id", true), 0);
  EXPECT_EQ((rd(0x72) & 0xFF) << 16 | rd(0x70), 0x158130);
  EXPECT_EQ(usbdevInjectFault(model, "no-such-fault", true), -1);

  wr(0x0C, 0x8D);
  EXPECT_TRUE(port->attached(port->device));
  EXPECT_TRUE(port->highSpeedCapable(port->device));
  wr(0x84, 0x10);  // force full speed
  EXPECT_FALSE(port->highSpeedCapable(port->device));
  // Holding reset detaches the device and returns the registers to defaults.
  uint32_t g = readl(gpio);
  writel(g & ~USBDEV_GPIO_RESET_N, gpio);
  EXPECT_TRUE(usbdevInReset(model));
  EXPECT_FALSE(port->attached(port->device));
  writel(g | USBDEV_GPIO_RESET_N | USBDEV_GPIO_LED, gpio);
  EXPECT_TRUE(usbdevLedOn(model));
  EXPECT_EQ(rd(0x0C), 0);
  EXPECT_EQ(rd(0x84), 0);
  EXPECT_EQ(rd(0x78), 0);
  EXPECT_FALSE(port->attached(port->device));
}

TEST_F(Isp1582, LatchesAreWriteOneToClearAndDriveALevelLine) {
  takeIrq();
  connect(0x01 | 0x08 | 0x20);  // bus reset, suspend, high-speed status
  EXPECT_EQ(seen, 0x01u) << "the handler ran during the reset and saw it";
  EXPECT_FALSE(kIrqLineHigh(USBDEV_IRQ));
  // A disabled event does not latch (resume is not enabled).
  port->suspend(port->device, true);
  port->suspend(port->device, false);
  EXPECT_EQ(seen, 0x09u);
  // Global interrupt enable off: the latch holds, the line stays low until it is on.
  free_irq(USBDEV_IRQ, this);
  irqTaken = false;
  wr(0x0C, 0x01);
  port->busReset(port->device, usbSpeed_t::HIGH);
  EXPECT_EQ(latched(), 0x21u);
  EXPECT_FALSE(kIrqLineHigh(USBDEV_IRQ));
  wr(0x0C, 0x8D);
  EXPECT_TRUE(kIrqLineHigh(USBDEV_IRQ));
  wr(0x18, 0x01);  // clears only the bit written
  EXPECT_EQ(latched(), 0x20u);
  EXPECT_TRUE(kIrqLineHigh(USBDEV_IRQ));
  wr(0x18, 0x20);
  EXPECT_FALSE(kIrqLineHigh(USBDEV_IRQ));
  EXPECT_TRUE(usbdevHighSpeed(model));
}

TEST_F(Isp1582, EndpointBuffersAndHandshakes) {
  connect(0);
  uint8_t buf[64];
  auto in = [&](uint8_t ep) { return port->in(port->device, 0, ep, std::span<uint8_t>(buf, sizeof buf)); };
  // Endpoint 1 IN (index 3), interrupt, double buffered, 8 bytes.
  EXPECT_EQ(in(1).handshake, usbHandshake_t::NONE) << "not enabled";
  wr(0x2C, 3);
  wr(0x04, 8);
  wr(0x08, 0x0F);
  EXPECT_EQ(in(1).handshake, usbHandshake_t::NAK);
  for (uint8_t first : {0x11, 0x22}) {
    wr(0x2C, 3);
    wr(0x1C, 3);
    wr(0x20, static_cast<uint16_t>(first | 0xAB << 8));
    wr(0x20, 0x00CD);
  }
  wr(0x2C, 3);
  EXPECT_EQ(rd(0x1E) & 3, 3) << "both halves full";
  usbInResult_t r = in(1);
  ASSERT_EQ(r.handshake, usbHandshake_t::ACK);
  EXPECT_EQ(r.length, 3u);
  EXPECT_EQ(buf[0], 0x11);
  EXPECT_EQ(buf[1], 0xAB);
  EXPECT_EQ(buf[2], 0xCD);
  EXPECT_EQ(rd(0x1E) & 3, 1);
  EXPECT_EQ(in(1).length, 3u);
  EXPECT_EQ(buf[0], 0x22);
  EXPECT_EQ(in(1).handshake, usbHandshake_t::NAK);
  wr(0x1C, 0);  // an empty packet
  r = in(1);
  EXPECT_EQ(r.handshake, usbHandshake_t::ACK);
  EXPECT_EQ(r.length, 0u);
  wr(0x28, 0x01);
  EXPECT_EQ(in(1).handshake, usbHandshake_t::STALL);
  wr(0x28, 0x00);
  EXPECT_EQ(in(1).handshake, usbHandshake_t::NAK);
  // Another address, or a suspended bus, gets no answer.
  EXPECT_EQ(port->in(port->device, 3, 1, std::span<uint8_t>(buf, sizeof buf)).handshake, usbHandshake_t::NONE);
}

// The chip has endpoints 0-7 only (index = number x 2, +1 for IN): tokens to
// 8-15 get no handshake, as on the wire, and touch no endpoint that exists.
TEST_F(Isp1582, EndpointsTheChipDoesNotHaveNeverAnswer) {
  connect(0xFFFFFFFF);
  for (int index = 2; index < 16; index++) {  // every real endpoint enabled and double buffered
    wr(0x2C, static_cast<uint16_t>(index));
    wr(0x04, 64);
    wr(0x08, 0x0E);
  }
  uint8_t setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
  ASSERT_EQ(port->setup(port->device, 0, setup), usbHandshake_t::ACK);  // something in the SETUP buffer too
  const uint32_t latchedBefore = latched();
  const std::string before = usbdevStateText(model);
  uint8_t buf[64] = {};
  const uint8_t data[4] = {1, 2, 3, 4};
  for (uint8_t number = 8; number <= 15; number++) {
    SCOPED_TRACE(number);
    EXPECT_EQ(port->in(port->device, 0, number, std::span<uint8_t>(buf, sizeof buf)).handshake,
              usbHandshake_t::NONE);
    EXPECT_EQ(port->out(port->device, 0, number, std::span<const uint8_t>(data, sizeof data)),
              usbHandshake_t::NONE);
  }
  EXPECT_EQ(latched(), latchedBefore);
  EXPECT_EQ(usbdevStateText(model), before);
}

TEST_F(Isp1582, NewAddressTakesEffectAfterTheStatusStage) {
  connect(0x100);
  const uint8_t setAddress[8] = {0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(port->setup(port->device, 0, setAddress), usbHandshake_t::ACK);
  wr(0x18, 0x100);
  // SETUP buffer: eight bytes through the data port.
  wr(0x2C, 0x20);
  EXPECT_EQ(rd(0x1C), 8);
  EXPECT_EQ(rd(0x20), 0x0500);
  EXPECT_EQ(rd(0x20), 0x0009);
  wr(0x00, 0x89);
  uint8_t buf[64];
  auto statusIn = [&](uint8_t address) { return port->in(port->device, address, 0, std::span<uint8_t>(buf, 64)); };
  EXPECT_EQ(statusIn(0).handshake, usbHandshake_t::NAK) << "not acknowledged by the firmware yet";
  EXPECT_EQ(usbdevAddress(model), 0);
  wr(0x2C, 1);
  wr(0x28, 0x02);  // status acknowledge
  EXPECT_EQ(statusIn(0).handshake, usbHandshake_t::ACK);
  EXPECT_EQ(usbdevAddress(model), 9);
  EXPECT_EQ(statusIn(0).handshake, usbHandshake_t::NONE);
  EXPECT_EQ(statusIn(9).handshake, usbHandshake_t::NAK);
}

// Another thread may look at the latch, and raise the line, after a handler
// served the latch: the handler then finds nothing, and its read of the empty
// latch lowers the line, instead of the line staying high until it is
// disabled as stuck and the device goes deaf.
TEST_F(Isp1582, ALineRaisedOverAnEmptyLatchIsLoweredByReadingIt) {
  connect(0x0006AD29);
  takeIrq();
  ASSERT_EQ(latched(), 0u);
  const int before = calls;  // the bus reset of connect() was served
  kIrqSetLine(USBDEV_IRQ, true);
  EXPECT_FALSE(kIrqLineHigh(USBDEV_IRQ));
  EXPECT_EQ(calls, before + 1);
  EXPECT_FALSE(kIrqDisabled(USBDEV_IRQ));
  // The device still interrupts for the next event.
  const uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  ASSERT_EQ(port->setup(port->device, 0, setup), usbHandshake_t::ACK);
  EXPECT_EQ(calls, before + 2);
  EXPECT_EQ(seen & 0x100u, 0x100u);
}

}  // namespace
