// Port logic: where each received byte goes (the local-console readers, the
// emulated keyboard or mouse, on to the host), and the small functions that
// put bytes into the transmit queues. Everything here runs with interrupts
// off: inside the interrupt routine, or under cli from the thread and the
// request handlers.
#include "ps2emu_priv.h"

namespace ps2emu {

uint8_t pushed;  // local key byte held back during a host command (external switch 4/5)

namespace {
bool heldSwitch() { return externalKvm == 4 || externalKvm == 5; }

void sendLocalKbdNext() {
  uint8_t next;
  if (emukPhyNextByte(&ps2.localKbd, &next)) ps2Write(&ports[PS2_PORT_LOCAL_KBD], next);
}
}  // namespace

void rxBytesKeyboard(ps2Port_t*, uint8_t byte) {
  if (emukPhysStateMachine(&ps2.localKbd, byte)) {
    sendLocalKbdNext();
    return;
  }
  if (ps2ReportK(byte) == 0) ps2Write(&ports[PS2_PORT_HOST_KBD], byte);
}

void ps2KbdMaybeUpdate() {
  const emuKbd_t& emulated = ps2.kbd;
  const emuKbd_t& local = ps2.localKbd;
  if (emulated.leds == local.leds && emulated.scanSet == local.scanSet) return;
  if (emulated.leds != local.leds) ps2ReportLedChg();
  emukPhyStartReset(&ps2.localKbd, &ps2.kbd, 0);
  sendLocalKbdNext();
}

void ps2RxHandle(int port, uint8_t byte, ps2Port_t* p, int mark) {
  switch (port) {
    case PS2_PORT_LOCAL_KBD:
      if (heldSwitch()) {
        // An external switch in the middle of a host command would take the
        // byte for the command's argument: keep it until the next one.
        if (ps2.kbd.cmd & KCMD_WAIT_ARG) {
          pushed = byte;
          return;
        }
        if (pushed) {
          uint8_t earlier = pushed;
          pushed = 0;
          rxBytesKeyboard(p, earlier);
        }
      }
      rxBytesKeyboard(p, byte);
      break;
    case PS2_PORT_LOCAL_MOUSE: mousePhysRxByte(&ps2.mouse, byte, mark); break;
    case PS2_PORT_HOST_KBD:
      if (emukRxCommands(&ps2.kbd, byte)) ps2KbdMaybeUpdate();
      break;
    case PS2_PORT_HOST_MOUSE: mouseHostRxByte(&ps2.mouse, byte); break;
    default: PS2_ASSERT(port >= 0 && port < PS2_PORTS);
  }
}

int ps2ReportK(uint8_t byte) {
  if (localLockout) return 1;
  if (static_cast<uint8_t>(keyboardRx.head + 1) != keyboardRx.tail) keyboardRx.buf[keyboardRx.head++] = byte;
  wake_up_interruptible(&keyboardRx.wait);
  return amForwarding ? 0 : 1;
}

int ps2ReportM(int dx, int dy, int wheel, uint8_t buttons) {
  if (localLockout) return 1;
  mouseRx.x += dx;
  mouseRx.y += dy;
  mouseRx.wheel += wheel;
  mouseRx.buttons = buttons;
  mouseRx.buttonsSeen |= buttons;
  mouseRxEvent = 1;
  wake_up_interruptible(&mouseRxWait);
  return amForwarding ? 0 : 1;
}

void ps2ReportLedChg() {
  ledsChanged = 1;
  wake_up_interruptible(&keyboardRx.wait);
}

void callIrq() {
  unsigned long flags;
  save_flags(flags);
  cli();
  if (!inIrqHandler) ps2emu_intr(0, 1);
  restore_flags(flags);
}

int ps2Write(ps2Port_t* p, uint8_t byte) {
  irqMoreWork = 1;
  if (txFree(p) == 0) return -1;
  p->txq[p->head++] = byte;
  return 0;
}

void ps2Append(ps2Port_t* p, uint8_t byte) {
  if (txFree(p) == 0) p->tail++;  // the oldest byte makes room
  p->txq[p->head++] = byte;
  irqMoreWork = 1;
}

void ps2Flush(ps2Port_t* p) { p->tail = p->head; }

int ps2SendKBytes(const uint8_t* bytes, int n) {
  ps2Port_t* p = &ports[PS2_PORT_HOST_KBD];
  if (txFree(p) < n) return -1;
  for (int i = 0; i < n; i++) p->txq[p->head++] = bytes[i];
  irqMoreWork = 1;
  return 0;
}

int ps2SendMBytes(const uint8_t* bytes, int n) {
  ps2Port_t* p = &ports[PS2_PORT_HOST_MOUSE];
  int rc = -1;
  if (txFree(p) >= n) {
    for (int i = 0; i < n; i++) p->txq[p->head++] = bytes[i];
    irqMoreWork = 1;
    rc = 0;
  }
  callIrq();
  return rc;
}

void ps2MFlush() { ps2Flush(&ports[PS2_PORT_HOST_MOUSE]); }

int ps2SendPhysMouse(uint8_t byte) { return ps2Write(&ports[PS2_PORT_LOCAL_MOUSE], byte); }

void ps2SetLeds(uint8_t leds) {
  ps2.localKbd.leds = leds;
  uint8_t first = emukSetLeds(&ps2.localKbd, leds);
  ps2Write(&ports[PS2_PORT_LOCAL_KBD], first);
  callIrq();
}

uint8_t ps2GetLeds() { return ps2.kbd.leds; }

void ps2Setup() {
  emukSetup();
  emukReset(&ps2.kbd);
  emukReset(&ps2.localKbd);
  mouseSetup(&ps2.mouse);
}

void ps2Reset() {
  emukReset(&ps2.kbd);
  mouseReset(&ps2.mouse);
}

}  // namespace ps2emu
