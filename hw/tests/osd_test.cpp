// The OSD driver against the simulated chip: set-up, text conversion, text
// placement and breaking, the title line, the progress bar, registers,
// icon mode and the delayed close.
#include <gtest/gtest.h>

#include <string>

#include "osd_fixture.h"

namespace {
using osdDriver = osdFixture;

TEST_F(osdDriver, SetupLeavesTheChipConfiguredForTheDefaultModeAndClosed) {
  // The first byte of a packet is the channel, which the chip never sees, so the model gets the
  // packet from the second byte on. The index of a refused packet is kept for the check below.
  mtvCommSend = [](const uint8_t* p, int n) {
    packets.emplace_back(p, p + n);
    if (osdChipWrite({p + 1, static_cast<size_t>(n - 1)}) != 0) refused.push_back(static_cast<int>(packets.size()) - 1);
  };
  // The fixture has already set the chip up once; the reset makes every value checked below come
  // from this set-up.
  osdChipReset();
  mtvSetup(1);
  ASSERT_GE(packets.size(), 2u);
  EXPECT_EQ(packets[0], (std::vector<uint8_t>{0, 0xB0, 0x44, 0x95}));
  EXPECT_EQ(packets[1], (std::vector<uint8_t>{0, 0xB0, 0x44, 0x2A}));
  // Index 0 is the first packet, so the second one and all that follow were acknowledged.
  EXPECT_EQ(refused, std::vector<int>{0}) << "only the wake-up probe goes unacknowledged";
  osdChipState s = chip();
  EXPECT_EQ(s.reg[0x0E], 10);
  EXPECT_EQ(s.reg[0x12], 0x9E) << "1024x768 at 75 Hz is speed band 2";
  EXPECT_EQ(s.reg[0x11], 0x28);
  EXPECT_EQ(s.reg[0x0C], 20);
  EXPECT_EQ(s.reg[0x0D], 40);
  EXPECT_EQ(s.reg[0x00], 14);
  EXPECT_EQ(s.reg[0x02], 0xF1);
  EXPECT_EQ(s.rowAttr[0], 0x10);
  EXPECT_EQ(s.clears, 1);
  EXPECT_FALSE(osdChipShowing(s));
  EXPECT_EQ(mtvIsActive(0), 0);
  for (const auto& p : packets) EXPECT_LE(p.size(), 62u);
}

// The letter O shares the glyph of the digit 0, so N and P are neighbours at 24 and 25. A result
// of -1 means no glyph, both kinds of opening bracket share one, and codes from 0x80 on pass
// through unchanged.
TEST(osdText, CharactersToGlyphs) {
  struct row {
    int c, glyph;
  } rows[] = {{' ', 0}, {'0', 1}, {'9', 10}, {'O', 1}, {'A', 11}, {'N', 24}, {'P', 25}, {'Z', 35}, {'a', 36},
              {'k', 46}, {'z', 61}, {'?', 113}, {':', 119}, {'<', 125}, {'>', 126}, {'[', 128}, {'(', 128},
              {']', 134}, {')', 134}, {'\'', -1}, {'_', -1}, {',', -1}, {'~', 182}, {'!', 182}, {0x80, 0x80},
              {0xE9, 0xE9}};
  for (const row& t : rows) EXPECT_EQ(asciiToOSD(t.c), t.glyph) << "character " << t.c;
  osdGlyph_t out[16];
  // The apostrophe has no glyph and is dropped, leaving three.
  EXPECT_EQ(asciiToOSDString("it's", out, 0), 3);
  // With the last argument set, a blank follows each glyph: i, blank, t, blank, s, blank makes
  // six, with the s at index 4.
  EXPECT_EQ(asciiToOSDString("it's", out, 1), 6);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[4], asciiToOSD('s'));
  EXPECT_EQ(asciiToOSDString("", out, 0), 0);
}

TEST_F(osdDriver, DrawPlacesAndBreaksLines) {
  // Centred, too long for the row: column 2, broken at the last space at or before index 26.
  const std::string forty = "alpha beta gamma delta epsilon zeta etas";
  ASSERT_EQ(forty.size(), 40u);
  // The last space at or before index 26 is at 22, behind "delta", so "epsilon" starts the second
  // row. The result is the row of the last line written.
  EXPECT_EQ(mtvDraw(0, -1, 1, 0x07, "%s", forty.c_str()), 2);
  EXPECT_EQ(row(1), "  alpha beta gamma delta");
  EXPECT_EQ(row(2), "  epsilon zeta etas");
  // Centred, fits: 15 - n/2.
  mtvDraw(0, -1, 4, 0x07, "%s", "middle");
  EXPECT_EQ(row(4), "            middle");
  // Empty lines advance; a trailing newline ends on the next row.
  EXPECT_EQ(mtvDraw(0, 0, 6, 0x07, "a\n\nb"), 8);
  EXPECT_EQ(row(6), "a");
  EXPECT_EQ(row(7), "");
  EXPECT_EQ(row(8), "b");
  EXPECT_EQ(mtvDraw(0, 0, 9, 0x07, "c\n"), 10);
  // x 0 or more: broken at the last space at or before 30 - 2x.
  EXPECT_EQ(mtvDraw(0, 5, 11, 0x07, "%s", "one two three four five six"), 12);
  EXPECT_EQ(row(11), "     one two three four");
  EXPECT_EQ(row(12), "     five six");
  // Without wrapping the line is written whole.
  EXPECT_EQ(mtvDraw(0, 5, 13, MTV_NOWRAP | 0x07, "%s", "one two three four five six"), 13);
  EXPECT_EQ(row(13), "     one two three four five s") << "cut at column 29";
  EXPECT_EQ(chip().attr[13][5], 0x07) << "the wrap bit never reaches the chip";
}

// Row 14 is the last one. A line below it is reported on stderr and not sent, and the row it was
// meant for is returned. In a text of several lines those that still fit are drawn first.
TEST_F(osdDriver, DrawBelowTheLastRowIsRefused) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(mtvDraw(0, 0, 15, 0x07, "late"), 15);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Trying to write: 'late' on line 15 of OSD! Aborted.\n");
  EXPECT_TRUE(packets.empty());
  testing::internal::CaptureStderr();
  EXPECT_EQ(mtvDraw(0, 0, 14, 0x07, "a\nb"), 15);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Trying to write: 'b' on line 15 of OSD! Aborted.\n");
  EXPECT_EQ(row(14), "a");
}

// Row attributes are stored right behind the 30 text columns, so a text running over would change
// them. For a start column above 15 the break limit 30 - 2x is negative, and the text is then cut
// at the row's end and not wrapped.
TEST_F(osdDriver, DrawNeverRunsIntoTheRowAttributeNorBreaksBeforeTheLine) {
  struct row_ {
    const char* name;
    int x;
    const char* text;
    const char* shown;
  } rows[] = {
      {"unbroken at 20", 20, "abcdefghijkl", "                    abcdefghij"},
      {"spaces at 15", 15, "ab cd ef gh ij kl", "               ab cd ef gh ij "},
      {"spaces at 22", 22, "ab cd ef gh ij kl", "                      ab cd ef"},
      {"at 29", 29, "xyzxyzxyzxyz", "                             x"},
      {"past the row", 31, "xyzxyzxyzxyz", ""},
  };
  int y = 1;
  for (const row_& t : rows) {
    // A known value in the row attribute, so that an overrun would be seen.
    mtvWriteRowAttr(0, y, 0x05);
    EXPECT_EQ(mtvDraw(0, t.x, y, 0x07, "%s", t.text), y) << t.name;
    std::string want = t.shown;
    // row() cuts trailing blanks, so the expected text is cut the same way; the case at column 15
    // ends in one.
    want.erase(want.find_last_not_of(' ') + 1);
    EXPECT_EQ(row(y), want) << t.name;
    EXPECT_EQ(chip().rowAttr[y], 0x05) << t.name << ": the row attribute is untouched";
    EXPECT_EQ(chip().attr[y][30], 0) << t.name;
    y++;
  }
}

// The title fills columns 1 to 28, the left text from the start and the right text up to the end.
// Where they meet the right text wins, and a right text of 28 characters or more covers the left
// one completely.
TEST_F(osdDriver, TitleLineIsFramedDataWithinTwentyEightColumns) {
  struct row_ {
    const char* name;
    std::string left, right, shown;
  } rows[] = {
      {"short", "Network", "unit-1", " Network               unit-1"},
      {"cut word of left blanked", "Abcdefghijklmnopqrstuvwxyz0123", "host", " Abcdefghijk             host"},
      {"blanking stops at a space", "Main menu and more things here", "host", " Main menu and more      host"},
      {"right of 28 characters", "L", "abcdefghijklmnopqrstuvwxyzAB", " abcdefghijklmnopqrstuvwxyzAB"},
      {"right longer than 28 is cut", "L", std::string(40, 'h') + "tail", " " + std::string(28, 'h')},
      {"texts are not formats", "%s%n%x", "%d", " %s%n%x                    %d"},
  };
  for (const row_& t : rows) {
    // Clears row 0, so a longer title from the case before cannot show behind this one.
    mtvClearLines(0, 0, 1, 0);
    mtvTitleLine(0, t.left.c_str(), t.right.c_str());
    EXPECT_EQ(row(0), t.shown) << t.name;
  }
  osdChipState s = chip();
  // The first and last title columns have colours of their own, the 26 between them share one, and
  // column 29 is not drawn at all.
  EXPECT_EQ(s.attr[0][1], 0x47);
  EXPECT_EQ(s.attr[0][2], 0x27);
  EXPECT_EQ(s.attr[0][27], 0x27);
  EXPECT_EQ(s.attr[0][28], 0x17);
  EXPECT_EQ(s.attr[0][29], 0);
}

TEST_F(osdDriver, ProgressBar) {
  auto cells = [](int y) {
    std::vector<int> v;
    osdChipState s = chip();
    // The bar takes 22 cells from column 4: an end piece, twenty cells of 5 percent each, and
    // another end piece.
    for (int c = 4; c < 26; c++) v.push_back(s.glyph[y][c]);
    return v;
  };
  mtvProgressBar(0, 5, 0x07, 0, 42);
  std::vector<int> want{128};
  // 42 percent fills eight whole cells, or 40 percent; the remaining 2 percent show as one partly
  // filled cell, and eleven cells stay empty.
  for (int i = 0; i < 8; i++) want.push_back(129);
  want.push_back(131);
  for (int i = 0; i < 11; i++) want.push_back(133);
  want.push_back(134);
  EXPECT_EQ(cells(5), want);
  mtvProgressBar(0, 6, 0x07, 0, 100);
  // Index 20 is the last cell before the end piece, so at 100 percent no empty cell is left.
  EXPECT_EQ(cells(6)[20], 129);
  mtvProgressBar(0, 7, 0x07, 1, 2);  // busy: 131 where 3 - 2 + i is a multiple of 4
  std::vector<int> busy = cells(7);
  for (int i = 0; i < 20; i++) EXPECT_EQ(busy[1 + i], (1 + i) % 4 == 0 ? 131 : 129) << "cell " << i;
  EXPECT_EQ(chip().attr[7][25], 0x07);
}

// Each mode is set on top of the one before, so the order of the rows matters. Very small pictures
// give a height of 0, and a refresh rate of 0 is accepted too.
TEST_F(osdDriver, VideoModesSetHeightAndSpeedOnlyOnChange) {
  struct row_ {
    int w, h, hz, height, speed;
  } rows[] = {{1024, 768, 75, 10, 0x9E}, {640, 300, 60, 0, 0x9C}, {1600, 4000, 60, 71, 0x9F},
              {800, 600, 60, 5, 0x9D},  {640, 480, 0, 2, 0x9C},   {320, 200, 60, 0, 0x9C}};
  for (const row_& t : rows) {
    mtvNewVMode(0, t.w, t.h, t.hz);
    EXPECT_EQ(chip().reg[0x0E], t.height) << t.w << "x" << t.h;
    EXPECT_EQ(chip().reg[0x12], t.speed) << t.w << "x" << t.h;
  }
  packets.clear();
  // Repeats the last mode of the table, so the height is sent again and the speed is not.
  mtvNewVMode(0, 320, 200, 60);
  EXPECT_EQ(packets.size(), 1u) << "the same band is not written again";
}

TEST(osdPosition, IconPositionForResolutions) {
  struct row_ {
    int px, py, w, h, x, y;
  } rows[] = {{80, 81, 1024, 768, 116, 156}, {80, 81, 1280, 1024, 130, 207}, {10, 10, 800, 600, 29, 16},
              {10, 10, 640, 480, 11, 16},   {10, 10, 720, 400, 11, 14}};
  for (const row_& t : rows) {
    // Both results come back through the pointers; the calculation needs no chip, hence a plain
    // test without the fixture.
    int x = 0, y = 0;
    mtvCalcXY4Rez(&x, &y, t.px, t.py, t.w, t.h);
    EXPECT_EQ(x, t.x) << t.w;
    EXPECT_EQ(y, t.y) << t.w;
  }
}

TEST_F(osdDriver, OpenCloseAndTheDelayedClose) {
  mtvOpen(0);
  EXPECT_EQ(overlay, 1);
  EXPECT_TRUE(osdChipShowing(chip()));
  EXPECT_EQ(mtvIsActive(0), 1);
  // With 1 as the second argument the text disappears at once, while the overlay is switched off
  // by a timer 2 seconds later.
  mtvClose(0, 1);
  EXPECT_EQ(chip().reg[0x11], 0x30);
  EXPECT_EQ(mtvIsActive(0), 0);
  advance(1000);
  mtvOpen(0);
  // This is 2.5 seconds after the close, past the time its timer was due, so reopening must have
  // cancelled the switch-off.
  advance(1500);
  EXPECT_EQ(overlay, 1) << "reopened within 2 s: the overlay stays on";
  mtvClose(0, 1);
  // One millisecond short of the delay, and then exactly on it.
  advance(1999);
  EXPECT_EQ(overlay, 1);
  advance(1);
  EXPECT_EQ(overlay, 0);
  mtvOpen(0);
  // With 0 the overlay goes off within the call, without the clock moving.
  mtvClose(0, 0);
  EXPECT_EQ(overlay, 0);
  EXPECT_EQ(chip().reg[0x11], 0x20);
}

TEST_F(osdDriver, IconModeTransparencyAndClear) {
  mtvDraw(0, 0, 3, 0x07, "text");
  // Icon mode moves the whole display to the given position: x goes to register 0x0D and y to
  // 0x0C. Here it is the result calculated for a 1024x768 picture above.
  mtvSetupIconMode(0, 1, 116, 156);
  osdChipState s = chip();
  EXPECT_EQ(s.reg[0x11], 0xA1);
  EXPECT_EQ(s.reg[0x0D], 116);
  EXPECT_EQ(s.reg[0x0C], 156);
  EXPECT_EQ(s.rowAttr[0], 3);
  EXPECT_EQ(s.attr[0][1], 4);
  EXPECT_EQ(row(3), "") << "the icon starts on a clear screen";
  mtvDraw2(0, 0, 0, 0x04, 0xFC);
  EXPECT_EQ(osdChipText(chip(), 2), "\u25d6\u25d7\n\n");
  mtvSetupIconMode(0, 0, 0, 0);
  s = chip();
  // Leaving icon mode brings back the values the set-up had written and clears the icon away.
  EXPECT_EQ(s.reg[0x11], 0x28);
  EXPECT_EQ(s.reg[0x00], 14);
  EXPECT_EQ(row(0), "");
  mtvOpen(0);
  mtvSetTransparent(0, 1);
  // Transparency is the lowest bit of register 0x11: 0xA1 with it, 0xA0 without, and the display
  // stays on in both.
  EXPECT_EQ(chip().reg[0x11], 0xA1);
  mtvSetTransparent(0, 0);
  EXPECT_EQ(chip().reg[0x11], 0xA0);
  mtvSetBackground(0, 3);
  // Only the low part of the register changes from the 0xF1 of the set-up.
  EXPECT_EQ(chip().reg[0x02], 0xF3);
  // A glyph number above 255 does not fit in one byte, so this shows that the ninth bit reaches
  // the chip.
  mtvDraw1(0, 2, 2, 0x07, 0x105);
  EXPECT_EQ(chip().glyph[2][2], 0x105);
}
}  // namespace
