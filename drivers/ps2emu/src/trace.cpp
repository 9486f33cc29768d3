// The trace ring: pairs of (code, value) bytes that the interrupt routine and
// the port logic add and PS2EMU_GET_TRACE hands out oldest first. When the
// ring is nearly full the oldest event makes room and is counted as dropped.
#include "ps2emu_priv.h"

namespace ps2emu {

wait_queue_head_t traceWait;

namespace {
uint8_t traceQ[256];
uint8_t traceTail, traceHead;
uint32_t traceOverflow;
uint8_t held[PS2_PORTS];  // line-held bit at the trace reader's last look
constexpr int TRACE_ROOM = 250;
constexpr long TRACE_POLL_TICKS = 10;
}  // namespace

int traceUsed() { return static_cast<uint8_t>(traceHead - traceTail); }

void traceReset() {
  kIrqGuard noInterrupts;
  traceTail = traceHead = 0;
  traceOverflow = 0;
  for (uint8_t& h : held) h = 0;
  init_waitqueue_head(&traceWait);
}

void traceAdd(uint8_t code, uint8_t value) {
  kIrqGuard noInterrupts;
  if (traceUsed() > TRACE_ROOM) {
    traceTail = static_cast<uint8_t>(traceTail + 2);
    traceOverflow++;
  }
  traceQ[traceHead++] = code;
  traceQ[traceHead++] = value;
}

void traceCheckPt(int port) { traceAdd(static_cast<uint8_t>(PS2_TRACE_EVENT | (port & 3)), PS2_EV_CHECKPOINT); }

long trace_fetch(ps2TraceEvent_t* out) {
  kIrqGuard noInterrupts;
  if (traceOverflow) {
    out->code = PS2_TRACE_DROPPED;
    out->value = static_cast<uint8_t>(traceOverflow > 255 ? 255 : traceOverflow);
    traceOverflow = 0;
    return 0;
  }
  while (traceUsed() < 2) {
    long left = wait_event_interruptible_timeout(traceWait, traceUsed() >= 2, TRACE_POLL_TICKS);
    if (left < 0) return -ERESTARTSYS;
    for (int port = 0; port < PS2_PORTS; port++) {
      uint8_t now = (readl(psRegPtr(port)) & PSR_HELD) ? 1 : 0;
      if (now && !held[port]) traceAdd(static_cast<uint8_t>(PS2_TRACE_EVENT | port), PS2_EV_LINE_HELD);
      held[port] = now;
    }
  }
  out->code = traceQ[traceTail++];
  out->value = traceQ[traceTail++];
  return 0;
}

}  // namespace ps2emu
