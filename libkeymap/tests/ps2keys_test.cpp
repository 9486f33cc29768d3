// Scan-code sequences of single keys in sets 1, 2 and 3: make and break codes,
// extended keys, the synthetic Shift around navigation keys, Print Screen and
// Pause, keys without a code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "keymap/kseq.h"

namespace {

using bytes_t = std::vector<uint8_t>;

constexpr uint16_t NUM = KSEQ_NUMLOCK;
constexpr int PRESS = 0, RELEASE = 1;

// The members result and bytes are both compared because empty bytes alone do not mean failure: a
// Pause release in set 2 returns 0 with no bytes, while Volume Up in set 3 returns -1 with none.
struct seqCase {
  const char* what;
  // An int, wider than the uint8_t key number of a record, so that rows can pass values such as
  // -4.
  int keynum;
  int scanSet;
  // Shift and Num Lock cancel each other for navigation keys. Up in set 2 gets a synthetic E0 12
  // with Num Lock alone, E0 F0 12 with Left Shift alone, and is the bare E0 75 with both. The
  // release undoes the wrapping after the key itself: E0 F0 75 comes first, then E0 F0 12 or E0
  // 12. For Print Screen and Pause in sets 1 and 2, Ctrl selects another sequence, and for Print
  // Screen so does Alt.
  uint16_t mods;
  // Set 1 adds 0x80 to the make code, so 1E becomes 9E. Sets 2 and 3 insert F0 before the code but
  // after any E0, so E0 14 becomes E0 F0 14.
  int release;
  int result;
  bytes_t bytes;
};

// Expected bytes from the public scan-code tables of the IBM PC/AT keyboard.
const seqCase seqCases[] = {
    {"A make set 1", 31, 1, 0, PRESS, 0, {0x1E}},
    {"A break set 1", 31, 1, 0, RELEASE, 0, {0x9E}},
    {"A make set 2", 31, 2, 0, PRESS, 0, {0x1C}},
    {"A break set 2", 31, 2, 0, RELEASE, 0, {0xF0, 0x1C}},
    {"A make set 3", 31, 3, 0, PRESS, 0, {0x1C}},
    {"A break set 3", 31, 3, 0, RELEASE, 0, {0xF0, 0x1C}},
    {"1 set 2", 2, 2, 0, PRESS, 0, {0x16}},
    {"Esc set 1", 110, 1, 0, RELEASE, 0, {0x81}},
    {"Esc set 2", 110, 2, 0, PRESS, 0, {0x76}},
    {"Esc set 3", 110, 3, 0, PRESS, 0, {0x08}},
    {"F7 set 2", 118, 2, 0, PRESS, 0, {0x83}},
    {"F12 set 1", 123, 1, 0, RELEASE, 0, {0xD8}},
    {"Caps Lock set 3", 30, 3, 0, RELEASE, 0, {0xF0, 0x14}},
    {"Left Ctrl set 3", 58, 3, 0, PRESS, 0, {0x11}},
    {"Right Ctrl make set 1", 64, 1, 0, PRESS, 0, {0xE0, 0x1D}},
    {"Right Ctrl break set 1", 64, 1, 0, RELEASE, 0, {0xE0, 0x9D}},
    {"Right Ctrl make set 2", 64, 2, 0, PRESS, 0, {0xE0, 0x14}},
    {"Right Ctrl break set 2", 64, 2, 0, RELEASE, 0, {0xE0, 0xF0, 0x14}},
    {"Right Ctrl set 3", 64, 3, 0, PRESS, 0, {0x58}},
    {"Right Alt break set 2", 62, 2, 0, RELEASE, 0, {0xE0, 0xF0, 0x11}},
    {"keypad Enter set 1", 108, 1, 0, PRESS, 0, {0xE0, 0x1C}},
    {"keypad Enter set 2", 108, 2, 0, RELEASE, 0, {0xE0, 0xF0, 0x5A}},
    {"keypad 7 set 2 with Num Lock", 91, 2, NUM, PRESS, 0, {0x6C}},
    {"Left Windows set 2", 152, 2, 0, PRESS, 0, {0xE0, 0x1F}},
    // Set 3 has no E0 prefixes: the Windows and Menu keys have codes of their own
    {"Left Windows set 3", 152, 3, 0, PRESS, 0, {0x8B}},
    {"Right Windows set 3", 153, 3, 0, RELEASE, 0, {0xF0, 0x8C}},
    {"Menu set 3", 154, 3, 0, PRESS, 0, {0x8D}},
    {"Power set 3", 155, 3, 0, PRESS, -1, {}},
    {"Wake set 3", 157, 3, 0, PRESS, -1, {}},
    {"Power set 1", 155, 1, 0, PRESS, 0, {0xE0, 0x5E}},
    {"Mute set 1", 162, 1, 0, RELEASE, 0, {0xE0, 0xA0}},
    // Navigation keys carry synthetic Shift codes in sets 1 and 2
    {"Up, Num Lock, set 2", 83, 2, NUM, PRESS, 0, {0xE0, 0x12, 0xE0, 0x75}},
    {"Up, Num Lock, set 2 break", 83, 2, NUM, RELEASE, 0, {0xE0, 0xF0, 0x75, 0xE0, 0xF0, 0x12}},
    {"Up, plain, set 2", 83, 2, 0, PRESS, 0, {0xE0, 0x75}},
    {"Up, plain, set 2 break", 83, 2, 0, RELEASE, 0, {0xE0, 0xF0, 0x75}},
    {"Up, Left Shift, set 2", 83, 2, MOD_LSHIFT, PRESS, 0, {0xE0, 0xF0, 0x12, 0xE0, 0x75}},
    {"Up, Left Shift, set 2 break", 83, 2, MOD_LSHIFT, RELEASE, 0, {0xE0, 0xF0, 0x75, 0xE0, 0x12}},
    {"Up, Right Shift, set 2", 83, 2, MOD_RSHIFT, PRESS, 0, {0xE0, 0xF0, 0x59, 0xE0, 0x75}},
    {"Up, both Shifts, set 2", 83, 2, MOD_LSHIFT | MOD_RSHIFT, PRESS, 0,
     {0xE0, 0xF0, 0x12, 0xE0, 0xF0, 0x59, 0xE0, 0x75}},
    {"Up, both Shifts, set 2 break", 83, 2, MOD_LSHIFT | MOD_RSHIFT, RELEASE, 0,
     {0xE0, 0xF0, 0x75, 0xE0, 0x12, 0xE0, 0x59}},
    {"Up, Shift and Num Lock, set 2", 83, 2, MOD_LSHIFT | NUM, PRESS, 0, {0xE0, 0x75}},
    {"Up, Num Lock, set 3", 83, 3, NUM, PRESS, 0, {0x63}},
    {"Home, Num Lock, set 1", 80, 1, NUM, PRESS, 0, {0xE0, 0x2A, 0xE0, 0x47}},
    {"Home, Num Lock, set 1 break", 80, 1, NUM, RELEASE, 0, {0xE0, 0xC7, 0xE0, 0xAA}},
    {"Insert, Right Shift, set 1", 75, 1, MOD_RSHIFT, PRESS, 0, {0xE0, 0xB6, 0xE0, 0x52}},
    {"Insert, Right Shift, set 1 break", 75, 1, MOD_RSHIFT, RELEASE, 0, {0xE0, 0xD2, 0xE0, 0x36}},
    {"keypad /, Left Shift, set 1", 95, 1, MOD_LSHIFT, PRESS, 0, {0xE0, 0xAA, 0xE0, 0x35}},
    {"keypad /, Left Shift, set 1 break", 95, 1, MOD_LSHIFT, RELEASE, 0, {0xE0, 0xB5, 0xE0, 0x2A}},
    {"keypad / ignores Num Lock, set 1", 95, 1, NUM, PRESS, 0, {0xE0, 0x35}},
    {"keypad / ignores Num Lock, set 2", 95, 2, NUM, RELEASE, 0, {0xE0, 0xF0, 0x4A}},
    // Print Screen
    {"Print Screen set 1", 124, 1, 0, PRESS, 0, {0xE0, 0x2A, 0xE0, 0x37}},
    {"Print Screen set 1 break", 124, 1, 0, RELEASE, 0, {0xE0, 0xB7, 0xE0, 0xAA}},
    {"Print Screen, Left Ctrl, set 1", 124, 1, MOD_LCTRL, PRESS, 0, {0xE0, 0x37}},
    {"Print Screen, Left Ctrl, set 1 break", 124, 1, MOD_LCTRL, RELEASE, 0, {0xE0, 0xB7}},
    {"Print Screen, Right Shift, set 2", 124, 2, MOD_RSHIFT, PRESS, 0, {0xE0, 0x7C}},
    {"Alt + Print Screen set 1", 124, 1, MOD_LALT, PRESS, 0, {0x54}},
    {"Alt + Print Screen set 1 break", 124, 1, MOD_RALT, RELEASE, 0, {0xD4}},
    {"Alt + Print Screen set 2", 124, 2, MOD_LALT | MOD_LCTRL, PRESS, 0, {0x84}},
    {"Print Screen set 2", 124, 2, 0, PRESS, 0, {0xE0, 0x12, 0xE0, 0x7C}},
    {"Print Screen set 2 break", 124, 2, 0, RELEASE, 0, {0xE0, 0xF0, 0x7C, 0xE0, 0xF0, 0x12}},
    {"Print Screen set 3", 124, 3, 0, PRESS, 0, {0x57}},
    {"Print Screen set 3 break", 124, 3, 0, RELEASE, 0, {0xF0, 0x57}},
    // Pause and Break
    {"Pause set 1", 126, 1, 0, PRESS, 0, {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5}},
    {"Pause set 1 break sends nothing", 126, 1, 0, RELEASE, 0, {}},
    {"Pause set 2", 126, 2, 0, PRESS, 0, {0xE1, 0x14, 0x77, 0xE1, 0xF0, 0x14, 0xF0, 0x77}},
    {"Pause set 2 break sends nothing", 126, 2, 0, RELEASE, 0, {}},
    {"Ctrl + Pause set 1", 126, 1, MOD_LCTRL, PRESS, 0, {0xE0, 0x46, 0xE0, 0xC6}},
    {"Ctrl + Pause set 2", 126, 2, MOD_RCTRL, PRESS, 0, {0xE0, 0x7E, 0xE0, 0xF0, 0x7E}},
    {"Pause set 3", 126, 3, 0, PRESS, 0, {0x62}},
    {"Pause set 3 break", 126, 3, MOD_LCTRL, RELEASE, 0, {0xF0, 0x62}},
    // Korean keys send a make code only
    {"Hanja set 2", 150, 2, 0, PRESS, 0, {0xF1}},
    {"Hangul set 1", 151, 1, 0, PRESS, 0, {0xF2}},
    {"Hangul set 2", 151, 2, 0, PRESS, 0, {0xF2}},
    {"Hangul release", 151, 2, 0, RELEASE, 0, {}},
    {"Hanja release set 1", 150, 1, 0, RELEASE, 0, {}},
    // Keys without a code in a set, and key numbers outside the table
    {"Volume Up set 3", 160, 3, 0, PRESS, -1, {}},
    {"key 14 does not exist", 14, 2, 0, PRESS, -1, {}},
    {"key 0", 0, 1, 0, PRESS, -1, {}},
    {"key 163", 163, 2, 0, PRESS, -1, {}},
    {"key 255", 255, 2, 0, RELEASE, -1, {}},
    {"negative key", -4, 2, 0, PRESS, -1, {}},
};

TEST(KeynumToSequence, BuildsTheBytesOfOneKey) {
  for (const seqCase& c : seqCases) {
    SCOPED_TRACE(c.what);
    // Four bytes past the record size act as a guard area: a small overrun lands inside the array,
    // where the loop at the end finds it.
    uint8_t out[KSEQ_MAX_BYTES + 4];
    memset(out, 0xCC, sizeof out);
    // No row expects 99 bytes, so a call that leaves length unset shows up. This covers the -1
    // rows too: they expect empty bytes, so length has to become 0 on failure as well. Otherwise
    // the range built below would run past the end of out.
    uint8_t length = 99;
    EXPECT_EQ(keynumToSequence(c.keynum, c.scanSet, c.mods, c.release, out, &length), c.result);
    EXPECT_EQ(bytes_t(out, out + length), c.bytes);
    for (size_t i = KSEQ_MAX_BYTES; i < sizeof out; i++) EXPECT_EQ(out[i], 0xCC) << "wrote past 8 bytes";
  }
}

// No key and no modifier combination needs more than the 8 bytes of a record.
TEST(KeynumToSequence, NeverExceedsEightBytes) {
  // Covers key numbers 0 to 162, gaps included, with all 512 values of the low nine modifier bits,
  // which makes 163 * 3 * 512 * 2 = 500736 calls. The limit is really reached: Up in set 2 with
  // both Shifts held is E0 F0 12 E0 F0 59 E0 75, exactly 8 bytes, so a longer wrapping would not
  // fit a record.
  for (int keynum = 0; keynum <= 162; keynum++)
    for (int scanSet = 1; scanSet <= 3; scanSet++)
      for (int mods = 0; mods < 0x200; mods++)
        for (int release = 0; release <= 1; release++) {
          uint8_t out[KSEQ_MAX_BYTES + 8];
          memset(out, 0xCC, sizeof out);
          uint8_t length = 0;
          // The result is not looked at: a key without a code in the set returns -1, and the size
          // limit has to hold for it just the same.
          keynumToSequence(keynum, scanSet, static_cast<uint16_t>(mods), release, out, &length);
          ASSERT_LE(length, KSEQ_MAX_BYTES);
          // Looking at the first byte after the record is enough for bytes written in order, as an
          // overrun touches it first.
          ASSERT_EQ(out[KSEQ_MAX_BYTES], 0xCC) << "key " << keynum << " set " << scanSet;
        }
}

// Key 31 has a code in each set, so only the set number is wrong; 0 and 4 are the nearest values
// on either side of the range. Each call ends in a child process, so out and length can stay
// uninitialized here.
TEST(KeynumToSequenceDeath, ScanSetOutOfRangeIsABrokenInvariant) {
  uint8_t out[KSEQ_MAX_BYTES];
  uint8_t length;
  EXPECT_DEATH(keynumToSequence(31, 0, 0, 0, out, &length), "scanSet >= 1");
  EXPECT_DEATH(keynumToSequence(31, 4, 0, 0, out, &length), "scanSet <= 3");
}

}  // namespace
