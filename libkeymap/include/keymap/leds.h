// Keyboard LED bits between HID order (bit 0 Num Lock, 1 Caps Lock, 2 Scroll
// Lock) and PS/2 order (bit 0 Scroll Lock, 1 Num Lock, 2 Caps Lock).
#pragma once
#include <cstdint>

// Indexed by the low three bits of an LED mask.
extern const uint8_t hidLed2PS2Table[8];
extern const uint8_t ps2Led2HIDTable[8];

// The same LEDs in the other order; bits above bit 2 are ignored.
int hidLed2PS2(int hidBits);
int ps2Led2HID(int ps2Bits);
