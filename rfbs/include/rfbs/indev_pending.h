// The input library's state record, which lives inside the screen record and
// so forms bytes 196..251 of the screen status file, and the calls the server
// makes into that library. The library itself (keys and pointer into the
// host, LED and link state, the local-console pipe) is not built yet: these
// calls keep the state record as the library would and do nothing else.
#pragma once
#include <cstddef>
#include <cstdint>

#include "hw/vmode.h"

struct session_t;

struct indevState_t {
  uint32_t reserved0;
  uint8_t leds;        // host LEDs in HID order
  uint8_t notReady;    // 1 when no host uses the emulated keyboard or mouse
  uint8_t highSpeed;   // USB high speed
  uint8_t usbActive;   // the host configured the emulated USB device
  uint8_t reserved8[2];
  uint8_t lockout;     // local lockout reported to the local console
  uint8_t hostAlive;
  int32_t locale;      // kbdLocale
  uint8_t scanSet;     // PS/2 scan-code set in use by the host
  uint8_t reserved17[19];
  int32_t touchX;
  int32_t touchY;
  int32_t maxX;        // screen width - 1
  int32_t maxY;        // screen height - 1
  uint8_t lightpen;
  uint8_t reserved53[3];
};
static_assert(sizeof(indevState_t) == 56);
static_assert(offsetof(indevState_t, leds) == 4 && offsetof(indevState_t, lockout) == 10);
static_assert(offsetof(indevState_t, hostAlive) == 11 && offsetof(indevState_t, locale) == 12);
static_assert(offsetof(indevState_t, scanSet) == 16 && offsetof(indevState_t, touchX) == 36);
static_assert(offsetof(indevState_t, maxX) == 44 && offsetof(indevState_t, maxY) == 48);
static_assert(offsetof(indevState_t, lightpen) == 52);

// Zero-fills the state; scan-code set 2. instance must be 0.
void indevSetup(indevState_t* state, int instance);
// Opening the host input devices and the local-console pipe (not built yet).
int indevSelect(indevState_t* state, int index);
// Stores the lockout flag (telling the local console is not built yet).
void indevLocalLockout(indevState_t* state, int on, session_t* session);
// With status 0 stores the largest pointer position for the mode (pushing the
// size to the mouse emulations is not built yet).
void indevSetScreenXY(indevState_t* state, const vmode_t* mode, int status);
// Resynchronising the mouse emulation (not built yet).
void indevResync(indevState_t* state, int mode);
