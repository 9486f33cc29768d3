// PS/2 key sequences: building the bytes a keyboard sends for a press or a
// release in scan-code set 1, 2 or 3, and parsing set-2 bytes back into key
// events. A caller owns each kseq_t record and passes it by pointer.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr int KSEQ_MAX_BYTES = 8;

struct kseq_t {
  uint32_t flags;        // KSEQ_ bits and the modifier state (MOD_ bits)
  uint32_t keysym;       // KSEQ_KEYSYM_PENDING while a received event is not yet known
  uint8_t keynum;        // IBM key number; 0 = look it up from the keysym
  uint8_t scanSet;       // scan set of the bytes held
  uint8_t bytes[KSEQ_MAX_BYTES];  // the sequence built, or the bytes received
  uint8_t length;        // of bytes
  uint8_t unsupported;   // the receive parser was fed a set other than 2
};
static_assert(sizeof(kseq_t) == 20, "kseq_t is shared between programs");
static_assert(offsetof(kseq_t, keysym) == 4 && offsetof(kseq_t, keynum) == 8 &&
                  offsetof(kseq_t, scanSet) == 9 && offsetof(kseq_t, bytes) == 10 &&
                  offsetof(kseq_t, length) == 18 && offsetof(kseq_t, unsupported) == 19,
              "kseq_t field order");

inline constexpr uint32_t KSEQ_RELEASE = 0x80000000u;   // 0 = press
inline constexpr uint32_t KSEQ_COMPLETE = 0x40000000u;  // set by the receive parser
inline constexpr uint32_t KSEQ_E1 = 0x20000000u;        // an E1 prefix was received
inline constexpr uint32_t KSEQ_NUMLOCK = 0x00000100u;   // Num Lock is on
inline constexpr uint32_t KSEQ_MODS = 0x000000FFu;      // modifier state, HID order

inline constexpr uint32_t KSEQ_KEYSYM_PENDING = 0xFFFFFF;

// Modifier bits in HID order.
inline constexpr uint16_t MOD_LCTRL = 0x01;
inline constexpr uint16_t MOD_LSHIFT = 0x02;
inline constexpr uint16_t MOD_LALT = 0x04;
inline constexpr uint16_t MOD_LGUI = 0x08;
inline constexpr uint16_t MOD_RCTRL = 0x10;
inline constexpr uint16_t MOD_RSHIFT = 0x20;
inline constexpr uint16_t MOD_RALT = 0x40;
inline constexpr uint16_t MOD_RGUI = 0x80;

// Builds the bytes of one press (release 0) or release of a key in scan set
// 1..3 into out (room for KSEQ_MAX_BYTES). mods: the low half of kseq_t flags
// (modifier bits and KSEQ_NUMLOCK). 0 with the bytes (a key may send nothing on
// release), or -1 with length 0 when the key has no code in that set.
int keynumToSequence(int keynum, int scanSet, uint16_t mods, int release, uint8_t* out, uint8_t* outLength);

// Fills the record's key number (looked up from its keysym when 0), scan set,
// bytes and length for scan set 1..3. 0, or -1 with a message when the key
// cannot be sent. locale only appears in the messages; the tables are those
// selected by mapsSetup.
int kseqSymToPS2(int scanSet, kseq_t* seq, int locale);

// One debug line; the buffer is static and the next call overwrites it.
const char* kseqString(const kseq_t* seq);

// Feeds one byte received from a keyboard. 1 when the record now holds a
// complete key event; 0 when more bytes are needed, the bytes were dropped,
// or the set is not 2 (only set 2 is parsed: the record is then marked
// unsupported and no event is reported).
int kseqRxPresses(int scanSet, int byte, kseq_t* seq);
