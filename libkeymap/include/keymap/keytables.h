// Keyboard tables: X11 keysym <-> IBM key-position number (keynum) <-> USB HID
// usage, with one remap table per layout that differs from the US one.
// Depends on <cstdint> only: the USB emulation driver compiles these tables too.
#pragma once
#include <cstdint>

// One table row. Stored data: the field order and size are fixed.
struct ks2knEntry_t {
  uint32_t keysym;  // X11 keysym, or one of the private KS_ values below; 0 ends a table
  uint8_t keynum;   // IBM key number 1..162; 0 = no PS/2 position (USB only)
  uint8_t usage;    // USB HID usage, keyboard/keypad page
  uint16_t flags;   // KN_ bits
};
static_assert(sizeof(ks2knEntry_t) == 8, "ks2knEntry_t is stored data");

inline constexpr uint16_t KN_SHIFT = 0x4000;    // keysym needs Shift
inline constexpr uint16_t KN_ALTGR = 0x8000;    // keysym needs AltGr
inline constexpr uint16_t KN_NUMLOCK = 0x2000;  // keysym needs Num Lock (keypad digits)
inline constexpr uint16_t KN_MODIFIER = 0x1000; // modifier key: matches in any modifier state

// Private keysyms for keys X11 has no number for.
inline constexpr uint32_t KS_POWER = 0x1F1F100;
inline constexpr uint32_t KS_PRINT_MODIFIED = 0x1F1F101;  // Print Screen while a modifier is held
inline constexpr uint32_t KS_SYSRQ = 0x1F1F102;           // Alt + Print Screen
inline constexpr uint32_t KS_SLEEP = 0x1F1F103;
inline constexpr uint32_t KS_WAKE = 0x1F1F104;

inline constexpr int KEYNUM_MAX = 162;
inline constexpr int KS2KN_ROWS = 195;   // rows of ks2kn, not counting the ending row
inline constexpr int KS2KN_SLOTS = 196;

// The main table: first matching row wins.
extern const ks2knEntry_t ks2kn[KS2KN_SLOTS];
// Remap tables, searched before ks2kn while their locale is selected.
extern const ks2knEntry_t ks2knJapan[26];
extern const ks2knEntry_t ks2knGerman[48];
extern const ks2knEntry_t ks2knFrench[67];
extern const ks2knEntry_t ks2knSpanish[40];
extern const ks2knEntry_t ks2knEngland[11];
extern const ks2knEntry_t ks2knNorwegian[50];
// Remap table of each locale (see locales.h), null where the US table serves.
extern const ks2knEntry_t* const localeRemaps[8];

// Sun Type 5 key code of each HID usage, 0 for none.
extern const uint8_t usb2Sun[256];

// Selects the remap table of locale 0..7 (any other value: locale 0) and
// builds the cache of printable keysyms.
void mapsSetup(int locale);

// The row that produces keysym in the current locale, or null (out-values
// untouched). Each non-null out-pointer gets 1 or 0: whether the row needs
// Shift, AltGr, Num Lock. Sets up locale 0 when mapsSetup was never called.
const ks2knEntry_t* keysymToKey(uint32_t keysym, uint8_t* shift, uint8_t* altgr, uint8_t* numlock);

// The row a key produces in the given modifier state, or null. keynum or
// usage may be 0 (absent). A key without a row for the exact state falls back
// to its unmodified row.
const ks2knEntry_t* keyToKeysym(int keynum, int usage, int shift, int altgr, int numlock);
