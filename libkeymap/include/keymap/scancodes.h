// PS/2 scan-code tables: the codes of every key number in sets 1, 2 and 3,
// the special sequences of Print Screen and Pause, and the multi-byte events
// the set-2 receive parser knows. Depends on <cstdint> only.
#pragma once
#include <cstdint>

inline constexpr int KEYMAP_ROWS = 163;         // key numbers 0..162
inline constexpr uint16_t SC_SPECIAL = 0xFFFF;  // the key sends a special sequence
inline constexpr uint16_t SC_E0 = 0xE000;       // high byte of an extended code

// Codes for scan sets 1, 2, 3: one byte, or 0xE0 in the high byte and the
// code in the low byte; 0 = no code in that set; SC_SPECIAL = see below.
extern const uint16_t keymap[KEYMAP_ROWS][3];

// A press and a release sequence of one special key in one scan set.
struct ps2Special_t {
  uint8_t press[8];
  uint8_t pressLength;
  uint8_t release[8];
  uint8_t releaseLength;
};

// Indexed by scan set - 1 (sets 1 and 2; set 3 has none).
extern const ps2Special_t ps2Pause[2];        // key 126 without Ctrl
extern const ps2Special_t ps2Break[2];        // key 126 with Ctrl
extern const ps2Special_t ps2PrintScreen[2];  // key 124

inline constexpr uint8_t SPECIAL_MAKE = 0x80;

// A multi-byte set-2 event recognised as a whole by the receive parser.
struct specialM2_t {
  uint8_t bytes[12];
  uint8_t length;
  uint32_t keysym;
  uint8_t keynum;
  uint8_t make;  // SPECIAL_MAKE for a press, 0 for a release
};

inline constexpr int SPECIALS_M2_ROWS = 5;
extern const specialM2_t specialsM2[SPECIALS_M2_ROWS];
