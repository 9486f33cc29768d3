// The keyboard the host sees: answers to the host's commands from a small
// state record (LEDs, scan-code set). And the local keyboard's command
// sequencer, which keeps the real keyboard on the host's scan-code set and
// LEDs, since its bytes are passed to the host unchanged.
#include <cstring>

#include "ps2emu_priv.h"

namespace ps2emu {

namespace {
constexpr uint8_t CMD_SET_LEDS = 0xED;
constexpr uint8_t CMD_ECHO = 0xEE;
constexpr uint8_t CMD_SCAN_SET = 0xF0;
constexpr uint8_t CMD_IDENTIFY = 0xF2;
constexpr uint8_t CMD_TYPEMATIC = 0xF3;
constexpr uint8_t CMD_ENABLE = 0xF4;
constexpr uint8_t CMD_DISABLE = 0xF5;
constexpr uint8_t CMD_DEFAULTS = 0xF6;
constexpr uint8_t CMD_RESEND = 0xFE;
constexpr uint8_t CMD_RESET = 0xFF;
constexpr uint8_t ACK = 0xFA;

void idleMachine(emuKbd_t* local) {
  local->resends = 0;
  local->awaiting = 0;
  local->idle = 1;
  local->queued = 0;
}
}  // namespace

void emukSetup() {}

void emukReset(emuKbd_t* k) {
  memset(k, 0, sizeof *k);
  k->idle = 1;
  k->scanSet = 2;
}

int emukRxCommands(emuKbd_t* k, uint8_t byte) {
  uint8_t answer[3] = {ACK};
  int length = 1;
  int changed = 0;

  if (k->cmd & KCMD_WAIT_ARG) {
    k->cmd &= ~KCMD_WAIT_ARG;
    if (byte < 0x80) {
      switch (k->cmd & 0xFF) {
        case CMD_SET_LEDS:
          k->leds = byte & 7;
          changed = 1;
          break;
        case CMD_SCAN_SET:
          if (byte == 0) {
            answer[0] = k->scanSet;  // the set number alone, no acknowledge
          } else if (byte <= 3) {
            k->scanSet = byte;
            changed = 1;
          }
          break;
        default: break;  // typematic and per-key settings are not kept
      }
      ps2SendKBytes(answer, length);
      return changed;
    }
    // A command byte abandons the argument.
  }

  k->cmd = (k->cmd & ~0xFFu) | byte | KCMD_ACTIVE;
  switch (byte) {
    case CMD_SET_LEDS:
    case CMD_SCAN_SET:
    case CMD_TYPEMATIC:
    case 0xFB:
    case 0xFC:
    case 0xFD: k->cmd |= KCMD_WAIT_ARG; break;
    case CMD_ECHO: answer[0] = CMD_ECHO; break;
    case CMD_IDENTIFY:
      answer[1] = 0xAB;
      answer[2] = 0x83;
      length = 3;
      break;
    case 0xE2:
    case CMD_ENABLE:
    case 0xF7:
    case 0xF8:
    case 0xF9:
    case 0xFA: break;
    case CMD_DISABLE:
    case CMD_DEFAULTS:
      k->leds = 0;
      k->scanSet = 2;
      changed = 1;
      break;
    case CMD_RESET:
      ps2QueueCmd(PS2_WORK_HOST_KBD_SELFTEST);
      k->leds = 0;
      k->scanSet = 2;
      changed = 1;
      break;
    default: length = 0; break;  // resend (0xFE) and unknown bytes: no answer
  }
  if (length) ps2SendKBytes(answer, length);
  return changed;
}

void emukPhyStartReset(emuKbd_t* local, const emuKbd_t* emulated, int full) {
  int n = 0;
  local->idle = 0;
  if (full) local->queue[n++] = CMD_ENABLE;
  if (full || local->scanSet != emulated->scanSet) {
    local->queue[n++] = CMD_SCAN_SET;
    local->queue[n++] = emulated->scanSet;
    local->scanSet = emulated->scanSet;
  }
  if (full || local->leds != emulated->leds) {
    local->queue[n++] = CMD_SET_LEDS;
    local->queue[n++] = emulated->leds;
    local->leds = emulated->leds;
  }
  local->queued = n;
  local->resends = 0;
  local->awaiting = 0;
}

int emukPhyNextByte(emuKbd_t* local, uint8_t* out) {
  if (local->queued <= 0 || local->awaiting) return 0;
  uint8_t byte = local->queue[0];
  memmove(local->queue, local->queue + 1, sizeof local->queue - 1);
  local->queued--;
  local->lastSent = byte;
  local->awaiting = 1;
  *out = byte;
  return 1;
}

int emukPhysStateMachine(emuKbd_t* local, uint8_t byte) {
  if (!local->awaiting) {
    if (!local->idle) idleMachine(local);
    return 0;
  }
  if (byte == CMD_RESEND) {
    if (++local->resends > 2) {
      idleMachine(local);
      return 0;
    }
    local->awaiting = 0;
    PS2_ASSERT(local->queued < static_cast<int>(sizeof local->queue));
    memmove(local->queue + 1, local->queue, sizeof local->queue - 1);
    local->queue[0] = local->lastSent;
    local->queued++;
    return 1;
  }
  if (byte == ACK) {
    local->awaiting = 0;
    local->resends = 0;
    if (local->queued == 0) local->idle = 1;
    return 1;
  }
  if (local->queued > 0) return 0;  // a key byte in between; the answer may still come
  idleMachine(local);
  return 0;
}

uint8_t emukSetLeds(emuKbd_t* local, uint8_t leds) {
  local->resends = 0;
  local->queue[0] = leds;
  local->lastSent = CMD_SET_LEDS;
  local->idle = 0;
  local->awaiting = 1;
  local->queued = 1;
  return CMD_SET_LEDS;
}

}  // namespace ps2emu
