// Builds the PS/2 bytes of one key press or release in scan set 1, 2 or 3,
// including the synthetic Shift codes real keyboards wrap around the
// navigation keys so that the host sees the key and not its keypad twin.
#include "keymap/kseq.h"
#include "keymap/scancodes.h"
#include "keymap_assert.h"

namespace {

constexpr int KEY_KP_SLASH = 95;
constexpr int KEY_PRINT_SCREEN = 124;
constexpr int KEY_PAUSE = 126;
constexpr int KEY_HANJA = 150;
constexpr int KEY_HANGUL = 151;
constexpr int KEY_SYSRQ = 158;
constexpr int KEY_PRINT_MODIFIED = 159;

bool isNavigationKey(int keynum) {
  switch (keynum) {
    case 75: case 76: case 79: case 80: case 81: case 83: case 84: case 85: case 86: case 89:
    case 152: case 153: case 154: case KEY_KP_SLASH:
      return true;
    default:
      return false;
  }
}

struct byteWriter {
  uint8_t* out;
  uint8_t length = 0;
  void put(uint8_t b) {
    KEYMAP_ASSERT(length < KSEQ_MAX_BYTES, "ps2keys");
    out[length++] = b;
  }
  void put(const uint8_t* bytes, uint8_t count) {
    for (uint8_t i = 0; i < count; i++) put(bytes[i]);
  }
};

// Before a navigation key's press: undo the Shift the host would otherwise
// apply (Shift held), or fake one so Num Lock does not make it a keypad digit.
void navigationPrefix(byteWriter& w, int scanSet, bool numlock, bool lshift, bool rshift) {
  if (scanSet == 1) {
    if (numlock && !lshift && !rshift) { w.put(0xE0); w.put(0x2A); }
    if (!numlock && lshift) { w.put(0xE0); w.put(0xAA); }
    if (!numlock && rshift) { w.put(0xE0); w.put(0xB6); }
  } else if (scanSet == 2) {
    if (numlock && !lshift && !rshift) { w.put(0xE0); w.put(0x12); }
    if (!numlock && lshift) { w.put(0xE0); w.put(0xF0); w.put(0x12); }
    if (!numlock && rshift) { w.put(0xE0); w.put(0xF0); w.put(0x59); }
  }
}

// After a navigation key's release: put the Shift state back as it was.
void navigationSuffix(byteWriter& w, int scanSet, bool numlock, bool lshift, bool rshift) {
  if (scanSet == 1) {
    if (numlock && !lshift && !rshift) { w.put(0xE0); w.put(0xAA); }
    if (!numlock && lshift) { w.put(0xE0); w.put(0x2A); }
    if (!numlock && rshift) { w.put(0xE0); w.put(0x36); }
  } else if (scanSet == 2) {
    if (numlock && !lshift && !rshift) { w.put(0xE0); w.put(0xF0); w.put(0x12); }
    if (!numlock && lshift) { w.put(0xE0); w.put(0x12); }
    if (!numlock && rshift) { w.put(0xE0); w.put(0x59); }
  }
}

}  // namespace

int keynumToSequence(int keynum, int scanSet, uint16_t mods, int release, uint8_t* out, uint8_t* outLength) {
  KEYMAP_ASSERT(scanSet >= 1, "ps2keys");
  KEYMAP_ASSERT(scanSet <= 3, "ps2keys");
  *outLength = 0;
  if (keynum < 1 || keynum >= KEYMAP_ROWS) return -1;

  if (keynum == KEY_PRINT_SCREEN) {
    if (mods & (MOD_LALT | MOD_RALT))
      keynum = KEY_SYSRQ;
    else if (mods & (MOD_LCTRL | MOD_RCTRL | MOD_LSHIFT | MOD_RSHIFT))
      keynum = KEY_PRINT_MODIFIED;
  }
  if ((keynum == KEY_HANJA || keynum == KEY_HANGUL) && release) return 0;  // these keys send no release

  uint16_t code = keymap[keynum][scanSet - 1];
  if (code == 0) return -1;
  if (code == SC_SPECIAL && scanSet == 3) return -1;

  bool navigation = isNavigationKey(keynum);
  bool numlock = (mods & KSEQ_NUMLOCK) && keynum != KEY_KP_SLASH;
  bool lshift = mods & MOD_LSHIFT;
  bool rshift = mods & MOD_RSHIFT;
  byteWriter w{out};

  if (navigation && !release) navigationPrefix(w, scanSet, numlock, lshift, rshift);

  if (code == SC_SPECIAL) {
    const ps2Special_t* special = nullptr;
    if (keynum == KEY_PRINT_SCREEN)
      special = &ps2PrintScreen[scanSet - 1];
    else if (keynum == KEY_PAUSE)
      special = (mods & (MOD_LCTRL | MOD_RCTRL)) ? &ps2Break[scanSet - 1] : &ps2Pause[scanSet - 1];
    else
      KEYMAP_FAIL("special key missing", "ps2keys");
    if (release)
      w.put(special->release, special->releaseLength);
    else
      w.put(special->press, special->pressLength);
  } else if (scanSet == 1) {
    if (code >> 8) w.put(static_cast<uint8_t>(code >> 8));
    w.put(static_cast<uint8_t>((code & 0xFF) | (release ? 0x80 : 0)));
  } else {
    if ((code & 0xFF00) == SC_E0) w.put(0xE0);
    if (release) w.put(0xF0);
    w.put(static_cast<uint8_t>(code & 0xFF));
  }

  if (navigation && release) navigationSuffix(w, scanSet, numlock, lshift, rshift);

  *outLength = w.length;
  return 0;
}
