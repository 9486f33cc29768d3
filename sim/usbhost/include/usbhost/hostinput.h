// What the simulated host computer received from its input devices, as a log
// of text lines that the USB host and the PS/2 host models both append to and
// that the control tool prints and clears in one call.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

// Line formats, one event a line:
//   key down|up NAME usb|ps2      NAME: hidKeyName() of the keyboard-page usage
//   pointer X Y BUTTONS usb|ps2   host pixels; BUTTONS is the X11 button mask
//   leds NUM CAPS SCROLL          each 0 or 1, the host's lock LEDs as it set them
// BUTTONS counts buttons the way the host's window system and a VNC viewer do:
// bit 0 left, bit 1 middle, bit 2 right, bits 3/4 wheel up/down, bits 7/8 the
// fourth and fifth (side) buttons. A wheel detent is a press and release of
// button 4 or 5: two lines, the first with the wheel bit set.
enum class hostInputSource : uint8_t { USB, PS2 };

struct hostInputLog {
  std::mutex lock;               // protects lines
  std::deque<std::string> lines;
  size_t maxLines = 10000;       // oldest lines are dropped beyond this
};

// The process-wide log the daemon's host models share.
hostInputLog& hostInputDefaultLog();

void hostInputKey(hostInputLog& log, bool down, uint16_t usage, hostInputSource source);
void hostInputPointer(hostInputLog& log, int x, int y, uint32_t x11Buttons, hostInputSource source);
// One line per detent pair (see above); positive wheel is away from the user (up).
void hostInputWheel(hostInputLog& log, int x, int y, uint32_t x11Buttons, int wheel, hostInputSource source);
void hostInputLeds(hostInputLog& log, bool num, bool caps, bool scroll);
// Every line since the last call, each ending in '\n'; the log is then empty.
std::string hostInputTake(hostInputLog& log);

// Buttons in the order mice report them (bit 0 left, 1 right, 2 middle, 3 and
// 4 side buttons, as in HID and PS/2 reports) to the log's X11 mask.
uint32_t hostInputButtonsFromDevice(uint32_t deviceButtons);

// Name of a keyboard/keypad-page usage ("A", "ENTER", "LEFTSHIFT", "F1"), or
// its number in hex ("0x8f") when the table has no name for it.
std::string hidKeyName(uint16_t usage);
