// Lookups over the keyboard tables: keysym to table row (to produce a key on
// the host) and key number or HID usage plus modifier state to table row (to
// read a real keyboard). Kept free of library calls: the driver builds it too.
#include "keymap/keytables.h"
#include "keymap/locales.h"
#include "keymap_assert.h"

namespace {

constexpr uint32_t CACHE_OFFSET = 0x20;
constexpr uint32_t CACHE_SIZE = 96;  // keysyms 0x20..0x7F
constexpr uint8_t CACHE_NONE = 0xFF;

// Remap table of the selected locale, null for EN, KR and before set-up.
const ks2knEntry_t* curLocale = nullptr;
// ks2kn row of each printable keysym. Entry 0 (space) is non-zero once built,
// so it doubles as the set-up marker.
uint8_t cache[CACHE_SIZE];
static_assert(KS2KN_SLOTS <= CACHE_NONE, "row indexes fit the cache");

const ks2knEntry_t* findKeysym(const ks2knEntry_t* list, uint32_t keysym) {
  for (const ks2knEntry_t* k = list; k->keysym; k++)
    if (k->keysym == keysym) return k;
  return nullptr;
}

// First row of list that the key produces in the given state. A modifier row
// matches in any state; other rows need the same Shift, Num Lock and AltGr.
const ks2knEntry_t* findKey(const ks2knEntry_t* list, int keynum, int usage, bool shift, bool altgr,
                            bool numlock) {
  KEYMAP_ASSERT(list, "maps");
  for (const ks2knEntry_t* k = list; k->keysym; k++) {
    bool candidate = (usage && usage == k->usage) || (keynum && keynum == k->keynum);
    if (!candidate) continue;
    if (k->flags & KN_MODIFIER) return k;
    // An AltGr row only answers AltGr: without this, a remap table whose key
    // has only shifted and AltGr rows (German 7: '/' and '{') would turn the
    // plain key into its AltGr symbol.
    if (((k->flags & KN_SHIFT) != 0) == shift && ((k->flags & KN_NUMLOCK) != 0) == numlock &&
        ((k->flags & KN_ALTGR) != 0) == altgr)
      return k;
  }
  return nullptr;
}

}  // namespace

void mapsSetup(int locale) {
  if (locale < 0 || locale >= KBD_LOCALES) locale = 0;
  curLocale = localeRemaps[locale];

  for (uint32_t i = 0; i < CACHE_SIZE; i++) cache[i] = CACHE_NONE;
  for (int row = 0; row < KS2KN_SLOTS && ks2kn[row].keysym; row++) {
    const ks2knEntry_t* k = &ks2kn[row];
    KEYMAP_ASSERT(k->keysym >= CACHE_OFFSET, "maps");
    uint32_t ks = k->keysym - CACHE_OFFSET;
    if (ks < CACHE_SIZE) {
      KEYMAP_ASSERT(cache[ks] == 0xff, "maps");  // a printable keysym occurs once
      cache[ks] = static_cast<uint8_t>(row);
    }
  }
  KEYMAP_ASSERT(cache[0], "maps");
}

const ks2knEntry_t* keysymToKey(uint32_t keysym, uint8_t* shift, uint8_t* altgr, uint8_t* numlock) {
  if (cache[0] == 0) mapsSetup(0);

  const ks2knEntry_t* row = curLocale ? findKeysym(curLocale, keysym) : nullptr;
  if (!row) {
    uint32_t ks = keysym - CACHE_OFFSET;
    if (keysym >= CACHE_OFFSET && ks < CACHE_SIZE && cache[ks] != CACHE_NONE)
      row = &ks2kn[cache[ks]];
    else
      row = findKeysym(ks2kn, keysym);
  }
  if (!row) return nullptr;
  if (shift) *shift = (row->flags & KN_SHIFT) ? 1 : 0;
  if (altgr) *altgr = (row->flags & KN_ALTGR) ? 1 : 0;
  if (numlock) *numlock = (row->flags & KN_NUMLOCK) ? 1 : 0;
  return row;
}

const ks2knEntry_t* keyToKeysym(int keynum, int usage, int shift, int altgr, int numlock) {
  const ks2knEntry_t* row = nullptr;
  if (curLocale) row = findKey(curLocale, keynum, usage, shift, altgr, numlock);
  if (!row) row = findKey(ks2kn, keynum, usage, shift, altgr, numlock);
  if (!row) row = findKey(ks2kn, keynum, usage, false, false, false);
  return row;
}
