// The host computer's end of the two host cables: its keyboard and mouse
// drivers send commands one acknowledged byte at a time, decode scan codes
// in the scan set they chose, and decode movement packets into a pointer on
// the host's screen. What they make of it goes to the host-input log.
#include <algorithm>

#include "fpga/fpga_model.h"
#include "ps2model_internal.h"

namespace {
constexpr uint8_t ACK = 0xFA, RESEND = 0xFE, ECHO = 0xEE;
constexpr unsigned long ACK_TIMEOUT = 10;     // 100 ms for an acknowledge
constexpr unsigned long ANSWER_TIMEOUT = 100; // 1 s for a reset's self-test answer
constexpr unsigned long BOOT_TIME = 100;      // 1 s from power-on to the operating system's drivers

hostExchangeEngine& engineOf(ps2Model* m, int port) {
  return port == PS2M_HOST_KBD ? m->hostKbd.engine : m->hostMs.engine;
}

void sendCurrentByte(ps2Model* m, int port, hostExchangeEngine& e) {
  portSend(m, port, e.cur.bytes[e.cur.next], true);
  e.cur.waitingAck = true;
  e.cur.deadline = jiffies + ACK_TIMEOUT;
}

void exchangeDone(ps2Model* m, int port, bool ok);

void startNext(ps2Model* m, int port) {
  hostExchangeEngine& e = engineOf(m, port);
  if (e.cur.busy || e.queued.empty()) return;
  ps2HostExchange x = e.queued.front();
  e.queued.pop_front();
  e.cur = hostExchangeEngine::active{};
  e.cur.busy = true;
  e.cur.bytes = x.sent;
  e.cur.extra = static_cast<int>(x.answer.size());  // queued exchanges carry the count here
  x.answer.clear();
  e.log.push_back(x);
  sendCurrentByte(m, port, e);
}

void logLeds(ps2Model* m, uint8_t leds) {
  hostInputLeds(*m->log, leds & 0x02, leds & 0x04, leds & 0x01);
}

// What the host's drivers learn from a finished exchange.
void learn(ps2Model* m, int port, const ps2HostExchange& x) {
  if (!x.ok || x.sent.empty()) return;
  uint8_t cmd = x.sent[0];
  if (port == PS2M_HOST_KBD) {
    hostKeyboard& k = m->hostKbd;
    if (cmd == 0xFF || cmd == 0xF6 || cmd == 0xF5) k.scanSet = 2;
    if (cmd == 0xF0 && x.sent.size() == 2 && x.sent[1] >= 1 && x.sent[1] <= 3) k.scanSet = x.sent[1];
    if (cmd == 0xED && x.sent.size() == 2) {
      k.leds = x.sent[1] & 7;
      logLeds(m, k.leds);
    }
  } else {
    hostMouse& h = m->hostMs;
    if (cmd == 0xFF || cmd == 0xF6) {
      h.identity = 0;
      h.streaming = false;
      h.packet.clear();
    }
    if (cmd == 0xF2 && x.answer.size() == 2) h.identity = x.answer[1];
    if (cmd == 0xF4) h.streaming = true;
    if (cmd == 0xF5) h.streaming = false;
    h.pointer.identity = h.identity;
  }
}

void exchangeDone(ps2Model* m, int port, bool ok) {
  hostExchangeEngine& e = engineOf(m, port);
  e.log.back().ok = ok;
  e.log.back().done = true;
  e.cur.busy = false;
  learn(m, port, e.log.back());
  startNext(m, port);
}

// True when the byte answered the exchange in progress.
bool exchangeByte(ps2Model* m, int port, uint8_t byte) {
  hostExchangeEngine& e = engineOf(m, port);
  if (!e.cur.busy) return false;
  ps2HostExchange& x = e.log.back();
  if (!e.cur.waitingAck) {
    x.answer.push_back(byte);
    if (--e.cur.extraLeft == 0) exchangeDone(m, port, true);
    return true;
  }
  bool last = e.cur.next + 1 == e.cur.bytes.size();
  if (byte == ACK) {
    x.answer.push_back(byte);
    if (!last) {
      e.cur.next++;
      sendCurrentByte(m, port, e);
    } else if (e.cur.extra > 0) {
      e.cur.waitingAck = false;
      e.cur.extraLeft = e.cur.extra;
      e.cur.deadline = jiffies + (e.cur.bytes[0] == 0xFF ? ANSWER_TIMEOUT : ACK_TIMEOUT);
    } else {
      exchangeDone(m, port, true);
    }
    return true;
  }
  if (byte == RESEND) {
    x.answer.push_back(byte);
    if (++e.cur.resends > 3)
      exchangeDone(m, port, false);
    else
      sendCurrentByte(m, port, e);
    return true;
  }
  if (byte == ECHO && e.cur.bytes[e.cur.next] == ECHO) {
    x.answer.push_back(byte);
    exchangeDone(m, port, true);
    return true;
  }
  // The scan-set query: a keyboard may answer the argument with the set alone.
  if (port == PS2M_HOST_KBD && last && e.cur.bytes.size() == 2 && e.cur.bytes[0] == 0xF0 && e.cur.bytes[1] == 0 &&
      byte >= 1 && byte <= 3) {
    x.answer.push_back(byte);
    exchangeDone(m, port, true);
    return true;
  }
  return false;
}

// Called with the big lock held.
void queueLocked(ps2Model* m, int port, std::vector<uint8_t> bytes, int extra = 0) {
  ps2HostExchange x;
  x.sent = std::move(bytes);
  x.answer.assign(static_cast<size_t>(extra), 0);  // carries the count until it starts
  engineOf(m, port).queued.push_back(x);
  startNext(m, port);
}

void queueExchange(ps2Model* m, int port, std::vector<uint8_t> bytes, int extra) {
  kIrqGuard noInterrupts;
  queueLocked(m, port, std::move(bytes), extra);
}

// What an operating system's PS/2 drivers do when it starts: reset the
// keyboard, reset the mouse, knock for a wheel mouse, let the mouse stream.
void startDrivers(ps2Model* m) {
  queueLocked(m, PS2M_HOST_KBD, {0xFF}, 1);
  queueLocked(m, PS2M_HOST_MOUSE, {0xFF}, 2);
  for (uint8_t rate : {200, 100, 80}) queueLocked(m, PS2M_HOST_MOUSE, {0xF3, rate});
  queueLocked(m, PS2M_HOST_MOUSE, {0xF2}, 1);
  queueLocked(m, PS2M_HOST_MOUSE, {0xF4});
}

// ---- keyboard ----
void hostKey(ps2Model* m, uint8_t usage, bool down) {
  hostKeyboard& k = m->hostKbd;
  hostInputKey(*m->log, down, usage, hostInputSource::PS2);
  if (!down || !m->cfg.hostAutoLeds) return;
  uint8_t bit = usage == 0x39 ? 0x04 : usage == 0x53 ? 0x02 : usage == 0x47 ? 0x01 : 0;
  if (!bit) return;
  // The host's operating system keeps the lock state and shows it on the keyboard.
  uint8_t leds = k.leds;
  for (const ps2HostExchange& x : k.engine.queued)
    if (x.sent.size() == 2 && x.sent[0] == 0xED) leds = x.sent[1];
  if (k.engine.cur.busy && k.engine.cur.bytes.size() == 2 && k.engine.cur.bytes[0] == 0xED) leds = k.engine.cur.bytes[1];
  ps2HostExchange x;
  x.sent = {0xED, static_cast<uint8_t>(leds ^ bit)};
  k.engine.queued.push_back(x);
  startNext(m, PS2M_HOST_KBD);
}

void pressAndRelease(ps2Model* m, uint8_t usage) {
  hostKey(m, usage, true);
  hostKey(m, usage, false);
}

void decodeKey(ps2Model* m, uint8_t byte) {
  hostKeyboard& k = m->hostKbd;
  const int set = k.scanSet;
  if (!k.e1.empty() || byte == 0xE1) {
    static const std::vector<uint8_t> pause1 = {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5};
    static const std::vector<uint8_t> pause2 = {0xE1, 0x14, 0x77, 0xE1, 0xF0, 0x14, 0xF0, 0x77};
    const std::vector<uint8_t>& want = set == 1 ? pause1 : pause2;
    k.e1.push_back(byte);
    if (!std::equal(k.e1.begin(), k.e1.end(), want.begin())) {
      k.e1.clear();
      return;
    }
    if (k.e1.size() == want.size()) {
      k.e1.clear();
      pressAndRelease(m, 0x48);  // Pause has no release code
    }
    return;
  }
  if (!k.e0 && (byte == 0xF1 || byte == 0xF2)) {
    pressAndRelease(m, byte == 0xF1 ? 0x91 : 0x90);  // Hanja, Hangul: no release code either
    return;
  }
  if (set == 3) {
    if (byte == 0xF0) {
      k.f0 = true;
      return;
    }
    uint8_t usage = usageOfScanCode(3, false, byte);
    bool down = !k.f0;
    k.f0 = false;
    if (usage) hostKey(m, usage, down);
    return;
  }
  if (byte == 0xE0) {
    k.e0 = true;
    return;
  }
  if (set == 2 && byte == 0xF0) {
    k.f0 = true;
    return;
  }
  bool e0 = k.e0;
  bool down = set == 2 ? !k.f0 : !(byte & 0x80);
  uint8_t code = set == 2 ? byte : static_cast<uint8_t>(byte & 0x7F);
  k.e0 = k.f0 = false;
  if (e0 && isFakeShift(set, code)) return;
  if (!e0 && set == 2 && (byte == 0xAA || byte == 0xFA || byte == 0xEE || byte == 0xFE || byte == 0x00 || byte == 0xFF))
    return;  // device answers, not keys
  if (set == 1 && (byte == 0xFA || byte == 0xFE || byte == 0xEE || byte == 0x00 || byte == 0xFF)) return;
  uint8_t usage = usageOfScanCode(set, e0, code);
  if (usage) hostKey(m, usage, down);
}

// ---- mouse ----
void decodePacket(ps2Model* m) {
  hostMouse& h = m->hostMs;
  const std::vector<uint8_t>& b = h.packet;
  uint8_t buttons = b[0] & 7;
  int wheel = 0;
  if (h.identity == 3) wheel = static_cast<int8_t>(b[3]);
  if (h.identity == 4) {
    wheel = (b[3] & 0x08) ? (b[3] & 0x0F) - 16 : (b[3] & 0x0F);
    buttons |= static_cast<uint8_t>((b[3] >> 1) & 0x18);
  }
  int dx = b[1] - ((b[0] & 0x10) ? 256 : 0);
  int dy = b[2] - ((b[0] & 0x20) ? 256 : 0);
  ps2HostPointer& p = h.pointer;
  int width = 0, height = 0;
  hostScreen(m, &width, &height);
  int x = std::clamp(p.x + dx, 0, width - 1);
  int y = std::clamp(p.y - dy, 0, height - 1);
  bool changed = x != p.x || y != p.y || buttons != p.buttons;
  p.x = x;
  p.y = y;
  p.buttons = buttons;
  p.packetTimes.push_back(jiffies);
  p.packets.push_back(b);
  uint32_t x11 = hostInputButtonsFromDevice(buttons);
  if (changed) hostInputPointer(*m->log, x, y, x11, hostInputSource::PS2);
  if (wheel) hostInputWheel(*m->log, x, y, x11, -wheel, hostInputSource::PS2);  // PS/2 counts toward the user
}

void mouseByte(ps2Model* m, uint8_t byte) {
  hostMouse& h = m->hostMs;
  if (!h.streaming) {
    // A mouse announcing itself (AA 00) starts over unconfigured.
    if (byte == 0xAA) h.identity = 0;
    return;
  }
  if (h.packet.empty() && !(byte & 0x08)) return;  // not a first byte: resynchronise
  h.packet.push_back(byte);
  if (static_cast<int>(h.packet.size()) < (h.identity ? 4 : 3)) return;
  decodePacket(m);
  h.packet.clear();
}
}  // namespace

void hostFromUnit(ps2Model* m, int port, uint8_t byte) {
  if (port == PS2M_HOST_KBD) {
    m->hostKbd.wire.push_back({byte, jiffies});
    if (!exchangeByte(m, port, byte)) decodeKey(m, byte);
  } else {
    m->hostMs.wire.push_back({byte, jiffies});
    if (!exchangeByte(m, port, byte)) mouseByte(m, byte);
  }
}

// A host switched off forgets what its drivers had set up: a command in
// progress fails, the keyboard is back in set 2 with dark LEDs, the mouse
// neither streams nor remembers its identity. Switched on, it starts from
// there (its drivers set the devices up again).
static void hostSwitchedOff(ps2Model* m) {
  for (int port : {PS2M_HOST_KBD, PS2M_HOST_MOUSE}) {
    hostExchangeEngine& e = engineOf(m, port);
    e.queued.clear();
    if (e.cur.busy) {
      e.log.back().done = true;
      e.cur.busy = false;
    }
    m->ports[port].incoming.clear();
  }
  hostKeyboard& k = m->hostKbd;
  k.scanSet = 2;
  k.e0 = k.f0 = false;
  k.e1.clear();
  k.leds = 0;
  hostMouse& h = m->hostMs;
  h.identity = 0;
  h.streaming = false;
  h.packet.clear();
  h.pointer.identity = 0;
}

void hostScreen(const ps2Model* m, int* width, int* height) {
  if (m->screenWidth > 0 && m->screenHeight > 0) {
    *width = m->screenWidth;
    *height = m->screenHeight;
    return;
  }
  // A real host's screen is whatever its own video mode makes it.
  const fpgaVideoMode& mode = fpgaMode(m->fpga);
  *width = std::max(1, mode.hdisplay);
  *height = std::max(1, mode.vdisplay);
}

void hostTick(ps2Model* m) {
  const bool running = hostRunning(m);
  if (m->hostWasRunning && !running) hostSwitchedOff(m);
  if (!m->hostWasRunning && running && m->cfg.hostStartsDrivers) {
    m->hostBooting = true;
    m->hostBootDone = jiffies + BOOT_TIME;
  }
  if (!running) m->hostBooting = false;
  if (m->hostBooting && time_after_eq(jiffies, m->hostBootDone)) {
    m->hostBooting = false;
    startDrivers(m);
  }
  m->hostWasRunning = running;
  for (int port : {PS2M_HOST_KBD, PS2M_HOST_MOUSE}) {
    hostExchangeEngine& e = engineOf(m, port);
    if (e.cur.busy && time_after_eq(jiffies, e.cur.deadline)) exchangeDone(m, port, false);
  }
}

void ps2HostKbdCommand(ps2Model* m, std::vector<uint8_t> bytes, int extra) {
  queueExchange(m, PS2M_HOST_KBD, std::move(bytes), extra);
}
void ps2HostMouseCommand(ps2Model* m, std::vector<uint8_t> bytes, int extra) {
  queueExchange(m, PS2M_HOST_MOUSE, std::move(bytes), extra);
}
void ps2HostKbdReset(ps2Model* m) { ps2HostKbdCommand(m, {0xFF}, 1); }
void ps2HostKbdSetLeds(ps2Model* m, uint8_t ps2Leds) { ps2HostKbdCommand(m, {0xED, static_cast<uint8_t>(ps2Leds & 7)}); }
void ps2HostKbdSetScanSet(ps2Model* m, int set) { ps2HostKbdCommand(m, {0xF0, static_cast<uint8_t>(set)}); }
void ps2HostMouseReset(ps2Model* m) { ps2HostMouseCommand(m, {0xFF}, 2); }
void ps2HostMouseKnock(ps2Model* m, int identity) {
  uint8_t second = identity == 4 ? 200 : 100;
  ps2HostMouseCommand(m, {0xF3, 200});
  ps2HostMouseCommand(m, {0xF3, second});
  ps2HostMouseCommand(m, {0xF3, 80});
  ps2HostMouseCommand(m, {0xF2}, 1);
}
void ps2HostMouseSetRate(ps2Model* m, int rate) { ps2HostMouseCommand(m, {0xF3, static_cast<uint8_t>(rate)}); }
void ps2HostMouseEnable(ps2Model* m) { ps2HostMouseCommand(m, {0xF4}); }

std::vector<ps2HostExchange> ps2HostKbdExchanges(const ps2Model* m) {
  kIrqGuard noInterrupts;
  return m->hostKbd.engine.log;
}
std::vector<ps2HostExchange> ps2HostMouseExchanges(const ps2Model* m) {
  kIrqGuard noInterrupts;
  return m->hostMs.engine.log;
}
std::vector<ps2WireByte> ps2HostKbdWire(const ps2Model* m) {
  kIrqGuard noInterrupts;
  return m->hostKbd.wire;
}
std::vector<ps2WireByte> ps2HostMouseWire(const ps2Model* m) {
  kIrqGuard noInterrupts;
  return m->hostMs.wire;
}
int ps2HostScanSet(const ps2Model* m) {
  kIrqGuard noInterrupts;
  return m->hostKbd.scanSet;
}
ps2HostPointer ps2HostMouse(const ps2Model* m) {
  kIrqGuard noInterrupts;
  return m->hostMs.pointer;
}
void ps2HostMouseWarp(ps2Model* m, int x, int y) {
  kIrqGuard noInterrupts;
  int width = 0, height = 0;
  hostScreen(m, &width, &height);
  m->hostMs.pointer.x = std::clamp(x, 0, width - 1);
  m->hostMs.pointer.y = std::clamp(y, 0, height - 1);
}

void ps2SetHostScreen(ps2Model* m, int width, int height) {
  kIrqGuard noInterrupts;
  m->screenWidth = std::max(0, width);
  m->screenHeight = std::max(0, height);
}
