// The interrupt routine: one pass serves all four ports (received bytes,
// transmit errors, the next queued byte) and repeats while the port logic
// queued more work. Runs from the main FPGA driver's interrupt hook, or as a
// soft kick from process context to start sending.
#include "ps2emu_priv.h"

namespace ps2emu {

namespace {
uint8_t txeSeen[PS2_PORTS];  // a transmit error already handled
uint8_t lastTx[PS2_PORTS];   // last byte written to the register

void countRxErrors(int port, uint32_t reg) {
  uint32_t* stats = ports[port].stats;
  uint8_t ev = static_cast<uint8_t>(PS2_TRACE_EVENT | port);
  if (reg & PSR_RX_ERROR_A) {
    stats[STAT_RX_A]++;
    traceAdd(ev, PS2_EV_RX_ERROR_A);
  } else if (reg & PSR_RX_ERROR_C) {
    stats[STAT_RX_C]++;
    traceAdd(ev, PS2_EV_RX_ERROR_C);
  } else if (reg & PSR_RX_ERROR_B) {
    stats[STAT_RX_B]++;
    traceAdd(ev, PS2_EV_RX_ERROR_B);
  }
}

void sendByte(int port, volatile uint8_t* reg, uint8_t byte) {
  lastTx[port] = byte;
  writel(byte | PSR_TX_READY, reg);
  traceAdd(static_cast<uint8_t>(PS2_TRACE_TX | port), byte);
}

void servePort(int port, int softKick) {
  ps2Port_t* p = &ports[port];
  volatile uint8_t* reg = psRegPtr(port);
  const uint8_t ev = static_cast<uint8_t>(PS2_TRACE_EVENT | port);
  bool received = false;

  for (;;) {
    uint32_t r = readl(reg);
    if (portBlocked(p) && !(r & PSR_HELD)) {
      p->stats[STAT_BLOCKED] = 0;
      traceAdd(ev, PS2_EV_UNBLOCKED);
    }

    if (!softKick && (r & PSR_RX_READY)) {
      countRxErrors(port, r);
      uint8_t byte = static_cast<uint8_t>(r & PSR_DATA);
      writel(PSR_RX_READY, reg);
      traceAdd(static_cast<uint8_t>(PS2_TRACE_RX | port), byte);
      ps2RxHandle(port, byte, p, (r & PSR_MARK) != 0);
      received = true;
    }

    if (r & PSR_TX_ERROR) {
      if (!txeSeen[port]) {
        p->stats[STAT_TX_ERRORS]++;
        traceAdd(ev, PS2_EV_TX_ERROR);
        if (port == PS2_PORT_LOCAL_KBD || port == PS2_PORT_LOCAL_MOUSE) {
          // Nobody took the byte: the local device is gone or busy; what
          // waits behind it would fail the same way.
          ps2Flush(p);
          wake_up_interruptible(&p->writers);
        } else if (received) {
          // The host broke into our byte to send a command of its own.
          if (externalKvm == 4 || externalKvm == 5) {
            traceAdd(ev, PS2_EV_TX_REQUEUED);
            ps2Write(p, lastTx[port]);
          } else if (port == PS2_PORT_HOST_KBD && txFree(p) > 0) {
            // A keyboard sends the interrupted byte again once the host is
            // done: a lost break or extended prefix would leave a key held
            // down on the host, or turn it into another key. It goes first,
            // so the key bytes stay in order.
            traceAdd(ev, PS2_EV_TX_REQUEUED);
            p->txq[--p->tail] = lastTx[port];
            irqMoreWork = 1;
          } else {
            traceAdd(ev, PS2_EV_TX_DROPPED);
          }
        } else {
          traceAdd(ev, PS2_EV_TX_REWRITTEN);
          sendByte(port, reg, lastTx[port]);
        }
        // Marked as handled on every branch: the error bit stays up until the
        // next byte goes out, and the requeued byte must not be queued again
        // on each look at the register.
        txeSeen[port] = 1;
        continue;
      }
    } else {
      txeSeen[port] = 0;
    }

    if (!(r & PSR_TX_READY)) {
      if (txFree(p) <= 9 && (r & PSR_HELD) && !portBlocked(p)) {
        p->stats[STAT_BLOCKED] = PS2_PORT_BLOCKED;
        traceAdd(ev, PS2_EV_BLOCKED);
      }
      return;
    }
    if (txEmpty(p)) {
      writel(PSR_TX_DONE, reg);
      return;
    }
    uint8_t byte = p->txq[p->tail++];
    txeSeen[port] = 0;
    sendByte(port, reg, byte);
    if (txEmpty(p)) wake_up_interruptible(&p->writers);
  }
}
}  // namespace

void ps2emu_intr(int, int softKick) {
  irqs++;
  inIrqHandler = 1;
  do {
    irqMoreWork = 0;
    for (int port = 0; port < PS2_PORTS; port++) servePort(port, softKick);
  } while (!softKick && irqMoreWork);
  inIrqHandler = 0;
  if (traceUsed() > 0) wake_up_interruptible(&traceWait);
}

}  // namespace ps2emu
