// Key records: building PS/2 bytes from keysyms in a locale, the debug line,
// and parsing set-2 bytes from a real keyboard back into key events.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "keymap/keytables.h"
#include "keymap/kseq.h"
#include "keymap/locales.h"
#include "keymap/scancodes.h"
#include "testsupport/logcapture.h"

namespace kseq_test {

namespace {

using bytes_t = std::vector<uint8_t>;

using testsupport::LogCapture;

// Everything not named here stays zero, above all length and scanSet, so kseqSymToPS2 finds no
// finished sequence and has to build one. A keynum of 0 means no key is given and makes it look
// the key up from the keysym.
kseq_t record(uint32_t keysym, uint32_t flags = 0, uint8_t keynum = 0) {
  kseq_t k{};
  k.keysym = keysym;
  k.flags = flags;
  k.keynum = keynum;
  return k;
}

bytes_t held(const kseq_t& k) { return bytes_t(k.bytes, k.bytes + k.length); }

// One call of kseqSymToPS2. The members keynum and bytes are what the record must hold afterwards;
// keynum is not passed in, so the lookup from the keysym is checked as well.
struct symCase {
  const char* what;
  int locale;
  int scanSet;
  uint32_t keysym;
  uint32_t flags;
  int keynum;
  bytes_t bytes;
};

// Set 1 marks a release by adding 0x80 to the make code (0x1E becomes 0x9E), set 2 by putting F0
// before it. Navigation keys carry extra Shift codes: Up with Num Lock is E0 12, a synthetic Left
// Shift press, then E0 75. Home with Left Shift held starts with E0 AA, the set-1 release of 2A,
// so the host sees the key unshifted.
const symCase symCases[] = {
    {"a set 2", LOCALE_EN, 2, 0x61, 0, 31, {0x1C}},
    {"a release set 2", LOCALE_EN, 2, 0x61, KSEQ_RELEASE, 31, {0xF0, 0x1C}},
    {"a set 1", LOCALE_EN, 1, 0x61, 0, 31, {0x1E}},
    {"a release set 1", LOCALE_EN, 1, 0x61, KSEQ_RELEASE, 31, {0x9E}},
    {"A needs Shift but only the key is sent", LOCALE_EN, 2, 0x41, 0, 31, {0x1C}},
    {"German z is on the Y key", LOCALE_DE, 2, 0x7A, 0, 22, {0x35}},
    {"German y is on the Z key", LOCALE_DE, 1, 0x79, 0, 46, {0x2C}},
    {"French a is on the Q key", LOCALE_FR, 1, 0x61, 0, 17, {0x10}},
    {"Japanese yen key", LOCALE_JP, 2, 0xA5, 0, 134, {0x6A}},
    {"Up with Num Lock", LOCALE_EN, 2, 0xFF52, KSEQ_NUMLOCK, 83, {0xE0, 0x12, 0xE0, 0x75}},
    {"Home with Left Shift held", LOCALE_EN, 1, 0xFF50, MOD_LSHIFT, 80, {0xE0, 0xAA, 0xE0, 0x47}},
    {"Right Ctrl", LOCALE_EN, 3, 0xFFE4, 0, 64, {0x58}},
    {"SysRq keysym", LOCALE_EN, 1, KS_SYSRQ, 0, 158, {0x54}},
    {"Print with Alt held", LOCALE_EN, 2, 0xFF61, MOD_RALT, 124, {0x84}},
    {"Pause", LOCALE_EN, 1, 0xFF13, 0, 126, {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5}},
    {"Pause release", LOCALE_EN, 2, 0xFF13, KSEQ_RELEASE, 126, {}},
};

TEST(KseqSymToPS2, BuildsBytesFromTheKeysymInTheSelectedLocale) {
  for (const symCase& c : symCases) {
    SCOPED_TRACE(c.what);
    mapsSetup(c.locale);
    kseq_t k = record(c.keysym, c.flags);
    ASSERT_EQ(kseqSymToPS2(c.scanSet, &k, c.locale), 0);
    EXPECT_EQ(k.keynum, c.keynum);
    EXPECT_EQ(k.scanSet, c.scanSet);
    EXPECT_EQ(held(k), c.bytes);
    EXPECT_EQ(k.keysym, c.keysym);
  }
}

// A nonzero keynum makes the keysym lookup unnecessary, so keysym 0 does no harm here. The
// modifiers still come from flags.
TEST(KseqSymToPS2, UsesAGivenKeyNumberAndItsModifiers) {
  mapsSetup(LOCALE_EN);
  kseq_t k = record(0, MOD_LCTRL, 126);  // Ctrl + Pause is Break
  ASSERT_EQ(kseqSymToPS2(2, &k, 0), 0);
  // One press yields both the make E0 7E and the break E0 F0 7E. The outer parentheses keep the
  // macro from splitting the braced list at its commas.
  EXPECT_EQ(held(k), (bytes_t{0xE0, 0x7E, 0xE0, 0xF0, 0x7E}));
}

TEST(KseqSymToPS2, KeepsASequenceAlreadyBuiltForTheSameSet) {
  mapsSetup(LOCALE_EN);
  kseq_t k = record(0x61);
  ASSERT_EQ(kseqSymToPS2(2, &k, 0), 0);
  k.keysym = 0x62;  // not looked at again: the bytes for set 2 are there
  ASSERT_EQ(kseqSymToPS2(2, &k, 0), 0);
  // Braces matter here: bytes_t{0x1C} is one byte of that value, while parentheses would give 28
  // zero bytes.
  EXPECT_EQ(held(k), bytes_t{0x1C});
  ASSERT_EQ(kseqSymToPS2(1, &k, 0), 0);  // another set is built anew from the key number
  // By now the keysym says b, whose set-1 code is 0x30. Getting 0x1E proves that key 31, stored by
  // the first call, wins over the changed keysym.
  EXPECT_EQ(held(k), bytes_t{0x1E});
  EXPECT_EQ(k.scanSet, 1);
}

TEST(KseqSymToPS2, UnknownKeysymFailsWithAMessageAndLeavesTheRecord) {
  mapsSetup(LOCALE_EN);
  LogCapture log;
  testing::internal::CaptureStderr();
  kseq_t k = record(0x20AC);
  EXPECT_EQ(kseqSymToPS2(2, &k, 0), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "No keynumber known for keysym: 0x20ac (lc=0)\n");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].first, 133);
  EXPECT_EQ(log.lines()[0].second, "No keynumber known for keysym: 0x20ac in locale 0.\n");
  // The key number must stay 0: a nonzero value would make a later call skip the lookup and use a
  // key that was never found.
  EXPECT_EQ(k.keynum, 0);
  EXPECT_EQ(k.length, 0);
}

// F13 is a known keysym, so it gets a different message than an unknown one. Key 200 is refused
// although keysym 0x61 would lead to key 31: a bad key number is not replaced by a lookup.
TEST(KseqSymToPS2, KeysWithoutPS2CodesFail) {
  mapsSetup(LOCALE_EN);
  const struct {
    const char* what;
    int scanSet;
    uint32_t keysym;
    uint8_t keynum;
    const char* message;
  } cases[] = {
      {"F13 exists for USB only", 2, 0xFFCA, 0, "No PS/2 sequence for keynum 0, keysym=0xffca\n"},
      {"Volume Up has no set-3 code", 3, 0, 160, "No PS/2 sequence for keynum 160, keysym=0x0\n"},
      {"key number beyond the table", 2, 0x61, 200, "Keynum too high (200)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kseq_t k = record(c.keysym, 0, c.keynum);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kseqSymToPS2(c.scanSet, &k, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(k.length, 0);
  }
}

// A record still holding another set's bytes must not pass them off as the
// asked set's: in set 3 the Volume Up set-2 bytes E0 32 would be junk.
TEST(KseqSymToPS2, NeverAnswersWithBytesBuiltForTheOtherSet) {
  mapsSetup(LOCALE_EN);
  kseq_t k = record(0, 0, 160);
  ASSERT_EQ(kseqSymToPS2(2, &k, 0), 0);
  ASSERT_EQ(held(k), (bytes_t{0xE0, 0x32}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(kseqSymToPS2(3, &k, 0), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No PS/2 sequence for keynum 160, keysym=0x0\n");
  EXPECT_EQ(k.scanSet, 2) << "the record is left as it was";
}

// The warning does not stop the build: the call returns 0 and the record holds the plain keypad
// code 0x69.
TEST(KseqSymToPS2, WarnsWhenAKeypadDigitNeedsNumLock) {
  mapsSetup(LOCALE_EN);
  LogCapture log;
  kseq_t k = record(0xFFB1);  // KP_1, Num Lock off
  ASSERT_EQ(kseqSymToPS2(2, &k, 0), 0);
  EXPECT_EQ(held(k), bytes_t{0x69});
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].second, "Need Numlock active to reproduce key, but it isn't active. Might get wrong thing.");

  kseq_t on = record(0xFFB1, KSEQ_NUMLOCK);
  kseq_t up = record(0xFFB1, KSEQ_RELEASE);
  ASSERT_EQ(kseqSymToPS2(2, &on, 0), 0);
  ASSERT_EQ(kseqSymToPS2(2, &up, 0), 0);
  // Still one line after three calls: with Num Lock on there is nothing to warn about, and a
  // release does not warn even with Num Lock off.
  EXPECT_EQ(log.lines().size(), 1u);
}

// EXPECT_DEATH runs each call in a child process and matches the text against its stderr, so k is
// unchanged for the second call.
TEST(KseqSymToPS2Death, ScanSetOutOfRangeIsABrokenInvariant) {
  mapsSetup(LOCALE_EN);
  kseq_t k = record(0x61);
  EXPECT_DEATH(kseqSymToPS2(0, &k, 0), "scanSet >= 1");
  EXPECT_DEATH(kseqSymToPS2(4, &k, 0), "scanSet <= 3");
}

TEST(KseqString, DescribesTheRecord) {
  kseq_t k = record(0x61, KSEQ_RELEASE, 31);
  EXPECT_STREQ(kseqString(&k), "release key num=31 sym=0061");
  k.flags = 0;
  k.scanSet = 2;
  k.length = 2;
  k.bytes[0] = 0xE0;
  k.bytes[1] = 0x75;
  EXPECT_STREQ(kseqString(&k), "press key num=31 sym=0061 PS2: set=2 l=2: e0 75 ");
}

TEST(KseqString, ABadLengthNeverReadsPastTheRecord) {
  kseq_t k = record(0x1F1F101, KSEQ_RELEASE, 255);
  k.scanSet = 2;
  memset(k.bytes, 0xAB, sizeof k.bytes);
  k.length = 200;
  std::string line = kseqString(&k);
  // The line is 74 characters long: 50 up to the first byte, then eight bytes at three characters
  // each. The stored length 200 is printed as it is but does not drive the output past the array.
  EXPECT_LT(line.size(), 80u);
  EXPECT_EQ(line, "release key num=255 sym=1f1f101 PS2: set=2 l=200: ab ab ab ab ab ab ab ab ");
}

// --- receiving --------------------------------------------------------------

struct event_t {
  uint32_t keysym;
  int keynum;
  bool release;
  bool operator==(const event_t&) const = default;
};

// googletest finds this through the argument's namespace and prints failed comparisons with it.
// std::hex stays in force on a stream, so std::dec must follow the keysym.
std::ostream& operator<<(std::ostream& os, const event_t& e) {
  return os << (e.release ? "release " : "press ") << "key " << e.keynum << " sym 0x" << std::hex << e.keysym
            << std::dec;
}

// Copies the key fields out of the record at each event, because later bytes go into the same
// record. The caller owns k, so held Shift keys and unfinished prefixes carry over to the next
// call.
std::vector<event_t> feed(kseq_t& k, const bytes_t& bytes) {
  std::vector<event_t> events;
  for (uint8_t b : bytes)
    if (kseqRxPresses(2, b, &k)) events.push_back({k.keysym, k.keynum, (k.flags & KSEQ_RELEASE) != 0});
  return events;
}

constexpr bool DOWN = false, UP = true;

struct rxCase {
  const char* what;
  int locale;
  bytes_t bytes;
  std::vector<event_t> events;
};

// In the Shift A row, 12 reports Left Shift, 1C then gives 0x41, and F0 1C releases 0x41 because
// Shift is still held; after F0 12 the same 1C gives 0x61. E0 12 and E0 F0 12 neither report an
// event nor change the Shift state. AA and 00 forget Shift without reporting its release, and FA
// also drops a pending F0.
const rxCase rxCases[] = {
    {"a press and release", LOCALE_EN, {0x1C, 0xF0, 0x1C}, {{0x61, 31, DOWN}, {0x61, 31, UP}}},
    {"Up release", LOCALE_EN, {0xE0, 0xF0, 0x75}, {{0xFF52, 83, UP}}},
    {"Shift A", LOCALE_EN, {0x12, 0x1C, 0xF0, 0x1C, 0xF0, 0x12, 0x1C},
     {{0xFFE1, 44, DOWN}, {0x41, 31, DOWN}, {0x41, 31, UP}, {0xFFE1, 44, UP}, {0x61, 31, DOWN}}},
    {"Right Shift 1", LOCALE_EN, {0x59, 0x16}, {{0xFFE2, 57, DOWN}, {0x21, 2, DOWN}}},
    {"German AltGr q", LOCALE_DE, {0xE0, 0x11, 0x15, 0xF0, 0x15, 0xE0, 0xF0, 0x11, 0x15},
     {{0xFFEA, 62, DOWN}, {0x40, 17, DOWN}, {0x40, 17, UP}, {0xFFEA, 62, UP}, {0x71, 17, DOWN}}},
    {"French Q key", LOCALE_FR, {0x15}, {{0x61, 17, DOWN}}},
    {"synthetic Shift around Up is dropped", LOCALE_EN, {0xE0, 0x12, 0xE0, 0x75, 0xE0, 0xF0, 0x75, 0xE0, 0xF0, 0x12},
     {{0xFF52, 83, DOWN}, {0xFF52, 83, UP}}},
    {"Shift stays held across a navigation key", LOCALE_EN,
     {0x12, 0xE0, 0xF0, 0x12, 0xE0, 0x6C, 0xE0, 0xF0, 0x6C, 0xE0, 0x12, 0x1C},
     {{0xFFE1, 44, DOWN}, {0xFF50, 80, DOWN}, {0xFF50, 80, UP}, {0x41, 31, DOWN}}},
    {"Pause is one event, its tail no Num Lock release", LOCALE_EN,
     {0xE1, 0x14, 0x77, 0xE1, 0xF0, 0x14, 0xF0, 0x77, 0x1C}, {{0xFF13, 126, DOWN}, {0x61, 31, DOWN}}},
    {"short Pause form", LOCALE_EN, {0xE1, 0x14, 0x77, 0xE1, 0xF0, 0x77, 0x1C}, {{0xFF13, 126, DOWN}, {0x61, 31, DOWN}}},
    {"Print Screen with a modifier", LOCALE_EN, {0xE0, 0x7C, 0xE0, 0xF0, 0x7C},
     {{KS_PRINT_MODIFIED, 159, DOWN}, {KS_PRINT_MODIFIED, 159, UP}}},
    {"acknowledge in between", LOCALE_EN, {0xFA, 0x1C}, {{0x61, 31, DOWN}}},
    {"acknowledge after a break prefix", LOCALE_EN, {0xF0, 0xFA, 0x1C}, {{0x61, 31, DOWN}}},
    {"self-test passed forgets Shift", LOCALE_EN, {0x12, 0xAA, 0x1C}, {{0xFFE1, 44, DOWN}, {0x61, 31, DOWN}}},
    {"error forgets Shift", LOCALE_EN, {0x12, 0x00, 0x1C}, {{0xFFE1, 44, DOWN}, {0x61, 31, DOWN}}},
    {"unknown extended key is dropped", LOCALE_EN, {0xE0, 0x01, 0x1C}, {{0x61, 31, DOWN}}},
    {"stray byte does not swallow the next keys", LOCALE_EN, {0x02, 0x1C, 0xF0, 0x1C},
     {{0x61, 31, DOWN}, {0x61, 31, UP}}},
    {"key without a symbol in the locale", LOCALE_EN, {0x61, 0x1C}, {{0x61, 31, DOWN}}},
    {"ISO key in German", LOCALE_DE, {0x61}, {{0x3C, 45, DOWN}}},
    {"Hangul", LOCALE_KR, {0xF2, 0xF1}, {{0xFF31, 151, DOWN}, {0xFF34, 150, DOWN}}},
};

TEST(KseqRxPresses, ParsesSet2BytesIntoKeyEvents) {
  for (const rxCase& c : rxCases) {
    SCOPED_TRACE(c.what);
    mapsSetup(c.locale);
    kseq_t k{};
    EXPECT_EQ(feed(k, c.bytes), c.events);
  }
}

TEST(KseqRxPresses, TracksShiftAndRightAltBits) {
  mapsSetup(LOCALE_EN);
  kseq_t k{};
  feed(k, {0x12, 0x59, 0xE0, 0x11, 0x14});  // Left Shift, Right Shift, Right Alt, Left Ctrl
  // The Left Ctrl press adds no bit here, and the last check of this test expects 0 although that
  // key is never released.
  EXPECT_EQ(k.flags & KSEQ_MODS, MOD_LSHIFT | MOD_RSHIFT | MOD_RALT);
  feed(k, {0xF0, 0x59, 0xE0, 0xF0, 0x11});
  EXPECT_EQ(k.flags & KSEQ_MODS, MOD_LSHIFT);
  feed(k, {0xF0, 0x12});
  EXPECT_EQ(k.flags & KSEQ_MODS, 0u);
}

TEST(KseqRxPresses, ReportsEachByteOfPause) {
  mapsSetup(LOCALE_EN);
  kseq_t k{};
  const bytes_t pause = {0xE1, 0x14, 0x77, 0xE1, 0xF0, 0x14, 0xF0, 0x77};
  std::vector<int> results;
  for (uint8_t b : pause) results.push_back(kseqRxPresses(2, b, &k));
  // feed only tests for nonzero. This pins the exact results, 0 for every byte until the last and
  // then 1, the value that processKeys in localcon compares with.
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_FALSE(k.flags & KSEQ_RELEASE);
  EXPECT_TRUE(k.flags & KSEQ_COMPLETE);
}

TEST(KseqRxPresses, AcknowledgeClearsTheRecord) {
  mapsSetup(LOCALE_EN);
  kseq_t k{};
  feed(k, {0x12, 0xE0});
  EXPECT_EQ(kseqRxPresses(2, 0xFA, &k), 0);
  EXPECT_EQ(k.length, 0);
  EXPECT_EQ(k.flags, 0u);
}

TEST(KseqRxPresses, OtherScanSetsAreMarkedUnsupportedWithoutAnEvent) {
  kseq_t k{};
  EXPECT_EQ(kseqRxPresses(1, 0x1E, &k), 0);
  EXPECT_EQ(k.unsupported, 1);
  EXPECT_EQ(k.length, 0);
  EXPECT_FALSE(k.flags & KSEQ_COMPLETE);
  kseq_t k3{};
  EXPECT_EQ(kseqRxPresses(3, 0x1C, &k3), 0);
  EXPECT_EQ(k3.unsupported, 1);
}

// The byte that meets a full record is lost together with the Shift bit, and parsing restarts with
// the next one: 1C has to come again and then gives 0x61, not the shifted 0x41.
TEST(KseqRxPresses, AFullRecordStartsOver) {
  mapsSetup(LOCALE_EN);
  kseq_t k{};
  k.flags = MOD_LSHIFT;
  k.length = KSEQ_MAX_BYTES;
  EXPECT_EQ(kseqRxPresses(2, 0x1C, &k), 0);
  EXPECT_EQ(k.length, 0);
  EXPECT_EQ(k.flags, 0u);
  EXPECT_EQ(feed(k, {0x1C}), (std::vector<event_t>{{0x61, 31, DOWN}}));
}

// Column 1 of keymap holds the set-2 codes. The scan goes upward, so the lowest key number with
// the code wins, and 0 means no match. Pass a nonzero code, since 0 would match a key without a
// set-2 code.
int firstKeyWithSet2Code(uint16_t code) {
  for (int key = 1; key < KEYMAP_ROWS; key++)
    if (keymap[key][1] == code) return key;
  return 0;
}

// Every key that has a symbol survives being built as set-2 bytes and parsed
// back, with and without Num Lock and Shift wrapped around it.
TEST(KseqRoundTrip, EveryKeyBuildsAndParsesBackInSet2) {
  for (int locale : {LOCALE_EN, LOCALE_DE, LOCALE_JP, LOCALE_KR}) {
    mapsSetup(locale);
    for (int keynum = 1; keynum <= KEYNUM_MAX; keynum++) {
      for (uint16_t mods : {uint16_t(0), uint16_t(KSEQ_NUMLOCK), uint16_t(MOD_LSHIFT), uint16_t(MOD_RSHIFT)}) {
        SCOPED_TRACE("locale " + std::to_string(locale) + " key " + std::to_string(keynum) + " mods " +
                     std::to_string(mods));
        uint8_t bytes[KSEQ_MAX_BYTES];
        uint8_t length = 0;
        if (keynumToSequence(keynum, 2, mods, 0, bytes, &length) != 0) {
          EXPECT_EQ(keymap[keynum][1], 0) << "a key with a set-2 code must build";
          continue;
        }
        bool shift = mods & (MOD_LSHIFT | MOD_RSHIFT);
        const ks2knEntry_t* expected = keyToKeysym(keynum, 0, shift, 0, 0);
        // Keys that share a set-2 code (the US backslash and the ISO key left
        // of Enter) come back as the first of them; Print Screen comes back
        // as its Ctrl/Shift form; Pause is a whole special.
        int expectedKey = keynum == 124                        ? 159
                          : keymap[keynum][1] == SC_SPECIAL   ? keynum
                                                              : firstKeyWithSet2Code(keymap[keynum][1]);
        // The parser reports the other key, so the expected symbol has to be that key's too: 124
        // becomes 159, which carries KS_PRINT_MODIFIED.
        if (expectedKey != keynum) expected = keyToKeysym(expectedKey, 0, shift, 0, 0);

        kseq_t k{};
        // The built bytes do not contain the press of the held Shift itself, so the parser has to
        // be told of it in advance.
        k.flags = mods & (MOD_LSHIFT | MOD_RSHIFT);
        std::vector<event_t> events = feed(k, bytes_t(bytes, bytes + length));
        if (!expected) {
          EXPECT_TRUE(events.empty());
          continue;
        }
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0], (event_t{expected->keysym, expectedKey, DOWN}));

        EXPECT_EQ(events.size(), 1u);
        // Pause, Hangul and Hanja build an empty release, so there is nothing to parse back.
        if (keynumToSequence(keynum, 2, mods, 1, bytes, &length) != 0 || length == 0) continue;
        std::vector<event_t> releases = feed(k, bytes_t(bytes, bytes + length));
        ASSERT_EQ(releases.size(), 1u);
        EXPECT_EQ(releases[0].keynum, expectedKey);
        EXPECT_TRUE(releases[0].release);
      }
    }
  }
}

}  // namespace

}  // namespace kseq_test
