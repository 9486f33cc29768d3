// Keyboard tables and locales: keysym -> key number -> USB usage for several
// layouts, key -> keysym for reading real keyboards, and the table rows
// checked against the IBM key positions and the HID usage tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "keymap/keytables.h"
#include "keymap/locales.h"

namespace {

// Bits that can be combined and are tested with &, so one case could ask for several modifiers at
// once. NONE means the symbol is reached with no modifier. N separates the two meanings of a
// keypad key: KP_1 and KP_End are both key 93, and only KP_1 carries N.
enum : uint8_t { NONE = 0, S = 1, G = 2, N = 4 };  // what a keysym needs

// One lookup from a keysym to its key: the first two fields are the input, the last three the
// exact row and modifiers expected. The text in between only labels a failure.
struct symCase {
  // Passed to mapsSetup as it stands, and not always valid: the last two cases use 8 and -1 to
  // reach the fallback.
  int locale;
  uint32_t keysym;
  const char* what;
  // Zero marks a symbol that has a USB usage but no IBM key position, such as F13 with usage 0x68.
  // The row must still be found, and must itself hold 0 here.
  int keynum;
  int usage;
  // A full statement of the modifiers, not a minimum: a bit left out means that the lookup must
  // report 0 for that modifier.
  uint8_t needs;
};

// Expected positions from the IBM key numbers, the HID usage tables and the
// published layouts of each country.
const symCase symCases[] = {
    // US: letters, digits, shifted symbols, function, navigation, keypad, modifiers
    {LOCALE_EN, 0x61, "a", 31, 0x04, NONE},
    {LOCALE_EN, 0x41, "A", 31, 0x04, S},
    {LOCALE_EN, 0x7A, "z", 46, 0x1D, NONE},
    {LOCALE_EN, 0x31, "1", 2, 0x1E, NONE},
    {LOCALE_EN, 0x21, "!", 2, 0x1E, S},
    {LOCALE_EN, 0x40, "@", 3, 0x1F, S},
    {LOCALE_EN, 0x30, "0", 11, 0x27, NONE},
    {LOCALE_EN, 0x29, ")", 11, 0x27, S},
    {LOCALE_EN, 0x7E, "~", 1, 0x35, S},
    {LOCALE_EN, 0x7C, "|", 29, 0x31, S},
    {LOCALE_EN, 0x3F, "?", 55, 0x38, S},
    {LOCALE_EN, 0x20, "space", 61, 0x2C, NONE},
    {LOCALE_EN, 0xFF0D, "Return", 43, 0x28, NONE},
    {LOCALE_EN, 0xFF08, "BackSpace", 15, 0x2A, NONE},
    {LOCALE_EN, 0xFF1B, "Escape", 110, 0x29, NONE},
    {LOCALE_EN, 0xFE20, "ISO_Left_Tab", 16, 0x2B, S},
    {LOCALE_EN, 0xFFBE, "F1", 112, 0x3A, NONE},
    {LOCALE_EN, 0xFFC9, "F12", 123, 0x45, NONE},
    {LOCALE_EN, 0xFF61, "Print", 124, 0x46, NONE},
    {LOCALE_EN, 0xFF13, "Pause", 126, 0x48, NONE},
    {LOCALE_EN, 0xFF63, "Insert", 75, 0x49, NONE},
    {LOCALE_EN, 0xFFFF, "Delete", 76, 0x4C, NONE},
    {LOCALE_EN, 0xFF50, "Home", 80, 0x4A, NONE},
    {LOCALE_EN, 0xFF56, "Next", 86, 0x4E, NONE},
    {LOCALE_EN, 0xFF52, "Up", 83, 0x52, NONE},
    {LOCALE_EN, 0xFF53, "Right", 89, 0x4F, NONE},
    {LOCALE_EN, 0xFFB1, "KP_1", 93, 0x59, N},
    {LOCALE_EN, 0xFF9C, "KP_End", 93, 0x59, NONE},
    {LOCALE_EN, 0xFFB0, "KP_0", 99, 0x62, N},
    {LOCALE_EN, 0xFFAF, "KP_Divide", 95, 0x54, NONE},
    {LOCALE_EN, 0xFF8D, "KP_Enter", 108, 0x58, NONE},
    {LOCALE_EN, 0xFF7F, "Num_Lock", 90, 0x53, NONE},
    {LOCALE_EN, 0xFFE4, "Control_R", 64, 0xE4, NONE},
    {LOCALE_EN, 0xFFEA, "Alt_R", 62, 0xE6, NONE},
    {LOCALE_EN, 0xFFEB, "Super_L", 152, 0xE3, NONE},
    {LOCALE_EN, 0xFF67, "Menu", 154, 0x65, NONE},
    {LOCALE_EN, KS_SYSRQ, "SysRq", 158, 0x46, NONE},
    {LOCALE_EN, KS_POWER, "Power", 155, 0x66, NONE},
    {LOCALE_EN, 0xFFCA, "F13 (USB only)", 0, 0x68, NONE},
    {LOCALE_EN, 0xFF6A, "Help (USB only)", 0, 0x75, NONE},
    {LOCALE_EN, 0xA5, "yen (USB only)", 0, 0x89, NONE},
    // German QWERTZ
    {LOCALE_DE, 0x79, "y", 46, 0x1D, NONE},
    {LOCALE_DE, 0x7A, "z", 22, 0x1C, NONE},
    {LOCALE_DE, 0x41, "A (not remapped)", 31, 0x04, S},
    {LOCALE_DE, 0x40, "@", 17, 0x14, G},
    {LOCALE_DE, 0x20AC, "EuroSign", 19, 0x08, G},
    {LOCALE_DE, 0xDF, "ssharp", 12, 0x2D, NONE},
    {LOCALE_DE, 0x22, "\"", 3, 0x1F, S},
    {LOCALE_DE, 0x28, "(", 9, 0x25, S},
    {LOCALE_DE, 0x29, ")", 10, 0x26, S},
    {LOCALE_DE, 0x3D, "=", 11, 0x27, S},
    {LOCALE_DE, 0x7B, "{", 8, 0x24, G},
    {LOCALE_DE, 0x7C, "|", 45, 0x64, G},
    {LOCALE_DE, 0x23, "#", 42, 0x32, NONE},
    {LOCALE_DE, 0xFC, "udiaeresis", 27, 0x2F, NONE},
    // French AZERTY
    {LOCALE_FR, 0x61, "a", 17, 0x14, NONE},
    {LOCALE_FR, 0x71, "q", 31, 0x04, NONE},
    {LOCALE_FR, 0x6D, "m", 40, 0x33, NONE},
    {LOCALE_FR, 0x26, "&", 2, 0x1E, NONE},
    {LOCALE_FR, 0x31, "1", 2, 0x1E, S},
    {LOCALE_FR, 0xE9, "eacute", 3, 0x1F, NONE},
    {LOCALE_FR, 0x40, "@", 11, 0x27, G},
    {LOCALE_FR, 0x2C, ",", 52, 0x10, NONE},
    // Spanish
    {LOCALE_ES, 0xF1, "ntilde", 40, 0x33, NONE},
    {LOCALE_ES, 0x40, "@", 3, 0x1F, G},
    {LOCALE_ES, 0x3F, "?", 12, 0x2D, S},
    {LOCALE_ES, 0xA1, "exclamdown", 13, 0x2E, NONE},
    // UK
    {LOCALE_UK, 0xA3, "sterling", 4, 0x20, S},
    {LOCALE_UK, 0x22, "\"", 3, 0x1F, S},
    {LOCALE_UK, 0x40, "@", 41, 0x34, S},
    {LOCALE_UK, 0x23, "#", 42, 0x32, NONE},
    {LOCALE_UK, 0xAC, "notsign", 1, 0x35, S},
    {LOCALE_UK, 0x5C, "\\", 45, 0x64, NONE},
    // Norwegian
    {LOCALE_NW, 0xF8, "oslash", 40, 0x33, NONE},
    {LOCALE_NW, 0xE5, "aring", 27, 0x2F, NONE},
    {LOCALE_NW, 0x40, "@", 3, 0x1F, G},
    {LOCALE_NW, 0x2B, "+", 12, 0x2D, NONE},
    // Japanese 106/109
    {LOCALE_JP, 0x22, "\"", 3, 0x1F, S},
    {LOCALE_JP, 0x28, "(", 9, 0x25, S},
    {LOCALE_JP, 0x7E, "~", 11, 0x27, S},
    {LOCALE_JP, 0x5E, "^", 13, 0x2E, NONE},
    {LOCALE_JP, 0x40, "@", 27, 0x2F, NONE},
    {LOCALE_JP, 0x3A, ":", 41, 0x34, NONE},
    {LOCALE_JP, 0xA5, "yen", 134, 0x89, NONE},
    {LOCALE_JP, 0x5F, "_", 56, 0x87, S},
    {LOCALE_JP, 0xFF23, "Henkan", 132, 0x8A, NONE},
    // Korean uses the US table; Hangul keys are in it
    {LOCALE_KR, 0xFF31, "Hangul", 151, 0x90, NONE},
    {LOCALE_KR, 0xFF34, "Hangul_Hanja", 150, 0x91, NONE},
    {LOCALE_KR, 0x21, "!", 2, 0x1E, S},
    // A locale out of range falls back to the US table
    {8, 0x7A, "z", 46, 0x1D, NONE},
    {-1, 0x79, "y", 22, 0x1C, NONE},
};

// Runs each case through the forward lookup and compares the row as well as the three modifier
// outputs. For the German @, that means key 17, usage 0x14, and outputs of shift 0, altgr 1 and
// numlock 0.
TEST(KeysymToKey, FindsKeyUsageAndNeededModifiers) {
  for (const symCase& c : symCases) {
    SCOPED_TRACE(std::string("locale ") + std::to_string(c.locale) + " keysym " + c.what);
    // The chosen locale is state that outlives the call and that keysymToKey reads, so it is set
    // for each case; otherwise a case would be looked up in the layout of the one before it.
    mapsSetup(c.locale);
    // Start values that are neither 0 nor 1, so an output that the lookup fails to write shows up
    // even where 0 is expected.
    uint8_t shift = 9, altgr = 9, numlock = 9;
    const ks2knEntry_t* row = keysymToKey(c.keysym, &shift, &altgr, &numlock);
    // The lines below dereference the row, so a null result has to end the test here instead of
    // being merely recorded.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->keysym, c.keysym);
    EXPECT_EQ(row->keynum, c.keynum);
    EXPECT_EQ(row->usage, c.usage);
    // The bit test yields the bit's own value, for example 2 for G, while the outputs must be
    // exactly 0 or 1; hence the conversion in these three checks.
    EXPECT_EQ(shift, (c.needs & S) ? 1 : 0);
    EXPECT_EQ(altgr, (c.needs & G) ? 1 : 0);
    EXPECT_EQ(numlock, (c.needs & N) ? 1 : 0);
  }
}

// A failed lookup must have no side effect on its outputs, so callers can rely on their earlier
// values when they get null. The cases cover gaps inside the tables as well as values outside
// them.
TEST(KeysymToKey, UnknownKeysymGivesNullAndLeavesOutValues) {
  const struct {
    int locale;
    uint32_t keysym;
  } cases[] = {
      {LOCALE_EN, 0x20AC},     // Euro sign only exists in remap tables
      {LOCALE_KR, 0x20AC},
      {LOCALE_DE, 0x1234567},  // no such keysym
      {LOCALE_EN, 0x7F},       // printable range, no row
      {LOCALE_EN, 0x00},       // the table end marker is never a match
      {LOCALE_EN, 0x1F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keysym);
    mapsSetup(c.locale);
    // A value that a lookup would not write, since the outputs are 0 or 1. It reveals an
    // implementation that clears the outputs before it searches.
    uint8_t shift = 7, altgr = 7, numlock = 7;
    EXPECT_EQ(keysymToKey(c.keysym, &shift, &altgr, &numlock), nullptr);
    EXPECT_EQ(shift, 7);
    EXPECT_EQ(altgr, 7);
    EXPECT_EQ(numlock, 7);
  }
}

// The German @ needs AltGr, so here the lookup has a non-zero modifier to report and nowhere to
// put it. A symbol without modifiers would be a weaker check of the null handling.
TEST(KeysymToKey, NullOutPointersAreAllowed) {
  mapsSetup(LOCALE_DE);
  const ks2knEntry_t* row = keysymToKey(0x40, nullptr, nullptr, nullptr);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->keynum, 17);
}

// The first lookup must work without a call to mapsSetup. This can only be seen in a process where
// no earlier test has chosen a locale, which is why the lookup runs in a child.
TEST(KeysymToKey, SetsUpTheUsTableWhenNeverSetUp) {
  // A fresh process (the death-test child re-runs only this test) has no set-up yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child turns its result into an exit status: 0 for the right row, 1 for a wrong or missing
  // one. The letter z tells the layouts apart, as it is key 46 with usage 0x1D in the US table but
  // key 22 with usage 0x1C in the German one.
  EXPECT_EXIT(
      {
        const ks2knEntry_t* row = keysymToKey(0x7A, nullptr, nullptr, nullptr);
        std::exit(row && row->keynum == 46 && row->usage == 0x1D ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// One lookup in the opposite direction, from a key and a modifier state to a symbol. A key is
// named either by its number or by its usage, and the other field is 0 for "not given"; one case
// leaves both at 0 and expects no row.
struct keyCase {
  int locale;
  int keynum;
  int usage;
  // The modifier state while the key is pressed, 0 or 1 each. It need not match a row exactly:
  // several cases check which row is chosen when no row fits the state.
  int shift, altgr, numlock;
  uint32_t keysym;  // 0: no row
  const char* what;
};

// Besides plain hits, these cases fix the fallback. Shift+Enter has no row of its own and gives
// Return, AltGr+a gives a, and key 31 with both Shift and Num Lock gives the plain a (0x61), not
// the shifted A.
const keyCase keyCases[] = {
    {LOCALE_EN, 0, 0x1E, 1, 0, 0, 0x21, "usage 1E shifted is !"},
    {LOCALE_EN, 0, 0x1E, 0, 0, 0, 0x31, "usage 1E is 1"},
    {LOCALE_EN, 2, 0, 1, 0, 0, 0x21, "key 2 shifted is !"},
    {LOCALE_EN, 44, 0, 0, 0, 0, 0xFFE1, "Left Shift"},
    {LOCALE_EN, 44, 0, 1, 1, 1, 0xFFE1, "Left Shift in any state"},
    {LOCALE_EN, 0, 0xE6, 0, 1, 0, 0xFFEA, "Right Alt by usage while AltGr is down"},
    {LOCALE_EN, 43, 0, 1, 0, 0, 0xFF0D, "shifted Enter falls back to Return"},
    {LOCALE_EN, 31, 0, 0, 1, 0, 0x61, "AltGr+a without an AltGr symbol is a"},
    {LOCALE_EN, 0, 0x59, 0, 0, 1, 0xFFB1, "keypad 1 with Num Lock"},
    {LOCALE_EN, 0, 0x59, 0, 0, 0, 0xFF9C, "keypad 1 without Num Lock"},
    {LOCALE_EN, 31, 0, 1, 0, 1, 0x61, "no row for Shift and Num Lock together: plain key"},
    {LOCALE_EN, 0, 0x68, 0, 0, 0, 0xFFCA, "F13 by usage"},
    {LOCALE_EN, 45, 0, 0, 0, 0, 0, "ISO key has no US symbol"},
    {LOCALE_EN, 0, 0, 0, 0, 0, 0, "neither key nor usage"},
    {LOCALE_FR, 0, 0x04, 0, 0, 0, 0x71, "AZERTY usage 04 is q"},
    {LOCALE_FR, 0, 0x04, 1, 0, 0, 0x51, "AZERTY usage 04 shifted is Q"},
    {LOCALE_FR, 2, 0, 0, 0, 0, 0x26, "AZERTY 1 key is &"},
    {LOCALE_FR, 2, 0, 1, 0, 0, 0x31, "AZERTY 1 key shifted is 1"},
    {LOCALE_DE, 17, 0, 0, 0, 0, 0x71, "German q"},
    {LOCALE_DE, 17, 0, 0, 1, 0, 0x40, "German AltGr+q is @"},
    {LOCALE_DE, 8, 0, 0, 0, 0, 0x37, "German 7"},
    {LOCALE_DE, 8, 0, 1, 0, 0, 0x2F, "German Shift+7 is /"},
    {LOCALE_DE, 8, 0, 0, 1, 0, 0x7B, "German AltGr+7 is {"},
    {LOCALE_DE, 9, 0, 0, 0, 0, 0x38, "German 8"},
    {LOCALE_DE, 9, 0, 1, 0, 0, 0x28, "German Shift+8 is ("},
    {LOCALE_DE, 0, 0x1C, 0, 0, 0, 0x7A, "German usage 1C is z"},
    {LOCALE_DE, 45, 0, 0, 0, 0, 0x3C, "German ISO key is <"},
    {LOCALE_DE, 19, 0, 0, 0, 0, 0x65, "German e"},
    {LOCALE_UK, 1, 0, 0, 0, 0, 0x60, "UK grave"},
    {LOCALE_UK, 1, 0, 1, 0, 0, 0xAC, "UK Shift+grave is notsign"},
    {LOCALE_UK, 1, 0, 0, 1, 0, 0xA6, "UK AltGr+grave is brokenbar"},
    {LOCALE_UK, 5, 0, 0, 0, 0, 0x34, "UK 4"},
    {LOCALE_ES, 2, 0, 0, 0, 0, 0x31, "Spanish 1"},
    {LOCALE_ES, 2, 0, 0, 1, 0, 0x7C, "Spanish AltGr+1 is |"},
    {LOCALE_JP, 3, 0, 0, 0, 0, 0x32, "JIS 2"},
    {LOCALE_JP, 3, 0, 1, 0, 0, 0x22, "JIS Shift+2 is \""},
    {LOCALE_JP, 11, 0, 0, 0, 0, 0x30, "JIS 0"},
    {LOCALE_JP, 0, 0x2E, 0, 0, 0, 0x5E, "JIS ^ key by usage"},
    {LOCALE_JP, 56, 0, 0, 0, 0, 0x5C, "JIS Ro key is backslash"},
    {LOCALE_KR, 0, 0x90, 0, 0, 0, 0xFF31, "Hangul by usage"},
};

// Checks the symbol first and then that the row belongs to the key asked for, so a row with the
// right keysym from another key does not pass.
TEST(KeyToKeysym, GivesTheSymbolOfAKeyInAModifierState) {
  for (const keyCase& c : keyCases) {
    SCOPED_TRACE(std::string("locale ") + std::to_string(c.locale) + ": " + c.what);
    mapsSetup(c.locale);
    const ks2knEntry_t* row = keyToKeysym(c.keynum, c.usage, c.shift, c.altgr, c.numlock);
    // Where no symbol is expected, null is the whole result and there is no row to inspect, so the
    // loop moves on before the dereferences below.
    if (c.keysym == 0) {
      EXPECT_EQ(row, nullptr);
      continue;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->keysym, c.keysym);
    // Only the identifier that was given is compared. The other is 0 in the case but may be set in
    // the row: usage 0x1E finds a row that also names key 2.
    if (c.keynum) {
      EXPECT_EQ(row->keynum, c.keynum);
    }
    if (c.usage) {
      EXPECT_EQ(row->usage, c.usage);
    }
  }
}

// Typing a symbol into the host and reading that key back from a keyboard in
// the same locale gives the symbol again, or one that shares its key and
// modifier state (a dead key and its spacing twin).
void checkSymbolsRoundTrip(int locale, const ks2knEntry_t* table) {
  // The table carries its own end, a row with keysym 0, so no length is passed in.
  for (const ks2knEntry_t* k = table; k->keysym; k++) {
    uint8_t shift = 0, altgr = 0, numlock = 0;
    // The row found may differ from k, because a locale's remap takes precedence over the US
    // table. With German set up, the US row for z (key 46) leads to key 22, and the rest of the
    // loop works with that row.
    const ks2knEntry_t* typed = keysymToKey(k->keysym, &shift, &altgr, &numlock);
    ASSERT_NE(typed, nullptr);
    // The way back uses the key number alone, so a USB-only row with keynum 0 would ask for
    // neither key nor usage and get null. Modifier rows are left out because they stand for keys
    // that set the state, not for symbols typed in it.
    if (typed->keynum == 0 || (typed->flags & KN_MODIFIER)) continue;
    SCOPED_TRACE("locale " + std::to_string(locale) + " keysym " + std::to_string(k->keysym));
    // Feeds back exactly the modifiers that the first lookup asked for. For KP_1 that is key 93
    // with numlock 1; with numlock 0 the same key would read as KP_End.
    const ks2knEntry_t* read = keyToKeysym(typed->keynum, 0, shift, altgr, numlock);
    ASSERT_NE(read, nullptr);
    if (read->keysym == typed->keysym) continue;
    EXPECT_EQ(read->keynum, typed->keynum);
    // A different symbol is accepted only if its row needs the same modifiers. This keeps a
    // fallback to the plain key from passing as a twin: a lost AltGr row would come back without
    // KN_ALTGR and fail.
    EXPECT_EQ(read->flags & (KN_SHIFT | KN_ALTGR | KN_NUMLOCK), typed->flags & (KN_SHIFT | KN_ALTGR | KN_NUMLOCK));
  }
}

TEST(KeyToKeysym, SymbolsRoundTripThroughTheirKeys) {
  // Each locale is tested with the shared US table and then with its own remap, if it has one. The
  // US rows matter in remapped locales too, since symbols missing from the remap are still taken
  // from there.
  for (int locale = 0; locale < KBD_LOCALES; locale++) {
    mapsSetup(locale);
    checkSymbolsRoundTrip(locale, ks2kn);
    if (localeRemaps[locale]) checkSymbolsRoundTrip(locale, localeRemaps[locale]);
  }
}

// HID usage (keyboard page) of each IBM key position.
const std::map<int, int> standardUsage = {
    {1, 0x35},   {2, 0x1E},   {3, 0x1F},   {4, 0x20},   {5, 0x21},   {6, 0x22},   {7, 0x23},   {8, 0x24},
    {9, 0x25},   {10, 0x26},  {11, 0x27},  {12, 0x2D},  {13, 0x2E},  {15, 0x2A},  {16, 0x2B},  {17, 0x14},
    {18, 0x1A},  {19, 0x08},  {20, 0x15},  {21, 0x17},  {22, 0x1C},  {23, 0x18},  {24, 0x0C},  {25, 0x12},
    {26, 0x13},  {27, 0x2F},  {28, 0x30},  {29, 0x31},  {30, 0x39},  {31, 0x04},  {32, 0x16},  {33, 0x07},
    {34, 0x09},  {35, 0x0A},  {36, 0x0B},  {37, 0x0D},  {38, 0x0E},  {39, 0x0F},  {40, 0x33},  {41, 0x34},
    {42, 0x32},  {43, 0x28},  {44, 0xE1},  {45, 0x64},  {46, 0x1D},  {47, 0x1B},  {48, 0x06},  {49, 0x19},
    {50, 0x05},  {51, 0x11},  {52, 0x10},  {53, 0x36},  {54, 0x37},  {55, 0x38},  {56, 0x87},  {57, 0xE5},
    {58, 0xE0},  {60, 0xE2},  {61, 0x2C},  {62, 0xE6},  {64, 0xE4},  {75, 0x49},  {76, 0x4C},  {79, 0x50},
    {80, 0x4A},  {81, 0x4D},  {83, 0x52},  {84, 0x51},  {85, 0x4B},  {86, 0x4E},  {89, 0x4F},  {90, 0x53},
    {91, 0x5F},  {92, 0x5C},  {93, 0x59},  {95, 0x54},  {96, 0x60},  {97, 0x5D},  {98, 0x5A},  {99, 0x62},
    {100, 0x55}, {101, 0x61}, {102, 0x5E}, {103, 0x5B}, {104, 0x63}, {105, 0x56}, {106, 0x57}, {108, 0x58},
    {110, 0x29}, {112, 0x3A}, {113, 0x3B}, {114, 0x3C}, {115, 0x3D}, {116, 0x3E}, {117, 0x3F}, {118, 0x40},
    {119, 0x41}, {120, 0x42}, {121, 0x43}, {122, 0x44}, {123, 0x45}, {124, 0x46}, {125, 0x47}, {126, 0x48},
    {131, 0x8B}, {132, 0x8A}, {133, 0x88}, {134, 0x89}, {150, 0x91}, {151, 0x90}, {152, 0xE3}, {153, 0xE7},
    {154, 0x65}, {155, 0x66}, {158, 0x46}, {159, 0x46},
};

// Walks one table to its end marker and checks each row on its own, then the number of rows. It
// reads the table directly, so no locale has to be set up.
void checkRows(const char* name, const ks2knEntry_t* table, int rows) {
  int count = 0;
  // The count advances in the loop header, so rows that leave the body early through continue are
  // still counted.
  for (const ks2knEntry_t* k = table; k->keysym; k++, count++) {
    SCOPED_TRACE(std::string(name) + " row " + std::to_string(count));
    EXPECT_GE(k->keysym, 0x20u);
    // Fails if a row has a flag bit outside the four known ones, for example after a new flag is
    // added without extending this mask.
    EXPECT_EQ(k->flags & ~(KN_SHIFT | KN_ALTGR | KN_NUMLOCK | KN_MODIFIER), 0);
    // A row may name only a key number or only a usage; then there is no pair to compare.
    if (k->keynum == 0 || k->usage == 0) continue;
    EXPECT_LE(k->keynum, KEYNUM_MAX);
    auto it = standardUsage.find(k->keynum);
    if (it == standardUsage.end()) continue;  // Sleep and Wake: no keyboard-page usage
    // JIS keyboards report the key left of Enter as 0x31 or 0x32; hosts read both alike.
    if (k->keynum == 42 && k->usage == 0x31) continue;
    EXPECT_EQ(k->usage, it->second) << "key " << int(k->keynum);
  }
  // The end marker is not counted. A keysym of 0 by mistake in the middle of a table would end the
  // walk early and show up here as too few rows.
  EXPECT_EQ(count, rows) << name;
}

// The row counts of the national tables are written out here, so adding or removing a row in one
// of them means changing its number as well.
TEST(KeyTables, EveryRowPairsAKeyWithItsStandardUsage) {
  checkRows("ks2kn", ks2kn, KS2KN_ROWS);
  checkRows("ks2knJapan", ks2knJapan, 25);
  checkRows("ks2knGerman", ks2knGerman, 47);
  checkRows("ks2knFrench", ks2knFrench, 66);
  checkRows("ks2knSpanish", ks2knSpanish, 39);
  checkRows("ks2knEngland", ks2knEngland, 10);
  checkRows("ks2knNorwegian", ks2knNorwegian, 49);
}

TEST(KeyTables, LocaleRemapsAndVocabulary) {
  // The position in this array is the locale number, and the same index is used for the four
  // arrays under test. Reordering the locales therefore means reordering these rows too.
  const struct {
    const char* code;
    const char* name;
    int hidCountry;
    // Null for a locale that uses the US table unchanged, as English and Korean do.
    const ks2knEntry_t* remap;
  } expected[KBD_LOCALES] = {
      {"EN", "Generic or US/English", 33, nullptr},
      {"JP", "Japanese (106/109 keys)", 15, ks2knJapan},
      {"DE", "German (QWERTZ layout)", 9, ks2knGerman},
      {"FR", "French (AZERTY layout)", 8, ks2knFrench},
      {"ES", "Spanish (European layout)", 25, ks2knSpanish},
      {"KR", "Korean (QWERTY + Hangul layout)", 16, nullptr},
      {"UK", "UK English (Shift-3 is &pound;)", 32, ks2knEngland},
      {"NW", "Norwegian (QWERTY)", 19, ks2knNorwegian},
  };
  for (int i = 0; i < KBD_LOCALES; i++) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(localeWebNames[i], expected[i].code);
    // The names are compared in the form they are stored in, with HTML entities such as &pound;
    // left unexpanded.
    EXPECT_STREQ(localeNames[i], expected[i].name);
    EXPECT_EQ(localeHIDCountry[i], expected[i].hidCountry);
    // Compares addresses, not contents: the locale must point to this very table, and a copy with
    // equal rows would fail.
    EXPECT_EQ(localeRemaps[i], expected[i].remap);
  }
}

// Samples the table that is indexed directly by USB usage. A usage without a Sun code must give 0,
// as 0x87 does, and index 0xFF must exist, so the table has to cover the full range of a byte.
TEST(KeyTables, Usb2SunFollowsTheSunType5Codes) {
  const struct {
    int usage;
    int sun;
  } cases[] = {
      {0x04, 77},  {0x14, 54},  {0x28, 89},  {0x29, 29},  {0x2A, 43},  {0x2C, 121}, {0x3A, 5},
      {0x45, 11},  {0x52, 20},  {0x75, 118}, {0xE0, 76},  {0xE1, 99},  {0xE3, 120}, {0x00, 0},
      {0x87, 0},   {0xFF, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(usb2Sun[c.usage], c.sun) << "usage " << c.usage;
}

}  // namespace
