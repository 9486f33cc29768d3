// The OSD field and choice-list editor, drawn on the simulated chip.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "keymap/keysyms.h"
#include "osd_fixture.h"

namespace {
using osdEdit = osdFixture;

// The field starts zeroed and at most size - 1 characters are copied, so the value always ends in
// a null. Charset 1 takes any character.
mtvField_t textField(int x, int y, int w, const char* value, int charset = 1) {
  mtvField_t f{};
  f.x = x;
  f.y = y;
  f.w = w;
  f.charset = charset;
  std::strncpy(f.value, value, sizeof f.value - 1);
  return f;
}

// The first character of items is the separator, which is why the lists here start with a bar or a
// comma.
mtvField_t listField(int x, int y, const char* items, int index = 0) {
  mtvField_t f{};
  f.x = x;
  f.y = y;
  f.isList = 1;
  f.items = items;
  f.index = index;
  return f;
}

// With two items the arrows stop at the ends and space switches between them; with three the
// arrows wrap round. A letter jumps to the item starting with it and otherwise leaves the
// selection alone.
TEST_F(osdEdit, ListKeysMoveTheSelection) {
  struct row {
    const char* name;
    const char* items;
    int start;
    int key;
    int index;
  } rows[] = {
      {"up on the first of 2 stays", "|on|off", 0, KEYSYM_UP, 0},
      {"space on the second of 2 wraps", "|on|off", 1, ' ', 0},
      {"down on the last of 2 stays", "|on|off", 1, KEYSYM_DOWN, 1},
      {"up on the first of 3 wraps", "|a|b|c", 0, KEYSYM_UP, 2},
      {"down on the last of 3 wraps", "|a|b|c", 2, KEYSYM_DOWN, 0},
      {"end", "|a|b|c", 0, KEYSYM_END, 2},
      {"home", "|a|b|c", 2, KEYSYM_HOME, 0},
      {"letter, any case", "|Apple|banana|Cherry", 0, 'c', 2},
      {"letter without item", "|Apple|banana|Cherry", 1, 'z', 1},
      {"other keys", "|a|b|c", 1, '5', 1},
  };
  for (const row& t : rows) {
    mtvField_t f = listField(2, 3, t.items, t.start);
    mtvEditStart(&f);
    // A return of 0 means the editor used up the key, even where the selection did not move.
    EXPECT_EQ(mtvEditKey(&f, t.key, 0), 0) << t.name;
    EXPECT_EQ(f.index, t.index) << t.name;
  }
}

TEST_F(osdEdit, ListIsDrawnOneItemPerRowAndDoneOverwritesRowYOnly) {
  mtvField_t f = listField(4, 2, ",first,second,third", 1);
  mtvEditStart(&f);
  EXPECT_EQ(f.count, 3);
  // The width comes from the longest item, "second".
  EXPECT_EQ(f.w, 6);
  EXPECT_EQ(row(2), "    first");
  EXPECT_EQ(row(3), "    second");
  EXPECT_EQ(row(4), "    third");
  EXPECT_EQ(chip().attr[3][4], 0x71) << "the selected item";
  EXPECT_EQ(chip().attr[2][4], 0x07);
  EXPECT_STREQ(mtvEditValue(&f), "second");
  mtvEditDone(&f);
  EXPECT_EQ(row(2), "    second");
  // This is the second item's own row from the open list, still on the screen: finishing writes
  // the choice at row y and leaves the rows below as they were.
  EXPECT_EQ(row(3), "    second");
  EXPECT_EQ(chip().attr[2][9], 0x07);
  mtvField_t empty = listField(0, 0, "|a|");
  mtvEditStart(&empty);
  EXPECT_EQ(empty.count, 2) << "a separator at the end adds an empty item";
}

// Fifteen characters leave the cursor on the last of sixteen cells. 'p' fills that cell, 'q'
// replaces it, and the first backspace empties it, all with the cursor in place. Only the next
// backspace moves the cursor back.
TEST_F(osdEdit, FullFieldReplacesItsLastCell) {
  mtvField_t f = textField(0, 1, 16, "abcdefghijklmno");
  mtvEditStart(&f);
  EXPECT_EQ(f.cursor, 15);
  mtvEditKey(&f, 'p', 0);
  EXPECT_STREQ(f.value, "abcdefghijklmnop");
  mtvEditKey(&f, 'q', 0);
  EXPECT_STREQ(f.value, "abcdefghijklmnoq");
  EXPECT_EQ(f.cursor, 15);
  mtvEditKey(&f, KEYSYM_BACKSPACE, 0);
  EXPECT_STREQ(f.value, "abcdefghijklmno");
  EXPECT_EQ(f.cursor, 15);
  mtvEditKey(&f, KEYSYM_BACKSPACE, 0);
  EXPECT_STREQ(f.value, "abcdefghijklmn");
  EXPECT_EQ(f.cursor, 14);
  EXPECT_EQ(row(1), "abcdefghijklmn_");
}

// A row has 30 text columns, so a field of 16 at column 25 shrinks to 5. The value is cut to that
// width and the cursor stays on the last cell.
TEST_F(osdEdit, StartingTextWiderThanTheFieldIsCutAndTypingStaysInside) {
  struct row_ {
    const char* name;
    int x, w;
    const char* value;
    const char* cut;
  } rows[] = {
      {"as wide as the field", 0, 5, "abcde", "abcde"},
      {"wider than the field", 0, 5, "abcdefghij", "abcde"},
      {"thirty characters, field limited by the row", 25, 16, "abcdefghijklmnopqrstuvwxyz0123", "abcde"},
  };
  for (const row_& t : rows) {
    mtvField_t f = textField(t.x, 4, t.w, t.value);
    mtvEditStart(&f);
    EXPECT_STREQ(f.value, t.cut) << t.name;
    EXPECT_EQ(f.cursor, f.w - 1) << t.name;
    // More keys than the row has columns, so any step past the field's end would show.
    for (int i = 0; i < 40; i++) mtvEditKey(&f, 'z', 0);
    EXPECT_LE(std::strlen(f.value), static_cast<size_t>(f.w)) << t.name;
    EXPECT_EQ(f.cursor, f.w - 1) << t.name;
    EXPECT_EQ(chip().rowAttr[4], 0) << t.name << ": nothing ran into the row attribute";
  }
}

// Each key list ends with 0. The keypad keys count as what is printed on them even without num
// lock: Home types 7 and Delete a dot.
TEST_F(osdEdit, CharsetsAndKeypad) {
  struct row_ {
    const char* name;
    int charset;
    int keys[6];
    const char* value;
  } rows[] = {
      {"addresses: letters ignored", 0, {'a', '1', '.', '/', 'x', 0}, "1./"},
      {"addresses: keypad delete types a dot", 0, {KEYSYM_KP_DELETE, KEYSYM_KP_HOME, KEYSYM_KP_3, 0}, ".73"},
      {"digits: no dot nor slash", 2, {'.', '/', '4', '2', 0}, "42"},
      {"anything", 1, {'H', 'i', '!', ' ', 0}, "Hi! "},
  };
  for (const row_& t : rows) {
    mtvField_t f = textField(0, 5, 10, "", t.charset);
    mtvEditStart(&f);
    for (int i = 0; t.keys[i]; i++) mtvEditKey(&f, t.keys[i], 0);
    EXPECT_STREQ(f.value, t.value) << t.name;
  }
}

TEST_F(osdEdit, ReleasedAndLeavingKeys) {
  mtvField_t f = textField(0, 6, 10, "ab");
  mtvEditStart(&f);
  // Drops the packets of the first drawing, so that only those caused by the key are counted.
  packets.clear();
  EXPECT_EQ(mtvEditKey(&f, 'c', 1), 0);
  EXPECT_STREQ(f.value, "ab");
  EXPECT_TRUE(packets.empty()) << "a released key draws nothing";
  for (uint32_t key : {KEYSYM_RETURN, KEYSYM_TAB, 0xFE20u, KEYSYM_ESCAPE, KEYSYM_KP_ENTER}) {
    // Keys that leave the field are handed back to the caller with the value unchanged; what
    // happens next is the caller's choice.
    EXPECT_EQ(mtvEditKey(&f, static_cast<int>(key), 0), static_cast<int>(key));
    EXPECT_STREQ(f.value, "ab");
  }
  // Key 0x15 empties the field and is used up by it.
  EXPECT_EQ(mtvEditKey(&f, 0x15, 0), 0);
  EXPECT_STREQ(f.value, "");
  EXPECT_EQ(f.cursor, 0);
}

TEST_F(osdEdit, PasswordShowsOneXPerCharacter) {
  mtvField_t f = textField(3, 7, 8, "abc");
  f.password = 1;
  mtvEditStart(&f);
  EXPECT_EQ(row(7), "   XXX_");
  // The cursor cell comes right after the three characters, at column 3 + 3 = 6, with a glyph and
  // a colour of its own. Finishing turns it back into a plain blank.
  EXPECT_EQ(chip().glyph[7][6], 136);
  EXPECT_EQ(chip().attr[7][6], 0x0F);
  EXPECT_EQ(chip().attr[7][3], 0x71);
  mtvEditDone(&f);
  EXPECT_EQ(row(7), "   XXX");
  EXPECT_EQ(chip().attr[7][6], 0x07);
}
}  // namespace
