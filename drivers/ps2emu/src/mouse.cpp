// The mouse the host sees: answers to the host's commands (rates, the
// identity knock, wrap mode, resend), and movement packets paced at the
// host's sample rate that walk the believed host pointer to a target, with
// resynchronisation through a screen corner.
#include <cstring>

#include "ps2emu_priv.h"

namespace ps2emu {

namespace {
constexpr uint8_t ACK = 0xFA;
constexpr uint8_t NAK = 0xFE;
constexpr int DEFAULT_WIDTH = 640, DEFAULT_HEIGHT = 400;

int clampTo(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Keeps a copy of what is sent, so that the resend command 0xFE can repeat it. `n` may be at most
// 4, the size of `last`.
void answer(mouse_t* m, const uint8_t* bytes, int n) {
  memcpy(m->last, bytes, static_cast<size_t>(n));
  m->lastLength = static_cast<uint32_t>(n);
  ps2SendMBytes(bytes, n);
}

void answer1(mouse_t* m, uint8_t byte) { answer(m, &byte, 1); }

// Drops movement not yet sent: with the target equal to the believed position, the next packet
// carries zero movement and no wheel. Buttons are left as they are.
void targetIsPosition(mouse_t* m) {
  m->targetX = m->x;
  m->targetY = m->y;
  m->wheel = 0;
}

void centre(mouse_t* m) {
  m->x = m->width / 2;
  m->y = m->height / 2;
}

// The state after reset or the defaults command; screen size and movement
// limit stay.
void defaults(mouse_t* m) {
  m->rate = 100;
  m->resolution = 2;
  m->flags = 0;
  m->identity = 0;
  m->nRates = 0;
  m->more = 0;
  m->pressedSince = m->requested = 0;
  m->targetX = m->targetY = 0;
  m->wheel = 0;
  // A pending tick belongs to the state being cleared, including a resync in progress.
  del_timer(&m->reportTimer);
  m->resync = 0;
  centre(m);
  // `reportTicks` is derived from `rate`, so it has to be recomputed after the rate changes.
  mouseUpdateSR(m);
}

// Looks for the knock at the end of the recorded rates: 200, 100, 80 gives identity 3 and 200,
// 200, 80 gives 4. With 40, 200, 100, 80 the window starts at the second entry and still matches.
// Without a match the earlier identity stays.
void identityCheck(mouse_t* m) {
  const uint8_t* r = m->rates;
  int n = m->nRates;
  // A rate of 10 after the knock pushes the 200 out of the three-entry window, so this case
  // compares all four.
  if (n == 4 && r[0] == 200 && r[1] == 100 && r[2] == 80 && r[3] == 10) {
    m->identity = 3;
  } else if (n >= 3) {
    const uint8_t* t = r + n - 3;
    if (t[0] == 200 && t[1] == 100 && t[2] == 80) m->identity = 3;
    else if (t[0] == 200 && t[1] == 200 && t[2] == 80) m->identity = 4;
  }
}

// Keeps the latest four rates: adding 10 to 40, 200, 100, 80 leaves 200, 100, 80, 10.
void addRate(mouse_t* m, uint8_t rate) {
  if (m->nRates == 4) {
    memmove(m->rates, m->rates + 1, 3);
    m->nRates = 3;
  }
  m->rates[m->nRates++] = rate;
}

void reportTimeoutFcn(unsigned long data) {
  auto* m = reinterpret_cast<mouse_t*>(data);
  // The tick after the last packet finds this flag clear. It then either completes a resync or
  // does not re-arm, so the timer stops when nothing is left to send.
  if (m->more & MMORE_TO_SEND) {
    if (m->flags & MFLAG_REPORTING) sendPacket(m);
    mod_timer(&m->reportTimer, jiffies + static_cast<unsigned long>(m->reportTicks));
  } else if (m->resync & MRESYNC_ACTIVE) {
    // The host pointer sits in the corner now, whatever it was before.
    m->resync = 0;
    // Replaces the off-screen position assumed by `mouseResync` with the real corner, then walks
    // back to the target saved there.
    m->x = m->targetX;
    m->y = m->targetY;
    m->targetX = m->savedTargetX;
    m->targetY = m->savedTargetY;
    m->more |= MMORE_TO_SEND;
    if (m->flags & MFLAG_REPORTING) sendPacket(m);
    mod_timer(&m->reportTimer, jiffies + static_cast<unsigned long>(m->reportTicks));
  }
}

void hostCommand(mouse_t* m, uint8_t byte) {
  if (externalKvm == 4 || externalKvm == 5) ps2MFlush();
  // Storing the command also clears `MCMD_WAIT_ARG`, so a reset sent in place of an argument
  // cancels the wait.
  m->hostCmd = static_cast<uint32_t>(byte) << 24;
  switch (byte) {
    case 0xE6:
      m->flags &= ~MFLAG_SCALING_2_1;
      answer1(m, ACK);
      break;
    case 0xE7:
      m->flags |= MFLAG_SCALING_2_1;
      answer1(m, ACK);
      break;
    case 0xE8:
    case 0xF3:
      m->hostCmd |= MCMD_WAIT_ARG;
      answer1(m, ACK);
      break;
    case 0xE9: {
      // Buttons fill bits 0 to 2. With button bit 0 pressed, reporting on and stream mode, the
      // status is 0x21.
      uint8_t status = m->buttons & 7;
      if (m->flags & MFLAG_SCALING_2_1) status |= 0x10;
      if (m->flags & MFLAG_REPORTING) status |= 0x20;
      if (m->mode == 2) status |= 0x40;
      const uint8_t bytes[4] = {ACK, status, m->resolution, m->rate};
      targetIsPosition(m);
      answer(m, bytes, 4);
      break;
    }
    case 0xEA:
      m->mode = 1;
      targetIsPosition(m);
      answer1(m, ACK);
      break;
    case 0xEB:
      answer1(m, ACK);
      // The acknowledgement must go first. The packet then replaces it in `last`, so a resend
      // repeats the packet.
      sendPacket(m);
      break;
    case 0xEC:
      m->mode = m->savedMode;
      targetIsPosition(m);
      answer1(m, ACK);
      break;
    case 0xEE:
      m->savedMode = m->mode;
      m->mode = 3;
      targetIsPosition(m);
      answer1(m, ACK);
      break;
    case 0xF0:
      m->mode = 2;
      targetIsPosition(m);
      answer1(m, ACK);
      break;
    case 0xF2: {
      // The knock is judged only when the host asks for the identity. The rates are then
      // forgotten, so a later knock has to be sent in full.
      identityCheck(m);
      targetIsPosition(m);
      m->nRates = 0;
      const uint8_t bytes[2] = {ACK, static_cast<uint8_t>(m->identity)};
      answer(m, bytes, 2);
      break;
    }
    case 0xF4:
      m->flags |= MFLAG_REPORTING;
      targetIsPosition(m);
      answer1(m, ACK);
      break;
    case 0xF5:
      m->flags &= ~MFLAG_REPORTING;
      targetIsPosition(m);
      answer1(m, ACK);
      break;
    case 0xF6:
      defaults(m);
      m->mode = 1;
      answer1(m, ACK);
      break;
    case 0xFE: {
      uint8_t again[4];
      memcpy(again, m->last, sizeof again);
      // Bypasses `answer`, leaving `last` untouched so that repeated resends give the same bytes.
      // With nothing recorded, no answer goes out.
      if (m->lastLength) ps2SendMBytes(again, static_cast<int>(m->lastLength));
      break;
    }
    case 0xFF: {
      // Packet bytes still queued would otherwise reach the host ahead of the reset answer.
      ps2MFlush();
      defaults(m);
      m->mode = 0;
      const uint8_t bytes[3] = {ACK, 0xAA, 0x00};
      answer(m, bytes, 3);
      break;
    }
    default: answer1(m, NAK); break;
  }
}
}  // namespace

// Turns the rate into timer ticks, counting 10 ms per tick: rate 100 gives 1, rate 40 gives 25 ms
// and so 2, and rate 200 gives 5 ms, raised to 1. A `minReportMs` of zero sets no lower limit.
void mouseUpdateSR(mouse_t* m) {
  int ms = m->rate ? 1000 / m->rate : 16;
  if (m->minReportMs && ms < m->minReportMs) ms = m->minReportMs;
  m->reportTicks = clampTo(ms / 10, 1, 100);
}

void mouseSetMaxReport(mouse_t* m, int minimumMs) {
  m->minReportMs = minimumMs;
  mouseUpdateSR(m);
}

void mouseSetup(mouse_t* m) {
  *m = mouse_t{};
  // The timer must be initialised before `defaults`, which deletes it; the screen size must be set
  // before it too, because it centres the pointer.
  init_timer(&m->reportTimer);
  m->reportTimer.function = reportTimeoutFcn;
  m->reportTimer.data = reinterpret_cast<unsigned long>(m);
  m->width = DEFAULT_WIDTH;
  m->height = DEFAULT_HEIGHT;
  m->maxMove = 126;
  m->physPacketSize = 3;
  m->physStep = -1;
  defaults(m);
}

void mouseReset(mouse_t* m) {
  defaults(m);
  m->mode = 0;
  m->savedMode = 0;
  m->hostCmd = 0;
  m->buttons = 0;
  m->lastLength = 0;
  m->physState = 0;
  m->physCount = 0;
  m->physPacketSize = 3;
  m->physIdentity = 0;
  m->physStep = -1;
  m->physReady = 0;
  m->minReportMs = 0;
  // `defaults` computed the ticks with the old minimum interval, so they are computed again now
  // that it is cleared.
  mouseUpdateSR(m);
}

void mouseHostRxByte(mouse_t* m, uint8_t byte) {
  if (m->mode == 3 && byte != 0xFF && byte != 0xEC) {
    answer1(m, byte);  // wrap mode: echoed
    return;
  }
  // While an argument is awaited, any byte but 0xFF is taken as the argument, even one that is
  // also a command code.
  if ((m->hostCmd & MCMD_WAIT_ARG) && byte != 0xFF) {
    m->hostCmd &= ~MCMD_WAIT_ARG;
    if ((m->hostCmd >> 24) == 0xE8) {
      m->resolution = byte;
    } else {
      m->rate = byte;
      mouseUpdateSR(m);
      addRate(m, byte);
    }
    answer1(m, ACK);
    return;
  }
  hostCommand(m, byte);
}

// Sends one step towards the target and advances the believed position by exactly what was sent.
// With `maxMove` 126, a distance of 300 takes steps of 126, 126 and 48.
void sendPacket(mouse_t* m) {
  // A click pressed and released between two packets is not lost: `pressedSince` 1 with
  // `requested` 0 sends the press now, keeps `MMORE_TO_SEND` set, and the next packet sends the
  // release.
  uint8_t buttons = m->pressedSince ? static_cast<uint8_t>(m->buttons | m->pressedSince) : m->requested;
  if (buttons == m->requested) m->more &= ~MMORE_TO_SEND;

  int length = m->identity ? 4 : 3;
  int dx = clampTo(m->targetX - m->x, -m->maxMove, m->maxMove);
  int dy = clampTo(m->targetY - m->y, -m->maxMove, m->maxMove);
  // Screen y grows downwards, while y in the packet grows upwards.
  int sentY = -dy;
  // 0xAA in a movement byte would read as a self-test answer.
  if (dx == -86) dx = -85;
  if (sentY == -86) sentY = -85;
  // Taken back from the value really sent, so a step shortened from 86 to 85 leaves one pixel for
  // the next packet.
  dy = -sentY;

  uint8_t packet[4];
  packet[0] = static_cast<uint8_t>(0x08 | (buttons & 7) | (dx < 0 ? 0x10 : 0) | (sentY < 0 ? 0x20 : 0));
  packet[1] = static_cast<uint8_t>(dx);
  packet[2] = static_cast<uint8_t>(sentY);
  if (m->identity == 3) {
    packet[3] = static_cast<uint8_t>(clampTo(m->wheel, -128, 127));
  } else if (m->identity == 4) {
    // The wheel has the low four bits, so -1 becomes 0x0F; button bits 3 and 4 move up to bits 4
    // and 5.
    packet[3] = static_cast<uint8_t>((clampTo(m->wheel, -8, 7) & 0x0F) | ((buttons & 0x18) << 1));
  }
  memcpy(m->last, packet, static_cast<size_t>(length));
  m->lastLength = static_cast<uint32_t>(length);
  ps2SendMBytes(packet, length);

  m->x += dx;
  m->y += dy;
  // During a resync the position starts off screen on purpose; clamping it would cut the walk to
  // the corner short.
  if (!(m->resync & MRESYNC_ACTIVE)) {
    m->x = clampTo(m->x, 0, m->width - 1);
    m->y = clampTo(m->y, 0, m->height - 1);
  }
  // Clamped only after the step, so movement past an edge still pushes the host pointer against
  // it: from 639 on a 640 screen, a move of 5 is sent, then both values return to 639.
  m->targetX = clampTo(m->targetX, 0, m->width - 1);
  m->targetY = clampTo(m->targetY, 0, m->height - 1);
  m->wheel = 0;
  if (m->targetX != m->x || m->targetY != m->y) m->more |= MMORE_TO_SEND;
  m->pressedSince = 0;
  m->buttons = buttons;
}

// The first change goes out at once. Changes made while the timer is pending gather in the target
// and leave with its next tick, which keeps packets at the host's rate.
void mousePace(mouse_t* m) {
  m->more |= MMORE_TO_SEND;
  if (timer_pending(&m->reportTimer)) return;
  if (m->flags & MFLAG_REPORTING) sendPacket(m);
  mod_timer(&m->reportTimer, jiffies + static_cast<unsigned long>(m->reportTicks));
}

int mouseMoveAbs(mouse_t* m, int x, int y, int wheel, uint8_t buttons) {
  if (isTextMode(m) || !(m->flags & MFLAG_REPORTING) || (m->resync & MRESYNC_ACTIVE)) return -1;
  m->pressedSince |= buttons;
  m->requested = buttons;
  m->targetX = x > m->width - 1 ? m->width - 1 : x;
  m->targetY = y > m->height - 1 ? m->height - 1 : y;
  m->wheel += wheel;
  mousePace(m);
  return 0;
}

int mouseMoveRel(mouse_t* m, int dx, int dy, int wheel, uint8_t buttons) {
  if (isTextMode(m) || !(m->flags & MFLAG_REPORTING) || (m->resync & MRESYNC_ACTIVE)) return -1;
  m->pressedSince |= buttons & 0x1F;
  m->requested = buttons;
  // Adds to the target rather than the position, so movement not yet sent accumulates.
  m->targetX += dx;
  m->targetY += dy;
  m->wheel += wheel;
  mousePace(m);
  return 0;
}

// Forces the host pointer into the corner nearest the target by sending more movement than the
// screen is wide or high. At width 640 and target x 500, the position is set to -650 and the
// target to 639, a walk of 1289. `reportTimeoutFcn` then restores the saved target.
void mouseResync(mouse_t* m, int onlyWhenIdle) {
  if (isTextMode(m)) return;
  // With a button held, the trip to the corner would drag whatever the host pointer holds.
  if (onlyWhenIdle && (m->pressedSince || m->requested)) return;
  m->savedTargetX = m->targetX;
  m->savedTargetY = m->targetY;
  bool right = m->savedTargetX >= m->width / 2;
  bool bottom = m->savedTargetY >= m->height / 2;
  m->x = right ? -(m->width + 10) : m->width + 10;
  m->y = bottom ? -(m->height + 10) : m->height + 10;
  m->targetX = right ? m->width - 1 : 0;
  m->targetY = bottom ? m->height - 1 : 0;
  m->resync |= MRESYNC_ACTIVE;
  m->more |= MMORE_TO_SEND;
  if (!timer_pending(&m->reportTimer) && (m->flags & MFLAG_REPORTING)) {
    sendPacket(m);
    mod_timer(&m->reportTimer, jiffies + static_cast<unsigned long>(m->reportTicks));
  }
}

void mouseSetVMode(mouse_t* m, int width, int height) {
  if (width == m->width && height == m->height) return;
  m->width = width;
  m->height = height;
  if (m->x > width - 1) m->x = width - 1;
  if (m->y > height - 1) m->y = height - 1;
}

}  // namespace ps2emu
