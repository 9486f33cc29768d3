// Read before every source of the driver (a forced include): the keyboard
// tables and lookups are built into the module, and here they
//  - report broken table invariants with the driver's own assertion report,
//    which logs and lets the driver go on;
//  - carry names of their own, so that a program that also loads the
//    keyboard library (or another module built with the same tables) keeps
//    two separate copies, as a kernel module's symbols are its own.
#pragma once

namespace usbemu {
void __my_assert(const char* expression, const char* source, const char* function, int line);
}
#define KEYMAP_ASSERT(expr, unit) ((expr) ? (void)0 : ::usbemu::__my_assert(#expr, unit, __func__, __LINE__))
#define KEYMAP_FAIL(text, unit) ::usbemu::__my_assert(text, unit, __func__, __LINE__)

#define mapsSetup usbemu_mapsSetup
#define keysymToKey usbemu_keysymToKey
#define keyToKeysym usbemu_keyToKeysym
#define ks2kn usbemu_ks2kn
#define ks2knJapan usbemu_ks2knJapan
#define ks2knGerman usbemu_ks2knGerman
#define ks2knFrench usbemu_ks2knFrench
#define ks2knSpanish usbemu_ks2knSpanish
#define ks2knEngland usbemu_ks2knEngland
#define ks2knNorwegian usbemu_ks2knNorwegian
#define localeRemaps usbemu_localeRemaps
#define usb2Sun usbemu_usb2Sun
#define hidLed2PS2Table usbemu_hidLed2PS2Table
#define ps2Led2HIDTable usbemu_ps2Led2HIDTable
#define keymap usbemu_keymap
#define ps2Pause usbemu_ps2Pause
#define ps2Break usbemu_ps2Break
#define ps2PrintScreen usbemu_ps2PrintScreen
#define specialsM2 usbemu_specialsM2
