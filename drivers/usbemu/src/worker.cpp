// The controller's interrupt routine and the device's bus-level life:
// connect and disconnect, bus reset and speed, suspend and resume, endpoint
// configuration, and entering and leaving the configured state.
#include "usbemu_priv.h"

namespace usbemu {

namespace {
workState_t workState;
constexpr int MAX_PASSES = 20;

uint32_t readInterrupts() {
  return static_cast<uint32_t>(ispRead(ISP_INTERRUPT_HI)) << 16 | ispRead(ISP_INTERRUPT_LO);
}
}  // namespace

workState_t* wsInstance = &workState;

bool workerReady() { return wsInstance->configuration == 1 && !(wsInstance->flags & WS_SUSPENDED); }

void setUSBLight(int on) {
  uint32_t gpio = readl(gpioBase);
  writel(on ? gpio | GPIO_USB_LED : gpio & ~GPIO_USB_LED, gpioBase);
}

void configEndpoints(int highSpeed) {
  unsigned long flags;
  const uint16_t bulkPacket = highSpeed ? 512 : 64;
  spin_lock_irqsave(&usbemuLock, flags);
  for (int i = 2; i < 16; i++) {
    ispSelect(i);
    ispWrite(ISP_EP_TYPE, EPTYPE_INTERRUPT);
  }
  for (int i = 2; i < 16; i++) {
    ispSelect(i);
    uint16_t size = 0;
    if (i == EP_KBD_IN || i == EP_MOUSE_IN) size = 8;
    if (i == EP_BULK_IN || i == EP_BULK_OUT) size = bulkPacket;
    ispWrite(ISP_EP_MAXPACKET, size);
  }
  for (int i = 2; i < 16; i++) {
    ispSelect(i);
    uint16_t type = EPTYPE_INTERRUPT;
    if (i == EP_KBD_IN || i == EP_MOUSE_IN) type = EPTYPE_INTERRUPT | EPTYPE_DBLBUF | EPTYPE_ENABLE;
    if (i == EP_BULK_IN || i == EP_BULK_OUT) type = EPTYPE_BULK | EPTYPE_DBLBUF | EPTYPE_ENABLE;
    ispWrite(ISP_EP_TYPE, type);
  }
  ispSetInterruptEnable(INT_ENABLE_NORMAL);
  spin_unlock_irqrestore(&usbemuLock, flags);
}

// A device already on the bus is left as it is: setting it up again would
// drop a control transfer the host has under way (the EP0 machine back to
// idle) and the reports waiting in the interrupt and bulk buffers. Every
// change that needs a new enumeration disconnects first.
void workerUSBConnect() {
  unsigned long flags;
  spin_lock_irqsave(&usbemuLock, flags);
  if (ispRead(ISP_MODE) & MODE_SOFT_CONNECT) {
    spin_unlock_irqrestore(&usbemuLock, flags);
    return;
  }
  wsInstance->ep0State = EP0_IDLE;
  if (disableHiSpeed) {
    ispWrite(ISP_TEST_MODE, TEST_FORCE_FS);
    wsInstance->flags &= ~WS_HIGHSPEED;
  }
  ispWrite(ISP_INT_CONFIG, 0);
  configEndpoints(wsInstance->flags & WS_HIGHSPEED ? 1 : 0);
  ispWrite(ISP_MODE, MODE_CONNECTED);
  spin_unlock_irqrestore(&usbemuLock, flags);
}

void workerUSBDisconnect() {
  unsigned long flags;
  spin_lock_irqsave(&usbemuLock, flags);
  resetUSBChip();
  wsInstance->flags |= WS_SUSPENDED;
  wsInstance->flags &= ~WS_HIGHSPEED;
  setUSBLight(0);
  spin_unlock_irqrestore(&usbemuLock, flags);
}

void workerConfigDevice() {
  kbdReset();
  msReset();
  mscReset();
  setUSBLight(1);
}

void workerUnconfigDevice() {
  wsInstance->configuration = 0;
  kbdStopIdle();
  msReset();
  mscReset();
  setUSBLight(0);
}

// Called from the interrupt handler with the big lock held.
void workerIsrProcess() {
  workState_t* ws = wsInstance;
  uint32_t bits = readInterrupts();
  for (int pass = 0; pass < MAX_PASSES && bits; pass++) {
    ispWrite(ISP_INTERRUPT_HI, static_cast<uint16_t>(bits >> 16));
    ispWrite(ISP_INTERRUPT_LO, static_cast<uint16_t>(bits));

    if (bits & INT_SUSP) {
      ispSetInterruptEnable(INT_ENABLE_SUSPENDED);
      ws->flags |= WS_SUSPENDED;
      setUSBLight(0);
    }
    if (bits & INT_HS_STAT) {
      ws->flags |= WS_HIGHSPEED;
      configEndpoints(1);
      ispWrite(ISP_ADDRESS, ADDRESS_DEVEN);
      ws->flags &= ~WS_SUSPENDED;
      mscReset();
    }
    if (bits & INT_BRESET) {
      // A reset without the high-speed handshake is a full-speed reset: the
      // speed of an earlier enumeration must not stay behind.
      if (!(bits & INT_HS_STAT)) ws->flags &= ~WS_HIGHSPEED;
      configEndpoints(ws->flags & WS_HIGHSPEED ? 1 : 0);
      ispWrite(ISP_ADDRESS, ADDRESS_DEVEN);
      ws->configuration = 0;
      ws->ep0State = EP0_IDLE;
      ws->flags &= ~WS_SUSPENDED;
      mscReset();
      msReset();
      kbdReset();
    }
    if (bits & INT_RESUME) {
      ispSetInterruptEnable(INT_ENABLE_NORMAL);
      ws->flags &= ~WS_SUSPENDED;
    }
    if (bits & INT_EP0SETUP) ep0Setup();
    if (bits & INT_EP0TX) ep0InDone();
    if (bits & INT_EP0RX) ep0OutData();
    if (bits & INT_EP1TX) kbdSendReport();
    if (bits & INT_EP2TX) msSendReport(1);
    if (bits & (INT_EP3TX | INT_EP4RX)) mscBulkInterrupt(bits & (INT_EP3TX | INT_EP4RX));

    bits = readInterrupts();
  }
}

void usbemuInterrupt(int, void*, pt_regs*) { workerIsrProcess(); }

}  // namespace usbemu
