// Keyboards and mice on the unit's own USB host port, read through the Linux
// hiddev nodes "/dev/usb/hid/hiddev0".."31": hot plug every 2 s, absolute
// pointers told from relative mice, keyboard LEDs mirrored onto every
// attached keyboard, and each key and pointer event handed to the three
// callbacks the program sets before hostusbSetup. Runs in the program's
// event loop (common/mux.h).
#pragma once
#include <cstdint>

#include "keymap/keytables.h"

inline constexpr int HOSTUSB_SLOTS = 32;
inline constexpr const char* HOSTUSB_NODE_FMT = "/dev/usb/hid/hiddev%d";

// usage: the keyboard-page usage; row: the key's table row for the current
// locale and modifiers, or null. Every key is reported, modifiers included.
extern void (*hostusbKeyboardEvent)(int usage, int down, const ks2knEntry_t* row);
// Movement summed over one read, wheel in detents (negative up), buttons
// bit 0x01 left, 0x02 right, 0x04 middle.
extern void (*hostusbRelMouseEvent)(int dx, int dy, int wheel, uint8_t buttons);
extern void (*hostusbAbsMouseEvent)(int x, int y, int wheel, uint8_t buttons);

// Checks the callbacks (a missing one is a broken invariant), scans now and
// every 2000 ms. A device that goes away has its held keys and buttons
// released through the callbacks before its slot is emptied.
void hostusbSetup();
// Sets the LEDs (HID bits: 0x01 Num, 0x02 Caps, 0x04 Scroll, 0x08 Compose,
// 0x10 Kana) on every attached device and remembers them for new ones.
void hostusbUpdateLeds(uint8_t leds);
// The LED usages of one device: 0, or -1 when it cannot be queried.
int uledsSet(int fd, int leds);
// 0 for a relative pointer (or none); for an absolute one the logical
// maximum of its X/Y field plus 1.
int hostusbIdentAbsMouse(int fd);
// Debug dump of a device's input reports to standard error.
void dumpInputReports(int fd);
// The non-zero bytes of a 6-byte key array in order, then a 0 (out: 7 bytes).
void hidEventRationalize(const uint8_t* in, uint8_t* out);
// The scan alone (what the 2 s timer runs), for tests that do not wait.
void hostusbScan();
