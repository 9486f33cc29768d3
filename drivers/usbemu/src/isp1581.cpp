// Controller access: 16-bit registers, endpoint selection, and transfers
// through the data port. Every select-then-access sequence runs with the big
// lock held, so the interrupt routine and a request never interleave inside one.
#include "usbemu_priv.h"

namespace usbemu {

uint16_t ispRead(unsigned reg) { return readw(ispBase + reg); }
void ispWrite(unsigned reg, uint16_t value) { writew(value, ispBase + reg); }

void ispSetInterruptEnable(uint32_t bits) {
  ispWrite(ISP_INT_ENABLE_LO, static_cast<uint16_t>(bits));
  ispWrite(ISP_INT_ENABLE_HI, static_cast<uint16_t>(bits >> 16));
}

void ispSelect(int index) { ispWrite(ISP_EP_INDEX, static_cast<uint16_t>(index)); }

bool ispBufferFull(int index) {
  unsigned long flags;
  spin_lock_irqsave(&usbemuLock, flags);
  ispSelect(index);
  bool full = (ispRead(ISP_BUFFER_STATUS) & 3) == 3;
  spin_unlock_irqrestore(&usbemuLock, flags);
  return full;
}

void ispSetStall(int index, int stall) {
  unsigned long flags;
  spin_lock_irqsave(&usbemuLock, flags);
  ispSelect(index);
  ispWrite(ISP_CONTROL_FUNCTION, stall ? CTRL_STALL : 0);
  spin_unlock_irqrestore(&usbemuLock, flags);
}

bool ispStalled(int index) {
  unsigned long flags;
  spin_lock_irqsave(&usbemuLock, flags);
  ispSelect(index);
  bool stalled = ispRead(ISP_CONTROL_FUNCTION) & CTRL_STALL;
  spin_unlock_irqrestore(&usbemuLock, flags);
  return stalled;
}

int ispBufferPackets(int index) {
  unsigned long flags;
  spin_lock_irqsave(&usbemuLock, flags);
  ispSelect(index);
  int status = ispRead(ISP_BUFFER_STATUS) & 3;
  spin_unlock_irqrestore(&usbemuLock, flags);
  return status == 3 ? 2 : status;
}

int ispBufferLength(int index) {
  unsigned long flags;
  spin_lock_irqsave(&usbemuLock, flags);
  ispSelect(index);
  int length = ispRead(ISP_BUFFER_LENGTH);
  spin_unlock_irqrestore(&usbemuLock, flags);
  return length;
}

// Drops whatever the endpoint's buffers hold; its stall state stays.
void ispClearBuffer(int index) {
  unsigned long flags;
  spin_lock_irqsave(&usbemuLock, flags);
  ispSelect(index);
  uint16_t stall = ispRead(ISP_CONTROL_FUNCTION) & CTRL_STALL;
  ispWrite(ISP_CONTROL_FUNCTION, static_cast<uint16_t>(stall | CTRL_CLBUF));
  spin_unlock_irqrestore(&usbemuLock, flags);
}

void ispToggleEnable(int index) {
  unsigned long flags;
  spin_lock_irqsave(&usbemuLock, flags);
  ispSelect(index);
  uint16_t type = ispRead(ISP_EP_TYPE);
  ispWrite(ISP_EP_TYPE, type & ~EPTYPE_ENABLE);
  ispWrite(ISP_EP_TYPE, type | EPTYPE_ENABLE);
  spin_unlock_irqrestore(&usbemuLock, flags);
}

void ispAckStatus() {
  unsigned long flags;
  spin_lock_irqsave(&usbemuLock, flags);
  ispSelect(EP0_IN);
  ispWrite(ISP_CONTROL_FUNCTION, CTRL_STATUS);
  spin_unlock_irqrestore(&usbemuLock, flags);
}

// The first byte of each pair travels in the low half of the data-port word.
int ispWriteEndpoint(int index, const uint8_t* data, int length, int trailingZeros) {
  unsigned long flags;
  spin_lock_irqsave(&usbemuLock, flags);
  ispSelect(index);
  udelay(2);
  if (index == EP0_IN) ispWrite(ISP_CONTROL_FUNCTION, CTRL_DSEN);
  ispWrite(ISP_BUFFER_LENGTH, static_cast<uint16_t>(length + trailingZeros));
  int i = 0;
  for (; i + 1 < length; i += 2) ispWrite(ISP_DATA_PORT, static_cast<uint16_t>(data[i] | data[i + 1] << 8));
  int zeros = trailingZeros;
  if (i < length) {  // odd length: the last byte shares its word with the first zero
    ispWrite(ISP_DATA_PORT, data[i]);
    zeros--;
  }
  for (; zeros > 0; zeros -= 2) ispWrite(ISP_DATA_PORT, 0);
  spin_unlock_irqrestore(&usbemuLock, flags);
  return length;
}

int ispReadEndpoint(int index, uint8_t* buffer, int maximum, int* bufferLength) {
  unsigned long flags;
  spin_lock_irqsave(&usbemuLock, flags);
  ispSelect(index);
  int length = ispRead(ISP_BUFFER_LENGTH);
  int n = length < maximum ? length : maximum;
  for (int i = 0; i < length; i += 2) {
    uint16_t w = ispRead(ISP_DATA_PORT);
    if (i < n) buffer[i] = static_cast<uint8_t>(w);
    if (i + 1 < n) buffer[i + 1] = static_cast<uint8_t>(w >> 8);
  }
  spin_unlock_irqrestore(&usbemuLock, flags);
  if (bufferLength) *bufferLength = length;
  return n;
}

int ispReadEndpointMin(int index, uint8_t* buffer, int length) {
  unsigned long flags;
  spin_lock_irqsave(&usbemuLock, flags);
  ispSelect(index);
  int available = ispRead(ISP_BUFFER_LENGTH);
  int n = 0;
  if (available >= length) {
    for (int i = 0; i < length; i += 2) {
      uint16_t w = ispRead(ISP_DATA_PORT);
      buffer[i] = static_cast<uint8_t>(w);
      if (i + 1 < length) buffer[i + 1] = static_cast<uint8_t>(w >> 8);
    }
    n = length;
  }
  spin_unlock_irqrestore(&usbemuLock, flags);
  return n;
}

void workerDebug() {
  static const struct {
    const char* format;
    unsigned reg;
  } lines[] = {
      {"InterruptConfig = 0x%04x\n", ISP_INT_CONFIG}, {"Address = 0x%04x\n", ISP_ADDRESS},
      {"Mode = 0x%04x\n", ISP_MODE},                  {"InterruptConfig = 0x%04x\n", ISP_INT_CONFIG},
      {"InterruptEnable = 0x%04x\n", ISP_INT_ENABLE_LO}, {"Interrupt = 0x%04x\n", ISP_INTERRUPT_LO},
      {"ChipID = 0x%04x\n", ISP_CHIP_ID_LO},          {"FrameNumber = 0x%04x\n", ISP_FRAME_NUMBER},
      {"Scratch = 0x%04x\n", ISP_SCRATCH},            {"TestMode = 0x%04x\n", ISP_TEST_MODE},
  };
  for (const auto& l : lines) printk(l.format, ispRead(l.reg));
}

}  // namespace usbemu
