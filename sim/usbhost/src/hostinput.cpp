// The host's input event log: formatting of the three line kinds, the bound on
// its size, and taking its contents.
#include "usbhost/hostinput.h"

#include <cstdio>

#include "hid_key_names.h"

namespace {
const char* sourceName(hostInputSource s) { return s == hostInputSource::USB ? "usb" : "ps2"; }

// Appends under the log's lock and then drops lines from the front, so the log keeps the newest
// maxLines lines and the oldest are lost first.
void append(hostInputLog& log, std::string line) {
  std::lock_guard<std::mutex> g(log.lock);
  log.lines.push_back(std::move(line));
  while (log.lines.size() > log.maxLines) log.lines.pop_front();
}

// X11 button n is mask bit n-1, so wheel buttons 4 and 5 are bits 3 and 4.
constexpr uint32_t X11_WHEEL_UP = 1u << 3;
constexpr uint32_t X11_WHEEL_DOWN = 1u << 4;
}  // namespace

hostInputLog& hostInputDefaultLog() {
  static hostInputLog log;
  return log;
}

void hostInputKey(hostInputLog& log, bool down, uint16_t usage, hostInputSource source) {
  append(log, std::string("key ") + (down ? "down " : "up ") + hidKeyName(usage) + " " + sourceName(source));
}

void hostInputPointer(hostInputLog& log, int x, int y, uint32_t x11Buttons, hostInputSource source) {
  append(log, "pointer " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(x11Buttons) + " " +
                  sourceName(source));
}

// X11 has no wheel axis, so a notch becomes a press line and a release line: wheel -2 writes four
// lines with button 5 set, clear, set, clear. A wheel of 0 writes nothing. The lock is taken per
// line, so another writer's lines may fall in between.
void hostInputWheel(hostInputLog& log, int x, int y, uint32_t x11Buttons, int wheel, hostInputSource source) {
  const uint32_t bit = wheel > 0 ? X11_WHEEL_UP : X11_WHEEL_DOWN;
  for (int i = 0; i < (wheel > 0 ? wheel : -wheel); ++i) {
    hostInputPointer(log, x, y, x11Buttons | bit, source);
    hostInputPointer(log, x, y, x11Buttons & ~bit, source);
  }
}

void hostInputLeds(hostInputLog& log, bool num, bool caps, bool scroll) {
  append(log, std::string("leds ") + (num ? "1 " : "0 ") + (caps ? "1 " : "0 ") + (scroll ? "1" : "0"));
}

// Copying and clearing happen under one lock, so a line appended meanwhile is neither lost nor
// returned twice.
std::string hostInputTake(hostInputLog& log) {
  std::lock_guard<std::mutex> g(log.lock);
  std::string out;
  for (const std::string& line : log.lines) out += line + "\n";
  log.lines.clear();
  return out;
}

// Translates bit by bit through the table: 0x0A (right and side 1) gives 0x04 | 0x80 = 0x84.
// Device bits above the fifth are dropped.
uint32_t hostInputButtonsFromDevice(uint32_t deviceButtons) {
  // Device order: left, right, middle, side 1, side 2. X11: 1 left, 2 middle,
  // 3 right, 4-7 wheels, 8 and 9 side buttons.
  static constexpr uint32_t x11Bit[] = {1u << 0, 1u << 2, 1u << 1, 1u << 7, 1u << 8};
  uint32_t out = 0;
  for (size_t i = 0; i < std::size(x11Bit); ++i)
    if (deviceButtons & (1u << i)) out |= x11Bit[i];
  return out;
}

std::string hidKeyName(uint16_t usage) {
  if (const char* name = hidKeyNameOrNull(usage)) return name;
  char hex[12];
  // A usage without a name is still logged, as at least two hex digits; the longest, 0xffff, fits
  // the buffer.
  std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(usage));
  return hex;
}
