// The HID mouse on interface 1 (interrupt endpoint 0x82). It reports
// absolute coordinates scaled to 0..0x3FFF of the host screen, so the host
// pointer lands where the viewer points, or, in compatibility mode and in
// boot protocol, relative movements of at most 126 counts a packet.
#include <cstring>

#include "usbemu_priv.h"

namespace usbemu {

namespace {
constexpr int MAX_STEP = 126;
constexpr int TEXT_MODE_WIDTH = 720;
constexpr int RESYNC_TRIES = 50;
constexpr long RESYNC_WAIT = 10;

struct mouseState_t {
  int32_t x, y;              // where the host pointer is believed to be
  int32_t width, height;     // host screen
  int32_t targetX, targetY;
  int32_t wheel;             // detents waiting
  uint8_t lastSent;          // buttons of the last packet
  uint8_t pressedSince;      // buttons pressed since the last packet
  uint8_t buttons;           // current buttons
  uint8_t due;               // a packet is due
} mouseState;

uint8_t report[8];
uint8_t reportLen = 8;
uint8_t absMode;
uint8_t forceRelative;
uint8_t mProtocolReport = 1;
uint8_t mIdle;

int32_t clampTo(int64_t v, int64_t lo, int64_t hi) { return static_cast<int32_t>(v < lo ? lo : v > hi ? hi : v); }

void sendPacket() {
  mouseState_t& m = mouseState;
  const uint8_t send = m.pressedSince ? static_cast<uint8_t>(m.pressedSince | m.lastSent) : m.buttons;
  const bool buttonsDue = send != m.buttons;
  // Negative targets are sent as 0: the screen has no pixels left of or above it.
  m.targetX = clampTo(m.targetX, 0, m.width - 1);
  m.targetY = clampTo(m.targetY, 0, m.height - 1);
  const int8_t wheel = static_cast<int8_t>(clampTo(-static_cast<int64_t>(m.wheel), -127, 127));
  if (!absMode) {
    const int dx = clampTo(static_cast<int64_t>(m.targetX) - m.x, -MAX_STEP, MAX_STEP);
    const int dy = clampTo(static_cast<int64_t>(m.targetY) - m.y, -MAX_STEP, MAX_STEP);
    report[0] = send & 7;
    report[1] = static_cast<uint8_t>(dx);
    report[2] = static_cast<uint8_t>(dy);
    report[3] = static_cast<uint8_t>(wheel);
    reportLen = 4;
    ispWriteEndpoint(EP_MOUSE_IN, report, reportLen, 0);
    m.x = clampTo(static_cast<int64_t>(m.x) + dx, 0, m.width - 1);
    m.y = clampTo(static_cast<int64_t>(m.y) + dy, 0, m.height - 1);
    m.due = buttonsDue || m.targetX != m.x || m.targetY != m.y;
  } else {
    const uint16_t x = static_cast<uint16_t>((static_cast<int64_t>(m.targetX) * 16384 / m.width) & 0x3FFF);
    const uint16_t y = static_cast<uint16_t>((static_cast<int64_t>(m.targetY) * 16384 / m.height) & 0x3FFF);
    const uint8_t abs[8] = {static_cast<uint8_t>(send & 7), static_cast<uint8_t>(wheel),
                            static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8),
                            static_cast<uint8_t>(y), static_cast<uint8_t>(y >> 8), 0, 0};
    memcpy(report, abs, sizeof abs);
    reportLen = 8;
    ispWriteEndpoint(EP_MOUSE_IN, report, reportLen, 0);
    m.x = m.targetX;
    m.y = m.targetY;
    m.due = buttonsDue;
  }
  m.wheel = 0;
  m.lastSent = send;
  m.pressedSince = 0;
}

void markAndSend(int buttons) {
  mouseState.pressedSince |= static_cast<uint8_t>(buttons & 7);
  mouseState.due = 1;
  mouseState.buttons = static_cast<uint8_t>(buttons & 7);
  if (!ispBufferFull(EP_MOUSE_IN)) sendPacket();
}

// Waits until the packets of a move went out. 0, or -EAGAIN when the device
// stopped being ready or the packets do not drain.
int waitDrained() {
  for (int tries = 0; mouseState.due && tries < RESYNC_TRIES; tries++) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule_timeout(RESYNC_WAIT);
    if (!msReady()) return -EAGAIN;
  }
  return mouseState.due ? -EAGAIN : 0;
}

int moveTo(int x, int y) {
  mouseState.targetX = x;
  mouseState.targetY = y;
  markAndSend(mouseState.buttons);
  return waitDrained();
}
}  // namespace

bool msReady() { return workerReady(); }
bool msAbsMode() { return absMode; }

int msMoveAbs(int x, int y, int wheel, int buttons) {
  if (!msReady()) return -EAGAIN;
  mouseState_t& m = mouseState;
  if (absMode && x == m.targetX && y == m.targetY && wheel == 0 && (buttons & 7) == m.buttons) return 0;
  m.wheel = wheel;
  m.targetX = x;
  m.targetY = y;
  markAndSend(buttons);
  return 0;
}

int msMoveRel(int dx, int dy, int wheel, int buttons) {
  if (!msReady()) return -EAGAIN;
  mouseState_t& m = mouseState;
  m.targetX = clampTo(static_cast<int64_t>(m.targetX) + dx, 0, INT32_MAX);
  m.targetY = clampTo(static_cast<int64_t>(m.targetY) + dy, 0, INT32_MAX);
  m.wheel = clampTo(static_cast<int64_t>(m.wheel) + wheel, INT32_MIN, INT32_MAX);
  if (m.targetX != m.x || m.targetY != m.y || wheel != 0 || (buttons & 7) != m.buttons) markAndSend(buttons);
  return 0;
}

void msSendReport(int bufferFree) {
  if (!mouseState.due || (!bufferFree && ispBufferFull(EP_MOUSE_IN))) return;
  sendPacket();
  while (mouseState.due && !ispBufferFull(EP_MOUSE_IN)) sendPacket();
}

int msResync(int onlyWhenIdle) {
  if (absMode) return 0;
  if (!msReady()) return -EAGAIN;
  mouseState_t& m = mouseState;
  if (m.width == TEXT_MODE_WIDTH) return 0;
  if (onlyWhenIdle && (m.buttons || m.pressedSince)) return 0;
  const int32_t x = m.x, y = m.y;
  if (int rc = moveTo(0, 0)) return rc;
  if (int rc = moveTo(m.width - 1, m.height - 1)) return rc;
  return moveTo(x, y);
}

int msSetVMode(int width, int height) {
  // The absolute reports divide by the screen size.
  if (width < 1 || height < 1) return -EINVAL;
  mouseState_t& m = mouseState;
  if (width != m.width || height != m.height) {
    m.width = width;
    m.height = height;
    m.x = clampTo(m.x, 0, width - 1);
    m.y = clampTo(m.y, 0, height - 1);
  }
  return 0;
}

void msSetCompatibilityMode(int on) {
  const uint8_t relative = on ? 1 : 0;
  if (relative == forceRelative) return;
  workerUSBDisconnect();
  absMode = relative ? 0 : mProtocolReport ? 1 : 0;
  tablesSetMouseMode(relative);
  forceRelative = relative;
}

void msSetProtocol(uint8_t protocol) {
  mProtocolReport = protocol;
  absMode = protocol && !forceRelative;
}

uint8_t msGetProtocol() { return mProtocolReport; }
uint8_t msGetIdle() { return mIdle; }
void msSetIdle(uint8_t idle) { mIdle = idle; }

void msReset() {
  mouseState_t& m = mouseState;
  memset(report, 0, sizeof report);
  absMode = !forceRelative;
  mProtocolReport = 1;
  m.x = m.targetX = m.width / 2;
  m.y = m.targetY = m.height / 2;
  m.wheel = 0;
  m.buttons = m.lastSent = m.pressedSince = 0;
  m.due = 0;
}

void msSendReportEP0(int length) { Chap9_SingleTransmitEP0(report, length < reportLen ? length : reportLen); }

const uint8_t* msGetReportDescriptor(int* length) {
  if (forceRelative) {
    *length = sizeof msRelReportDescriptor;
    return msRelReportDescriptor;
  }
  *length = sizeof msAbsReportDescriptor;
  return msAbsReportDescriptor;
}

bool isTextMode(const mouseEvent_t* ev) { return ev->x == TEXT_MODE_WIDTH; }

int msRecvReport() { return -1; }  // the mouse takes no output reports

void msSetup() {
  mouseState = mouseState_t{};
  mouseState.width = 1024;
  mouseState.height = 768;
  forceRelative = 0;
  mIdle = 0;
  reportLen = 8;
  tablesSetMouseMode(false);
  msReset();
}

}  // namespace usbemu
