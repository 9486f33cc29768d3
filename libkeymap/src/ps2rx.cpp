// Parses the bytes a real PS/2 keyboard sends in scan set 2 into key events,
// one byte at a time, tracking Shift and Right Alt for the keysym lookup.
#include <cstring>

#include "keymap/keysyms.h"
#include "keymap/keytables.h"
#include "keymap/kseq.h"
#include "keymap/scancodes.h"
#include "keymap_assert.h"

namespace {

// Starts a new event; the modifier state carries over.
void clearEvent(kseq_t* p) {
  uint32_t mods = p->flags & KSEQ_MODS;
  memset(p, 0, sizeof *p);
  p->flags = mods;
  p->keysym = KSEQ_KEYSYM_PENDING;
}

// Forgets everything, modifiers too (keyboard reset, errors, acknowledges).
void clearAll(kseq_t* p) { memset(p, 0, sizeof *p); }

bool isDeviceReply(int byte) {
  return byte == 0x00 || byte == 0xFC || byte == 0xFF || byte == 0xFA || byte == 0xEE;
}

int keynumOfSet2Code(uint32_t code) {
  for (int key = 1; key < KEYMAP_ROWS; key++)
    if (keymap[key][1] == code) return key;
  return 0;
}

int complete(kseq_t* p) {
  p->flags |= KSEQ_COMPLETE;
  uint32_t bit = 0;
  if (p->keysym == KEYSYM_SHIFT_L) bit = MOD_LSHIFT;
  if (p->keysym == KEYSYM_SHIFT_R) bit = MOD_RSHIFT;
  if (p->keysym == KEYSYM_ALT_R) bit = MOD_RALT;
  if (p->flags & KSEQ_RELEASE)
    p->flags &= ~bit;
  else
    p->flags |= bit;
  return 1;
}

// Held bytes that are no key: a multi-byte special event, its beginning, or junk.
// A row that matches completely yields while a longer row can still grow out
// of the held bytes: Pause's eight bytes begin with a six-byte row, and taking
// that one would leave F0 77 to be read as a Num Lock release.
int matchSpecials(kseq_t* p) {
  bool continuation = false;
  const specialM2_t* whole = nullptr;
  for (const specialM2_t& s : specialsM2) {
    if (s.length > p->length) {
      if (memcmp(s.bytes, p->bytes, p->length) == 0) continuation = true;
    } else if (!whole && memcmp(s.bytes, p->bytes, s.length) == 0) {
      whole = &s;
    }
  }
  if (whole && !continuation) {
    p->keynum = whole->keynum;
    p->keysym = whole->keysym;
    if (whole->make)
      p->flags &= ~KSEQ_RELEASE;
    else
      p->flags |= KSEQ_RELEASE;
    return complete(p);
  }
  // Bytes that cannot grow into any known event are dropped now, so that one
  // stray byte does not swallow the key events after it.
  if (!continuation) clearEvent(p);
  return 0;
}

}  // namespace

int kseqRxPresses(int scanSet, int byte, kseq_t* p) {
  if (scanSet != 2) {  // only set 2 is parsed: mark the record, report no event
    p->unsupported = 1;
    return 0;
  }
  if (p->flags & KSEQ_COMPLETE) clearEvent(p);
  if (p->length >= KSEQ_MAX_BYTES) {
    clearAll(p);
    return 0;
  }
  p->bytes[p->length++] = static_cast<uint8_t>(byte);
  p->scanSet = 2;
  int l = p->length;
  KEYMAP_ASSERT(l >= 1, "ps2rx");

  switch (byte) {
    case 0xE1: p->flags |= KSEQ_E1; return 0;
    case 0xE0: return 0;
    case 0xF0: p->flags |= KSEQ_RELEASE; return 0;
    default: break;
  }
  if (isDeviceReply(byte)) {
    clearAll(p);
    return 0;
  }

  uint32_t code = 0;
  if (l <= 4) {
    for (int i = 0; i < l; i++)
      if (p->bytes[i] != 0xF0) code = (code << 8) | p->bytes[i];
    if (code == 0xAA) {  // self-test passed: a fresh keyboard with no key down
      clearAll(p);
      return 0;
    }
    if (code == 0xE012) {  // synthetic Shift around a navigation key
      clearEvent(p);
      return 0;
    }
  }

  int keynum = 0;
  if (!(p->flags & KSEQ_E1) && l <= 3) keynum = keynumOfSet2Code(code);
  if (!keynum) return matchSpecials(p);

  const ks2knEntry_t* e = keyToKeysym(keynum, 0, (p->flags & (MOD_LSHIFT | MOD_RSHIFT)) != 0,
                                      (p->flags & MOD_RALT) != 0, (p->flags & KSEQ_NUMLOCK) != 0);
  if (!e) {
    clearEvent(p);
    return 0;
  }
  p->keynum = static_cast<uint8_t>(keynum);
  p->keysym = e->keysym;
  KEYMAP_ASSERT(e->keynum == p->keynum, "ps2rx");
  return complete(p);
}
