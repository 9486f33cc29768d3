// Keyboard LED bit maps, indexed by the low three bits of the mask.
#include "keymap/leds.h"

// HID Num, Caps, Scroll (bits 0, 1, 2) -> PS/2 bits 1, 2, 0.
constexpr uint8_t hidLed2PS2Table[8] = {0x00, 0x02, 0x04, 0x06, 0x01, 0x03, 0x05, 0x07};
// PS/2 Scroll, Num, Caps (bits 0, 1, 2) -> HID bits 2, 0, 1.
constexpr uint8_t ps2Led2HIDTable[8] = {0x00, 0x04, 0x01, 0x05, 0x02, 0x06, 0x03, 0x07};
