// The local mouse: decoding its packets (standard, wheel, five-button) into
// the local-console record and the emulated mouse's target, noticing when it
// was re-plugged or lost step, and setting it up with a fixed command machine.
#include <cstring>

#include "ps2emu_priv.h"

namespace ps2emu {

namespace {
constexpr uint8_t STEP_END = 0x80;   // the set-up is complete
constexpr uint8_t STEP_WAIT = 0x40;  // send nothing, wait for the next answer
constexpr uint8_t KIND_COMPARE = 0;
constexpr uint8_t KIND_IDENTITY = 1;

struct setupStep_t {
  uint8_t send;
  uint8_t expect;
  uint8_t flags;
  uint8_t kind;
};

// Reset, the wheel knock (rates 200, 100, 80) and identify, resolution 3,
// scaling 1:1, rate 40, enable.
constexpr setupStep_t mSetupMachine[18] = {
    {0xFF, 0xFA, 0, KIND_COMPARE},          {0x00, 0xAA, STEP_WAIT, KIND_COMPARE},
    {0x00, 0x00, STEP_WAIT, KIND_COMPARE},  {0xF3, 0xFA, 0, KIND_COMPARE},
    {0xC8, 0xFA, 0, KIND_COMPARE},          {0xF3, 0xFA, 0, KIND_COMPARE},
    {0x64, 0xFA, 0, KIND_COMPARE},          {0xF3, 0xFA, 0, KIND_COMPARE},
    {0x50, 0xFA, 0, KIND_COMPARE},          {0xF2, 0xFA, 0, KIND_COMPARE},
    {0x00, 0x00, STEP_WAIT, KIND_IDENTITY}, {0xE8, 0xFA, 0, KIND_COMPARE},
    {0x03, 0xFA, 0, KIND_COMPARE},          {0xE6, 0xFA, 0, KIND_COMPARE},
    {0xF3, 0xFA, 0, KIND_COMPARE},          {0x28, 0xFA, 0, KIND_COMPARE},
    {0xF4, 0xFA, 0, KIND_COMPARE},          {0x00, 0x00, STEP_END, KIND_COMPARE},
};

void restartCollection(mouse_t* m) { m->physCount = 0; }

// Queues the set-up for the driver thread, which waits 250 ms before it starts the command
// machine.
void needsSetup(mouse_t* m) {
  m->physState |= MPHYS_NEEDS_SETUP;
  m->physReady = 0;
  ps2QueueCmd(PS2_WORK_LOCAL_MOUSE_LATER);
}

// Sends the command of the current step. Wait steps send nothing, because one command can bring
// several answer bytes: reset brings 0xFA, 0xAA and 0x00, and each has its own step.
void beginStep(mouse_t* m) {
  const setupStep_t& s = mSetupMachine[m->physStep];
  if (s.flags & STEP_END) {
    // With both bits clear, `mousePhysRxByte` treats the next bytes as movement packets.
    m->physState &= ~(MPHYS_SETUP_RUNNING | MPHYS_NEEDS_SETUP);
    m->physStep = -1;
    m->physReady = 1;
    restartCollection(m);
    return;
  }
  if (s.flags & STEP_WAIT) return;
  ps2SendPhysMouse(s.send);
}

void decodePacket(mouse_t* m) {
  const uint8_t* b = m->physPacket;
  uint8_t buttons = b[0] & 7;
  if (m->physIdentity == 4) buttons |= static_cast<uint8_t>((b[3] >> 1) & 0x18);
  // Movement is a nine-bit signed value with its sign in the first byte: 0xFB with bit 0x10 set is
  // 251 - 256 = -5.
  int dx = b[1] - ((b[0] & 0x10) ? 256 : 0);
  int dy = b[2] - ((b[0] & 0x20) ? 256 : 0);
  int wheel = 0;
  if (m->physIdentity == 3) wheel = static_cast<int8_t>(b[3]);
  // Sign-extends four bits: 0x0F becomes -1 and 0x07 stays 7.
  if (m->physIdentity == 4) wheel = (b[3] & 0x08) ? (b[3] & 0x0F) - 16 : (b[3] & 0x0F);

  // A nonzero result means local input is locked out or not being forwarded, so the emulated mouse
  // must not move.
  if (ps2ReportM(dx, dy, wheel, buttons) != 0) return;
  m->pressedSince |= buttons;
  m->requested = buttons;
  m->targetX += dx;
  m->targetY -= dy;
  m->wheel += wheel;
  m->more |= MMORE_TO_SEND;
  if (!timer_pending(&m->reportTimer) && (m->flags & MFLAG_REPORTING)) {
    sendPacket(m);
    mod_timer(&m->reportTimer, jiffies + static_cast<unsigned long>(m->reportTicks));
  }
}
}  // namespace

// With `start` set, the machine begins again at step 0 and `byte` is ignored. Otherwise `byte` is
// the answer to the current step, and a match moves on to the next one.
void mousePhysSetup(mouse_t* m, uint8_t byte, int start) {
  if (start || m->physStep < 0) {
    m->physState |= MPHYS_SETUP_RUNNING;
    m->physState &= ~MPHYS_OUT_OF_STEP;
    m->physReady = 0;
    m->physStep = 0;
    beginStep(m);
    return;
  }
  const setupStep_t& s = mSetupMachine[m->physStep];
  if (s.kind == KIND_COMPARE) {
    if (byte != s.expect) {
      // A wrong answer ends the attempt but leaves the mouse marked as needing set-up, so the next
      // byte received queues a new try.
      m->physState &= ~MPHYS_SETUP_RUNNING;
      m->physState |= MPHYS_NEEDS_SETUP;
      m->physStep = -1;
      return;
    }
  } else {
    m->physIdentity = (byte == 3 || byte == 4) ? byte : 0;
    // Identities 3 and 4 add a fourth byte to each packet; collection depends on this length.
    m->physPacketSize = m->physIdentity ? 4 : 3;
  }
  m->physStep++;
  beginStep(m);
}

void mousePhysRxByte(mouse_t* m, uint8_t byte, int mark) {
  // Once out of step, bytes are dropped until one arrives with `mark` set, which is taken as the
  // start of a packet.
  if (m->physState & MPHYS_OUT_OF_STEP) {
    if (!mark) return;
    m->physState &= ~MPHYS_OUT_OF_STEP;
  }
  if (m->physState & MPHYS_SETUP_RUNNING) {
    mousePhysSetup(m, byte, 0);
    return;
  }
  if (m->physState & MPHYS_NEEDS_SETUP) {
    ps2QueueCmd(PS2_WORK_LOCAL_MOUSE_LATER);
    return;
  }
  // A mark in the middle of a packet means bytes were lost: the partial packet is dropped, this
  // byte starts a new one, and a set-up is queued.
  if (mark && m->physCount > 0) {
    ps2QueueCmd(PS2_WORK_LOCAL_MOUSE_LATER);
    restartCollection(m);
  }
  if (m->physCount >= 8) {
    m->physState |= MPHYS_OUT_OF_STEP;
    restartCollection(m);
  }
  m->physPacket[m->physCount++] = byte;
  if (m->physCount >= 2 && m->physPacket[0] == 0xAA && m->physPacket[1] == 0x00) {
    // A mouse was plugged in: it announces itself and waits to be set up.
    restartCollection(m);
    needsSetup(m);
    return;
  }
  if (m->physCount < m->physPacketSize) return;
  // Bit 3 is set in the first byte of a proper packet, so a clear bit shows that collection began
  // at the wrong byte. If the latest byte is 0xAA, it may be the start of a plug-in announcement,
  // so set-up is requested instead of waiting for a mark.
  if (!(m->physPacket[0] & 0x08)) {
    if (byte == 0xAA) {
      needsSetup(m);
    } else {
      m->physState |= MPHYS_OUT_OF_STEP;
    }
    restartCollection(m);
    return;
  }
  decodePacket(m);
  restartCollection(m);
}

}  // namespace ps2emu
