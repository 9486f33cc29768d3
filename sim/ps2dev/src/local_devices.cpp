// The keyboard and the mouse plugged into the unit's local sockets: they
// answer the unit's commands as PS/2 devices do, send scan codes in the set
// they were told to use and movement packets in the format they were knocked
// into, and can be unplugged and plugged in again.
#include <algorithm>

#include "fpga/fpga_model.h"
#include "ps2model_internal.h"

namespace {
// Plays the two devices as state machines driven from three sides. Bytes from the unit enter
// through localFromUnit and go to keyboardCommand or mouseCommand, which update the device and
// queue the answer with portSend. localTick counts down self tests and sends their results later.
// The ps2Local and ps2Plug functions act as the user, making scan codes, movement packets or
// plug-in announcements from the state the unit's commands have set. These functions take the lock
// themselves, while the helpers and the two entry points from the port side take none.
constexpr uint8_t ACK = 0xFA, RESEND = 0xFE;
constexpr int SELF_TEST_JIFFIES = 5;  // power-on self test after a reset command

void kbdSend(ps2Model* m, std::initializer_list<uint8_t> bytes) {
  bool first = true;
  for (uint8_t b : bytes) {
    // Only the first byte is flagged, which marks where a sequence begins.
    portSend(m, PS2M_LOCAL_KBD, b, first);
    first = false;
  }
}

void kbdAnswer(ps2Model* m, std::initializer_list<uint8_t> bytes) {
  localKeyboard& k = m->kbd;
  // Kept so that command FE can repeat the answer; three bytes hold the longest one, FA AB 83.
  // Scan codes do not pass through here, so FE repeats the last answer and not a key.
  k.lastLength = 0;
  for (uint8_t b : bytes)
    if (k.lastLength < 3) k.lastSent[k.lastLength++] = b;
  kbdSend(m, bytes);
}

void keyboardCommand(ps2Model* m, uint8_t byte) {
  localKeyboard& k = m->kbd;
  k.wire.push_back({byte, jiffies});
  // Comes before the argument check and leaves argFor alone, so an argument answered FE can simply
  // be sent again.
  if (k.answerResend > 0) {
    k.answerResend--;
    kbdSend(m, {RESEND});
    return;
  }
  // Arguments are below 0x80. A higher byte is taken as a new command and the one still waiting
  // for its argument is given up.
  if (k.argFor && byte < 0x80) {
    int cmd = k.argFor;
    k.argFor = 0;
    if (cmd == 0xED) k.leds = byte & 7;
    // Argument 0 asks for the current set instead of choosing one; 1 to 3 choose, and larger
    // values are acknowledged without effect.
    if (cmd == 0xF0 && byte == 0) {
      kbdAnswer(m, {ACK, static_cast<uint8_t>(k.scanSet)});
      return;
    }
    if (cmd == 0xF0 && byte <= 3) k.scanSet = byte;
    kbdAnswer(m, {ACK});
    return;
  }
  k.argFor = 0;
  switch (byte) {
    case 0xED:
    case 0xF0:
    case 0xF3:
      k.argFor = byte;
      kbdAnswer(m, {ACK});
      break;
    case 0xEE: kbdAnswer(m, {0xEE}); break;
    case 0xF2: kbdAnswer(m, {ACK, 0xAB, 0x83}); break;
    case 0xF4:
      k.enabled = true;
      kbdAnswer(m, {ACK});
      break;
    case 0xF5:
      k.enabled = false;
      k.scanSet = 2;
      kbdAnswer(m, {ACK});
      break;
    case 0xF6:
      k.enabled = true;
      k.scanSet = 2;
      kbdAnswer(m, {ACK});
      break;
    case 0xFE: {
      // Sent directly, so the stored answer stays as it is and can be repeated again.
      for (int i = 0; i < k.lastLength; i++) portSend(m, PS2M_LOCAL_KBD, k.lastSent[i], i == 0);
      break;
    }
    case 0xFF:
      k.enabled = true;
      k.scanSet = 2;
      k.leds = 0;
      kbdAnswer(m, {ACK});
      // The acknowledge goes out now and AA follows from localTick once the countdown has run out.
      k.batCountdown = SELF_TEST_JIFFIES;
      break;
    default: kbdAnswer(m, {ACK}); break;
  }
}

void mouseSend(ps2Model* m, const std::vector<uint8_t>& bytes, bool remember = true) {
  // Movement packets and FE repeats pass false, so FE brings back the last command answer.
  if (remember) m->mouse.last = bytes;
  for (size_t i = 0; i < bytes.size(); i++) portSend(m, PS2M_LOCAL_MOUSE, bytes[i], i == 0);
}

// Leaves identity and the rate history alone: command F6 keeps a wheel mouse a wheel mouse, while
// reset and plugging in clear both themselves.
void mouseDefaults(localMouse& ms) {
  ms.rate = 100;
  ms.resolution = 2;
  ms.scaling21 = false;
  ms.enabled = false;
  ms.remote = ms.wrap = false;
}

std::vector<uint8_t> mousePacket(const localMouse& ms, int dx, int dy, uint8_t buttons, int wheel) {
  std::vector<uint8_t> p(ms.identity ? 4 : 3);
  // Bit 3 is set in every first byte, so a receiver can find the packet start. Bits 4 and 5 are
  // the signs, a ninth bit for each count: dx -255 is sent as 0x01 with bit 4 set, read back as 1
  // - 256.
  p[0] = static_cast<uint8_t>(0x08 | (buttons & 7) | (dx < 0 ? 0x10 : 0) | (dy < 0 ? 0x20 : 0));
  p[1] = static_cast<uint8_t>(dx);
  p[2] = static_cast<uint8_t>(dy);
  if (ms.identity == 3) p[3] = static_cast<uint8_t>(std::clamp(wheel, -128, 127));
  if (ms.identity == 4)
    p[3] = static_cast<uint8_t>((std::clamp(wheel, -8, 7) & 0x0F) | ((buttons & 0x18) << 1));
  return p;
}

void mouseCommand(ps2Model* m, uint8_t byte) {
  localMouse& ms = m->mouse;
  ms.wire.push_back({byte, jiffies});
  // In wrap mode bytes are echoed, not obeyed; only reset and EC get through, as they are the ways
  // out.
  if (ms.wrap && byte != 0xFF && byte != 0xEC) {
    mouseSend(m, {byte});
    return;
  }
  // Takes a byte of any value, unlike the keyboard, because a rate of 200 is 0xC8.
  if (ms.argFor) {
    int cmd = ms.argFor;
    ms.argFor = 0;
    if (cmd == 0xF3) {
      ms.rate = byte;
      ms.rates.push_back(byte);
      // Only the last three rates matter for the knock.
      if (ms.rates.size() > 3) ms.rates.erase(ms.rates.begin());
    } else {
      ms.resolution = byte;
    }
    mouseSend(m, {ACK});
    return;
  }
  switch (byte) {
    case 0xE6: ms.scaling21 = false; mouseSend(m, {ACK}); break;
    case 0xE7: ms.scaling21 = true; mouseSend(m, {ACK}); break;
    case 0xE8:
    case 0xF3:
      ms.argFor = byte;
      mouseSend(m, {ACK});
      break;
    case 0xE9: {
      uint8_t status = static_cast<uint8_t>((ms.scaling21 ? 0x10 : 0) | (ms.enabled ? 0x20 : 0) | (ms.remote ? 0x40 : 0));
      mouseSend(m, {ACK, status, static_cast<uint8_t>(ms.resolution), static_cast<uint8_t>(ms.rate)});
      break;
    }
    case 0xEA: ms.remote = false; mouseSend(m, {ACK}); break;
    case 0xEB: {
      std::vector<uint8_t> answer = {ACK};
      // A poll reports no movement or buttons, but its length follows the identity.
      std::vector<uint8_t> packet = mousePacket(ms, 0, 0, 0, 0);
      answer.insert(answer.end(), packet.begin(), packet.end());
      mouseSend(m, answer);
      break;
    }
    case 0xEC: ms.wrap = false; mouseSend(m, {ACK}); break;
    case 0xEE: ms.wrap = true; mouseSend(m, {ACK}); break;
    case 0xF0: ms.remote = true; mouseSend(m, {ACK}); break;
    case 0xF2: {
      // The knock: rates 200, 100, 80 make a wheel mouse of it, 200, 200, 80
      // a five-button one, as far as the mouse can go.
      std::vector<uint8_t> r = ms.rates;
      if (r == std::vector<uint8_t>{200, 100, 80} && ms.capability >= 3 && ms.identity == 0) ms.identity = 3;
      // Identity 4 is reached only from 3, so the unit must knock twice, with an F2 after each
      // knock. Clearing the rates makes the second knock start afresh.
      if (r == std::vector<uint8_t>{200, 200, 80} && ms.capability == 4 && ms.identity == 3) ms.identity = 4;
      ms.rates.clear();
      mouseSend(m, {ACK, static_cast<uint8_t>(ms.identity)});
      break;
    }
    case 0xF4: ms.enabled = true; mouseSend(m, {ACK}); break;
    case 0xF5: ms.enabled = false; mouseSend(m, {ACK}); break;
    case 0xF6: mouseDefaults(ms); mouseSend(m, {ACK}); break;
    case 0xFE: mouseSend(m, ms.last, false); break;
    case 0xFF:
      mouseDefaults(ms);
      ms.identity = 0;
      ms.rates.clear();
      mouseSend(m, {ACK});
      ms.batCountdown = SELF_TEST_JIFFIES;
      break;
    default: mouseSend(m, {RESEND}); break;
  }
}
}  // namespace

bool localPresent(const ps2Model* m, int port) {
  return port == PS2M_LOCAL_KBD ? m->kbd.plugged : m->mouse.plugged;
}

void localFromUnit(ps2Model* m, int port, uint8_t byte) {
  if (port == PS2M_LOCAL_KBD)
    keyboardCommand(m, byte);
  else
    mouseCommand(m, byte);
}

void localTick(ps2Model* m) {
  // -1 means idle. From 5, five calls count down to 0 and the sixth sends AA and leaves -1. If the
  // device is unplugged by then, the countdown ends silently.
  if (m->kbd.batCountdown >= 0 && m->kbd.batCountdown-- == 0 && m->kbd.plugged) kbdSend(m, {0xAA});
  if (m->mouse.batCountdown >= 0 && m->mouse.batCountdown-- == 0 && m->mouse.plugged) {
    portSend(m, PS2M_LOCAL_MOUSE, 0xAA, true);
    portSend(m, PS2M_LOCAL_MOUSE, 0x00, false);
  }
}

int ps2LocalKey(ps2Model* m, uint16_t usage, bool down) {
  kIrqGuard noInterrupts;
  localKeyboard& k = m->kbd;
  // In loopback the local ports are wired to the host ports, so a local key has nowhere to go.
  if (!k.plugged || m->loopback) return -1;
  // The range check keeps a larger usage from being cut down to another key's number.
  const scanCodeRow* row = usage <= 0xFF ? scanCodeOfUsage(static_cast<uint8_t>(usage)) : nullptr;
  if (!row) return -1;
  std::vector<uint8_t> bytes;
  if (usage == 0x48 && k.scanSet != 3) {
    if (!down) return 0;  // Pause sends nothing on release
    bytes = k.scanSet == 1 ? std::vector<uint8_t>{0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5}
                           : std::vector<uint8_t>{0xE1, 0x14, 0x77, 0xE1, 0xF0, 0x14, 0xF0, 0x77};
  } else {
    uint16_t code = k.scanSet == 1 ? row->set1 : k.scanSet == 2 ? row->set2 : row->set3;
    if (!code) return -1;
    if ((usage == 0x90 || usage == 0x91) && !down) return 0;
    // The high byte is a prefix and goes before the release mark: code 0xE014 released in set 2
    // gives E0 F0 14. In set 1 a release sets bit 7 of the code instead, so 0xE01D gives E0 9D.
    if (code >> 8) bytes.push_back(static_cast<uint8_t>(code >> 8));
    if (k.scanSet == 1) {
      bytes.push_back(static_cast<uint8_t>((code & 0xFF) | (down ? 0 : 0x80)));
    } else {
      if (!down) bytes.push_back(0xF0);
      bytes.push_back(static_cast<uint8_t>(code & 0xFF));
    }
  }
  for (size_t i = 0; i < bytes.size(); i++) portSend(m, PS2M_LOCAL_KBD, bytes[i], i == 0);
  return 0;
}

int ps2LocalMouseMove(ps2Model* m, int dx, int dy, uint8_t buttons, int wheel) {
  kIrqGuard noInterrupts;
  localMouse& ms = m->mouse;
  if (!ms.plugged || m->loopback || !ms.enabled) return -1;
  // The mouse counts y upward and sends at most 255 counts a packet.
  int up = -dy;
  // Runs at least once, so a click or wheel step without movement still sends a packet. A dx of
  // 600 goes out as 255, 255 and 90, with the buttons in each packet and the wheel only in the
  // first.
  do {
    int sx = std::clamp(dx, -255, 255), sy = std::clamp(up, -255, 255);
    mouseSend(m, mousePacket(ms, sx, sy, buttons, wheel), false);
    dx -= sx;
    up -= sy;
    wheel = 0;
  } while (dx || up);
  return 0;
}

void ps2PlugLocalKeyboard(ps2Model* m, bool plugged) {
  kIrqGuard noInterrupts;
  localKeyboard& k = m->kbd;
  // Plugging in a device that is already there must not reset it or announce it again.
  if (plugged == k.plugged) return;
  k.plugged = plugged;
  if (!plugged) {
    // Bytes still queued on the port go with the cable.
    m->ports[PS2M_LOCAL_KBD].incoming.clear();
    return;
  }
  k.scanSet = 2;
  k.leds = 0;
  k.enabled = true;
  k.argFor = 0;
  kbdSend(m, {0xAA});
}

void ps2PlugLocalMouse(ps2Model* m, bool plugged) {
  kIrqGuard noInterrupts;
  localMouse& ms = m->mouse;
  if (plugged == ms.plugged) return;
  ms.plugged = plugged;
  if (!plugged) {
    m->ports[PS2M_LOCAL_MOUSE].incoming.clear();
    return;
  }
  // A mouse plugged in again has lost its setup, so it stays silent after AA 00 until the unit
  // enables it.
  mouseDefaults(ms);
  ms.identity = 0;
  ms.rates.clear();
  portSend(m, PS2M_LOCAL_MOUSE, 0xAA, true);
  portSend(m, PS2M_LOCAL_MOUSE, 0x00, false);
}

void ps2LocalKbdAnswerResend(ps2Model* m, int n) {
  kIrqGuard noInterrupts;
  // Replaces any count still running; 0 ends it.
  m->kbd.answerResend = n;
}

std::vector<ps2WireByte> ps2LocalKbdWire(const ps2Model* m) {
  kIrqGuard noInterrupts;
  // Returned by value, so the caller keeps a snapshot taken under the lock.
  return m->kbd.wire;
}
std::vector<ps2WireByte> ps2LocalMouseWire(const ps2Model* m) {
  kIrqGuard noInterrupts;
  return m->mouse.wire;
}
ps2LocalKbdState ps2LocalKbd(const ps2Model* m) {
  kIrqGuard noInterrupts;
  return {m->kbd.scanSet, m->kbd.leds, m->kbd.enabled};
}
ps2LocalMouseState ps2LocalMouse(const ps2Model* m) {
  kIrqGuard noInterrupts;
  return {m->mouse.enabled, m->mouse.identity, m->mouse.rate, m->mouse.resolution};
}
