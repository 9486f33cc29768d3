// Turning HID input reports into what the host computer sees: key presses and
// releases from keyboards, pointer position, buttons and wheel from mice.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "host_internal.h"
#include "usbhost/hid_report.h"

// Keyboards -------------------------------------------------------------------

inline constexpr uint16_t KEY_CAPSLOCK = 0x39, KEY_SCROLLLOCK = 0x47, KEY_NUMLOCK = 0x53;

struct hidKeyboardState {
  std::vector<uint16_t> down;  // keyboard-page usages held, in ascending order
};

enum class kbdReport { NO_KEYS, ROLLOVER, KEYS };
// The keyboard-page usages a report holds down. ROLLOVER: the report carries
// the keyboard's error code (too many keys): the host keeps its key state.
kbdReport kbdUsagesFromReport(const hidReportDescriptor& d, uint8_t reportId, std::span<const uint8_t> data,
                              std::vector<uint16_t>* pressed);
// The same from an 8-byte boot-protocol report (modifier bits, reserved, six keys).
kbdReport kbdUsagesFromBoot(std::span<const uint8_t> report, std::vector<uint16_t>* pressed);
// Logs releases then presses against the held set, and flips a lock LED for
// every lock key that went down.
void kbdApply(usbHost& h, hidKeyboardState& s, std::vector<uint16_t> pressed);
// The keyboard is gone: every key still held goes up.
void kbdRelease(usbHost& h, hidKeyboardState& s);
// The LED output report for the host's lock state: true with the report
// (report-id byte included when the descriptor uses ids) and its id.
bool kbdLedReport(const hidReportDescriptor& d, bool boot, bool num, bool caps, bool scroll,
                  std::vector<uint8_t>* report, uint8_t* reportId);
bool kbdHasKeys(const hidReportDescriptor& d);  // input fields on the keyboard page
bool kbdHasLeds(const hidReportDescriptor& d);  // output fields on the LED page

// Mice ------------------------------------------------------------------------

struct mouseSample {
  bool hasX = false, hasY = false;
  bool absX = false, absY = false;
  int32_t x = 0, y = 0;  // absolute value or movement
  int32_t xMin = 0, xMax = 0, yMin = 0, yMax = 0;
  int32_t wheel = 0;     // detents, positive away from the user
  uint32_t buttons = 0;  // bit n = button n + 1
};

struct hidMouseState {
  uint32_t buttons = 0;  // as last reported by this mouse
};

// The pointer fields of one input report; false when it has none.
bool mouseFromReport(const hidReportDescriptor& d, uint8_t reportId, std::span<const uint8_t> data, mouseSample* out);
// A boot-protocol report: buttons, X and Y movement (further bytes are the device's own).
bool mouseFromBoot(std::span<const uint8_t> report, mouseSample* out);
// Moves the host cursor (absolute values scaled to the screen, movements
// summed and clamped) and logs what changed.
void mouseApply(usbHost& h, hidMouseState& s, const mouseSample& m);
void mouseRelease(usbHost& h, hidMouseState& s);
// An absolute value in [min, max] to a pixel in [0, pixels - 1]: the logical
// range is cut into `pixels` equal cells.
int mouseScale(int32_t v, int32_t min, int32_t max, int pixels);
bool mouseHasPointer(const hidReportDescriptor& d);
