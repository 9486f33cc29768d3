// LED bit conversions between HID and PS/2 order.
#include "keymap/leds.h"

int hidLed2PS2(int hidBits) { return hidLed2PS2Table[hidBits & 7]; }

int ps2Led2HID(int ps2Bits) { return ps2Led2HIDTable[ps2Bits & 7]; }
