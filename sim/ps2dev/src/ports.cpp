// The FPGA's four PS/2 port words: a receive latch per port (one byte waits,
// the far side holds the rest back), a transmitter that needs a millisecond
// per byte, the line-held, transmit-error, clock and host-present bits, and
// the interrupt raised whenever a byte moved. Also the wiring of each port to
// its far side: the host computer, a local device, or the loopback.
#include "fpga/fpga_model.h"
#include "ps2model_internal.h"
#include "vexa/regs.h"

namespace {

bool isHostPort(int port) { return port == PS2M_HOST_KBD || port == PS2M_HOST_MOUSE; }

// Loopback pairs: host keyboard <-> local keyboard, host mouse <-> local mouse.
int loopPartner(int port) { return port ^ 2; }

bool lineHeld(const ps2Model* m, int port) {
  if (m->ports[port].held) return true;
  // A host that is switched off or unplugged leaves its lines low.
  return isHostPort(port) && !m->loopback && !hostRunning(m);
}

bool farSidePresent(const ps2Model* m, int port) {
  if (m->loopback) return true;
  return isHostPort(port) ? hostRunning(m) : localPresent(m, port);
}

void deliverFromUnit(ps2Model* m, int port, uint8_t byte) {
  if (m->loopback)
    portSend(m, loopPartner(port), byte, false);
  else if (isHostPort(port))
    hostFromUnit(m, port, byte);
  else
    localFromUnit(m, port, byte);
}

uint32_t readPort(void* ctx, int port) {
  auto* m = static_cast<ps2Model*>(ctx);
  if (port < 0 || port >= PS2M_PORTS) return PSR_TX_READY;
  const ps2PortState& s = m->ports[port];
  uint32_t v = 0;
  if (s.rxFull) v |= s.rx | PSR_RX_READY | (s.rxMark ? PSR_MARK : 0);
  if (!s.txBusy) v |= PSR_TX_READY;
  if (lineHeld(m, port)) v |= PSR_HELD;
  else v |= PSR_CLOCK;
  if (s.txError) v |= PSR_TX_ERROR;
  if (isHostPort(port) && (m->loopback || hostRunning(m))) v |= PSR_HOST_PRESENT;
  return v;
}

void writePort(void* ctx, int port, uint32_t value) {
  auto* m = static_cast<ps2Model*>(ctx);
  if (port < 0 || port >= PS2M_PORTS) return;
  ps2PortState& s = m->ports[port];
  if (value & PSR_TX_READY) {
    s.tx = static_cast<uint8_t>(value);
    s.txBusy = true;
    s.txError = false;
  } else if (value & PSR_RX_READY) {
    s.rxFull = false;
    s.rxMark = false;
  }
  // PSR_TX_DONE (nothing more to send) needs no model: interrupts come from moved bytes.
}

// One millisecond on all four ports.
void slot(ps2Model* m) {
  bool moved = false;
  for (int port = 0; port < PS2M_PORTS; port++) {
    ps2PortState& s = m->ports[port];
    bool carried = false;
    if (s.txBusy && !lineHeld(m, port)) {
      if (!farSidePresent(m, port)) {
        s.txBusy = false;  // nobody clocks the byte out: the transmission times out
        s.txError = true;
        moved = true;
      } else if (isHostPort(port) && !m->loopback && !s.incoming.empty()) {
        s.txBusy = false;  // the host pulled the clock to send a command: our byte is lost
        s.txError = true;
        moved = true;
      } else {
        s.txBusy = false;
        carried = true;
        moved = true;
        deliverFromUnit(m, port, s.tx);
      }
    }
    if (!carried && !s.rxFull && !s.incoming.empty()) {
      ps2PortState::pending b = s.incoming.front();
      s.incoming.pop_front();
      s.rx = b.byte;
      s.rxFull = true;
      s.rxMark = b.burst || s.idleSlots >= 2;
      carried = true;
      moved = true;
    }
    s.idleSlots = carried ? 0 : s.idleSlots + 1;
    if (s.idleSlots > 1000) s.idleSlots = 1000;
  }
  if (moved) fpgaRaisePs2Irq(m->fpga);
}

void tickFn(unsigned long data) {
  auto* m = reinterpret_cast<ps2Model*>(data);
  hostTick(m);
  localTick(m);
  for (int i = 0; i < SLOTS_PER_JIFFY; i++) slot(m);
  mod_timer(&m->tick, jiffies + 1);
}
}  // namespace

bool hostRunning(const ps2Model* m) { return m->hostPresent && fpgaHostOn(m->fpga); }

void portSend(ps2Model* m, int port, uint8_t byte, bool burst) { m->ports[port].incoming.push_back({byte, burst}); }

ps2Model* ps2ModelCreate(fpgaModel* fpga, const ps2ModelConfig& cfg) {
  if (!fpga) return nullptr;
  auto* m = new ps2Model;
  m->fpga = fpga;
  m->cfg = cfg;
  m->log = cfg.log ? cfg.log : &hostInputDefaultLog();
  m->hostPresent = cfg.hostPresent;
  m->kbd.plugged = cfg.localKeyboard;
  m->mouse.plugged = cfg.localMouse;
  m->mouse.capability = cfg.localMouseIdentity;
  m->screenWidth = cfg.hostWidth;
  m->screenHeight = cfg.hostHeight;
  // A host already running when the model starts has booted: its drivers start.
  m->hostWasRunning = !cfg.hostStartsDrivers;
  int width = 0, height = 0;
  hostScreen(m, &width, &height);
  m->hostMs.pointer.x = width / 2;
  m->hostMs.pointer.y = height / 2;
  fpgaPs2Ports ops;
  ops.read = readPort;
  ops.write = writePort;
  ops.ctx = m;
  fpgaSetPs2Ports(fpga, ops);
  kIrqGuard noInterrupts;
  init_timer(&m->tick);
  m->tick.function = tickFn;
  m->tick.data = reinterpret_cast<unsigned long>(m);
  mod_timer(&m->tick, jiffies + 1);
  return m;
}

void ps2ModelDestroy(ps2Model* m) {
  if (!m) return;
  {
    kIrqGuard noInterrupts;
    del_timer_sync(&m->tick);
  }
  fpgaSetPs2Ports(m->fpga, fpgaPs2Ports{});
  delete m;
}

void ps2PortHoldLine(ps2Model* m, int port, bool held) {
  kIrqGuard noInterrupts;
  if (port < 0 || port >= PS2M_PORTS) return;
  m->ports[port].held = held;
  if (!held) fpgaRaisePs2Irq(m->fpga);
}

void ps2SetLoopback(ps2Model* m, bool on) {
  kIrqGuard noInterrupts;
  m->loopback = on;
}

bool ps2Loopback(const ps2Model* m) {
  kIrqGuard noInterrupts;
  return m->loopback;
}

void ps2SetHostPresent(ps2Model* m, bool present) {
  kIrqGuard noInterrupts;
  m->hostPresent = present;
  fpgaRaisePs2Irq(m->fpga);
}
