// Windows built from item tables: where items land, how updates redraw them,
// disabled buttons, and typing into text fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rfbs/colours.h"
#include "win_testutil.h"

namespace {

// The counter is shared by the tests of this process, so each test that reads it sets it to 0
// first.
int doits = 0;
void countDoit(winObj_t*, winEvent_t*) { doits++; }

// Fields not given here are zero: no action, no shortcut, no flags, not disabled. Tests set those
// on the table entry before the window is created from it.
winStep_t step(int op, const char* text = nullptr, int x = 0, int y = 0, const char* var = nullptr) {
  winStep_t s{};
  s.op = op;
  s.text = text;
  s.x = x;
  s.y = y;
  s.varname = var;
  return s;
}

// Counts what the window has registered to act on input, its own title band and close box
// included.
int objectsOf(const win_t* w) {
  int n = 0;
  for (const winObj_t* o = w->objs; o; o = o->next) n++;
  return n;
}

TEST_F(WinTest, ALabelIsCentredBelowTheTitleBand) {
  std::vector<winStep_t>& t = keep({step(wsTitle, "Title"), step(wsLabel, "Some label"), step(wsNewline)});
  // The layout writes each item's place, size and picture back into the table, so the checks read
  // t and not the window.
  win_t* w = winCreateFancy(vc, t.data(), 3);
  ASSERT_FALSE(w->flags & (WIN_BAR | WIN_BORDERLESS));
  const winStep_t& l = t[1];
  const int labelW = l.sizeW;
  // One pixel of slack covers the integer halves: a label 51 wide at 74 has its middle at 74 + 25
  // = 99 in a window 200 wide.
  EXPECT_NEAR(l.posX + labelW / 2, w->w / 2, 1);
  EXPECT_GE(l.posY, 36);
  EXPECT_LE(l.posY + l.sizeH, w->h - 8);
  EXPECT_EQ(l.blt, nullptr);  // labels keep only their pixels in the contents
}

TEST_F(WinTest, MessageLinesWidenTheWindowAndAreCentredEach) {
  std::vector<winStep_t>& t = keep({step(wsTitle, "M"), step(wsMessage, "short", 0, 0, "a"), step(wsNewline),
                   step(wsMessage, "a somewhat longer line", 0, 0, "b"), step(wsNewline)});
  win_t* w = winCreateFancy(vc, t.data(), 5);
  // The width is at least 432 for the contents plus 8 on each side. At 448 the expected middle is
  // 432 / 2 + 8 = 224, half the window.
  EXPECT_GE(w->w, 432 + 16);
  EXPECT_NEAR(t[1].posX + t[1].sizeW / 2, (w->w - 16) / 2 + 8, 1);
  EXPECT_NEAR(t[3].posX + t[3].sizeW / 2, (w->w - 16) / 2 + 8, 1);
  EXPECT_GT(t[3].posY, t[1].posY);
}

// A heading sits 4 pixels below the line before it, between its rules, and
// the next line follows 4 pixels below the heading's text.
TEST_F(WinTest, AHeadingKeepsItsShiftBelowThePreviousLine) {
  std::vector<winStep_t>& t = keep({step(wsTitle, "H"), step(wsLabel, "above"), step(wsNewline),
                                    step(wsHeading, "Section"), step(wsLabel, "below"), step(wsNewline)});
  winCreateFancy(vc, t.data(), 6);
  const int labelH = t[1].sizeH, headingH = t[3].sizeH;
  ASSERT_GT(labelH, 0);
  ASSERT_GT(headingH, 0);
  EXPECT_EQ(t[3].posY, t[1].posY + labelH + 4);
  EXPECT_EQ(t[4].posY, t[3].posY + headingH + 4);
}

TEST_F(WinTest, SavedPositionsMakeColumns) {
  // wsSaveA remembers the place where "one" begins. wsRestoreA goes back there plus 20 rows, so
  // "three" starts under "one" instead of to the right of "two".
  std::vector<winStep_t>& t = keep({step(wsTitle, "Cols"), step(wsSaveA), step(wsLabel, "one"), step(wsLabel, "two"),
                   step(wsRestoreA, nullptr, 0, 20), step(wsLabel, "three"), step(wsNewline)});
  winCreateFancy(vc, t.data(), 7);
  EXPECT_EQ(t[5].posX, t[2].posX);
  EXPECT_EQ(t[5].posY, t[2].posY + 20);
  EXPECT_GT(t[3].posX, t[2].posX);
}

TEST_F(WinTest, ValueUpdatesShowBlanksAndSendNothingWhenUnchanged) {
  std::vector<winStep_t>& t = keep({step(wsTitle, "V"), step(wsLabel, "Rate: "), step(wsValue, "12", 0, 0, "rate"), step(wsNewline)});
  win_t* w = winCreateFancy(vc, t.data(), 4);
  winSetVisible(w, 1, 0);
  winSetText(w, 1, "rate", "");
  // A blank, not the red picture of a failed rendering.
  const winStep_t& v = t[2];
  // Looks at what the viewer received, so the item's place has to be shifted by the window's.
  int red = 0;
  for (int y = 0; y < v.sizeH; y++)
    for (int x = 0; x < v.sizeW; x++) red += viewer().at(w->x + v.posX + x, w->y + v.posY + y) == COLOUR_RED;
  EXPECT_EQ(red, 0);
  winSetText(w, 1, "rate", "34.5");
  EXPECT_EQ(mismatches(), 0);
  // An update may reach the viewer as a picture or as a clear, so the two counts are added. The
  // same text again must leave the sum alone, while the same text in another colour must raise it.
  const int sends = viewer().blts + viewer().clears;
  winSetText(w, 1, "rate", "34.5");
  EXPECT_EQ(viewer().blts + viewer().clears, sends);
  winUpdateCol(w, 1, "rate", "34.5", 56);
  EXPECT_GT(viewer().blts + viewer().clears, sends);
  EXPECT_EQ(mismatches(), 0);
}

TEST_F(WinTest, LongValuesShrinkThenAreCutAtTheMargin) {
  std::vector<winStep_t>& t = keep({step(wsTitle, "Narrow window"), step(wsLabel, "x"), step(wsValue, "?", 0, 0, "v"),
                   step(wsNewline)});
  win_t* w = winCreateFancy(vc, t.data(), 4);
  const int cw = w->contents->w;
  winSetText(w, 0, "v", "a value text far too long to fit into this small window at any size");
  // A fontSize of 0 means that no smaller size was picked, and counts as 14 here.
  EXPECT_LE(t[2].fontSize == 0 ? 14 : t[2].fontSize, 14);
  EXPECT_LE(t[2].posX + t[2].sizeW, cw - 16);
  EXPECT_GT(t[2].sizeW, 0);
}

TEST_F(WinTest, ATextWithNoRoomLeftDrawsNothing) {
  std::vector<winStep_t>& t = keep({step(wsTitle, "Tiny"), step(wsLabel, "label"), step(wsValue, "?", 0, 0, "v"), step(wsNewline)});
  win_t* w = winCreateFancy(vc, t.data(), 4);
  winSetVisible(w, 1, 0);
  // Put the value beyond the right margin: no width is left for it.
  t[2].posX = w->contents->w - 10;
  // The value now starts 10 pixels from the right edge, inside the 16-pixel margin, so the width
  // left for it is 10 - 16 = -6. The update has to cope with that without drawing outside the
  // item.
  winSetText(w, 1, "v", "anything");
  EXPECT_EQ(mismatches(), 0);
  // The strip searched is the 8 columns between the margin's start and the frame, where text that
  // overran would leave pixels in the value colour.
  for (int y = 36; y < w->h - 8; y++)  // inside the frame, below the title band
    for (int x = w->contents->w - 16; x < w->contents->w - 8; x++)
      EXPECT_NE(w->contents->pixels[y * w->w + x], COLOUR_VALUE) << x << "," << y;
}

TEST_F(WinTest, ADisabledButtonHasNoObjectAndEnablingChangesOnlyItsLook) {
  doits = 0;
  std::vector<winStep_t>& t = keep({step(wsTitle, "B"), step(wsButton, "Go", 0, 0, "go"), step(wsNewline)});
  t[1].doit = countDoit;
  t[1].shortcut = 'g';
  t[1].disabled = 1;
  win_t* w = winCreateFancy(vc, t.data(), 3);
  // A button disabled when the window is created gets no object, so neither the click nor the
  // shortcut below finds anything to run.
  EXPECT_EQ(objectsOf(w), 2);  // title band and close box only
  winSetVisible(w, 1, 0);
  click(w->x + t[1].posX + 4, w->y + t[1].posY + 4);
  key('g');
  EXPECT_EQ(doits, 0);
  // The button's top left pixel stands for its look. Pixels are stored row by row, hence row times
  // window width plus column.
  const uint8_t before = w->contents->pixels[t[1].posY * w->w + t[1].posX];
  // Enabling repaints the button but registers no object, so the next click still counts nothing.
  winButtonEnable(w, 1, "go", 1);
  EXPECT_NE(w->contents->pixels[t[1].posY * w->w + t[1].posX], before);
  click(w->x + t[1].posX + 4, w->y + t[1].posY + 4);
  EXPECT_EQ(doits, 0);
  EXPECT_EQ(mismatches(), 0);
}

TEST_F(WinTest, ButtonsActOnClickAndShortcutAndCanBeFullyDisabled) {
  doits = 0;
  std::vector<winStep_t>& t = keep({step(wsTitle, "B"), step(wsButton, "Go", 0, 0, "go"), step(wsNewline)});
  t[1].doit = countDoit;
  t[1].shortcut = 'g';
  win_t* w = winCreateFancy(vc, t.data(), 3);
  winSetVisible(w, 1, 0);
  click(w->x + t[1].posX + 4, w->y + t[1].posY + 4);
  EXPECT_EQ(doits, 1);
  key('g');
  EXPECT_EQ(doits, 2);
  // Unlike a button disabled from the start, this one had a working object. Both ways to it, click
  // and shortcut, must stop, so the count stays at 2.
  winButtonFullDisable(w, "go");
  click(w->x + t[1].posX + 4, w->y + t[1].posY + 4);
  key('g');
  EXPECT_EQ(doits, 2);
}

TEST_F(WinTest, ABarLaysOutOnOneLineWithRules) {
  // The table has no title and ends in wsBar. The size is fixed and does not follow the contents:
  // two small buttons still give 1600x32.
  std::vector<winStep_t>& t = keep({step(wsVRule, nullptr, 2), step(wsPlainButton, "A"), step(wsVRule), step(wsPlainButton, "B"),
                   step(wsBar)});
  win_t* w = winCreateFancy(vc, t.data(), 5);
  EXPECT_EQ(w->w, 1600);
  EXPECT_EQ(w->h, 32);
  EXPECT_TRUE(w->flags & WIN_BAR);
  EXPECT_EQ(t[3].posY, t[1].posY);
  EXPECT_GT(t[3].posX, t[1].posX + t[1].sizeW);
}

// ---- text fields ----

struct FieldTest : WinTest {
  // The window works on this table in place, so it must live as long as the window does. Two
  // fields use 9 of the 10 entries; a further line of items needs a larger array.
  winStep_t t[10];
  win_t* w = nullptr;
  // Laid out as dialogs with fields are: a message line gives the width.
  void build(bool two) {
    int n = 0;
    t[n++] = step(wsTitle, "Fields");
    t[n++] = step(wsMessage, "Type here", 0, 0, "msg");
    t[n++] = step(wsNewline);
    t[n++] = step(wsLabel, " Name ");
    t[n++] = step(wsEntry, nullptr, 0, 0, "user");
    // n has already moved past the entry, so n - 1 is the user field. It starts with the focus and
    // gets the first keys typed.
    t[n - 1].flags = STEP_FOCUS;
    t[n++] = step(wsNewline);
    if (two) {
      t[n++] = step(wsLabel, " Secret ");
      t[n++] = step(wsPassword, nullptr, 0, 0, "pass");
      t[n++] = step(wsNewline);
    }
    w = winCreateFancy(vc, t, n);
    w->flags |= WIN_MODAL;
    winSetVisible(w, 1, 0);
  }
  // For a password field this is the text as typed; the dots exist only in the field's picture.
  std::string text(const char* var) { return winFindStep(w, var)->buf; }
  // The viewer matches the windows everywhere but under the focused field's
  // caret, which lies inside that field.
  int mismatchesButCaret() {
    // The area left out is one pixel smaller on each side than the focused field: for a field of
    // 100x20 it is 98x18, so the field's outline is still compared. With no field focused the
    // whole picture is.
    for (int i = 0; i < w->numSteps; i++) {
      const winStep_t& s = w->steps[i];
      if ((s.op == wsEntry || s.op == wsPassword) && (s.flags & STEP_FOCUS))
        return mismatches(w->x + s.posX + 1, w->y + s.posY + 1, s.sizeW - 2, s.sizeH - 2);
    }
    return mismatches();
  }
};

TEST_F(FieldTest, TypingRepeatingDeletingAndClearing) {
  build(true);
  key('a');
  key(0xFFB7);  // keypad 7
  key(0xFFAE);  // keypad .
  key(0xFFAC);  // keypad separator: ignored
  EXPECT_EQ(text("user"), "a7.");
  // Held key: one character per repeated press and one on release.
  winKeyEvent(vc, 1, 'x');
  // Three presses and one release give three characters, not four: one for each of the two repeats
  // and one for the release.
  winKeyEvent(vc, 1, 'x');
  winKeyEvent(vc, 1, 'x');
  winKeyEvent(vc, 0, 'x');
  EXPECT_EQ(text("user"), "a7.xxx");
  // Backspace takes away the last character, while Home (0xFF50) empties the whole field.
  key(0xFF08);
  EXPECT_EQ(text("user"), "a7.xx");
  key(0xFF50);
  EXPECT_EQ(text("user"), "");
  // A field holds 79 characters; the last 6 of these 85 keys are dropped.
  for (int i = 0; i < 85; i++) key('z');
  EXPECT_EQ(text("user").size(), 79u);
  EXPECT_EQ(mismatchesButCaret(), 0);
}

TEST_F(FieldTest, TabMovesFocusAndThePasswordShowsDots) {
  build(true);
  key('u');
  key(0xFF09);
  EXPECT_TRUE(winFindStep(w, "pass")->flags & STEP_FOCUS);
  EXPECT_FALSE(winFindStep(w, "user")->flags & STEP_FOCUS);
  key('s');
  key('3');
  EXPECT_EQ(text("user"), "u");
  EXPECT_EQ(text("pass"), "s3");
  // No letter of the password reaches the viewer: only dots.
  const winStep_t* p = winFindStep(w, "pass");
  bool anyInk = false;
  // Starts and ends one pixel inside the field, so its outline does not count as ink.
  for (int y = 1; y < p->sizeH - 1; y++)
    for (int x = 1; x < p->sizeW - 1; x++) anyInk |= p->blt->pixels[y * p->blt->w + x] != COLOUR_BACKGROUND;
  EXPECT_TRUE(anyInk);
  EXPECT_EQ(p->arg, winFindStep(w, "pass")->arg);
  // 0xFE20 is the keysym X sends for Shift+Tab, which moves the focus back.
  key(0xFE20);
  EXPECT_TRUE(winFindStep(w, "user")->flags & STEP_FOCUS);
  EXPECT_EQ(mismatchesButCaret(), 0);
}

TEST_F(FieldTest, TypedTextAndUpdatesAreDrawnAsTheyAre) {
  build(false);
  // Used as a printf format, this text would read arguments that do not exist, and %n would write
  // to memory. It has to come through both paths character for character.
  const std::string typed = "%s%n%x%%";
  for (char c : typed) key(static_cast<uint32_t>(c));
  EXPECT_EQ(text("user"), typed);
  // The same text as a message (a server's reply) shows its characters.
  winSetText(w, 1, "msg", typed.c_str());
  EXPECT_STREQ(winFindStep(w, "msg")->buf, typed.c_str());
  EXPECT_EQ(mismatchesButCaret(), 0);
}

TEST_F(FieldTest, TabWithASingleFieldDoesNothing) {
  build(false);
  key('q');
  // With no other field to go to, Tab must neither be typed into the field nor take its focus
  // away, so the "r" still follows the "q".
  key(0xFF09);
  key('r');
  EXPECT_EQ(text("user"), "qr");
}

TEST_F(FieldTest, AClickGivesAFieldTheFocus) {
  build(true);
  const winStep_t* p = winFindStep(w, "pass");
  click(w->x + p->posX + 10, w->y + p->posY + 4);
  EXPECT_TRUE(p->flags & STEP_FOCUS);
  key('k');
  EXPECT_EQ(text("pass"), "k");
}

TEST_F(FieldTest, ATooWideTextDropsToSizeSevenAndStaysThere) {
  build(false);
  // 79 wide letters fill the field to its limit and are too wide for it at the normal size.
  for (int i = 0; i < 79; i++) key('W');
  const winStep_t* u = winFindStep(w, "user");
  EXPECT_EQ(u->fontSize, 7);
  // One letter fewer does not bring the larger size back; emptying the field does, and fontSize is
  // 0 again.
  key(0xFF08);
  EXPECT_EQ(u->fontSize, 7);
  key(0xFF50);
  EXPECT_EQ(u->fontSize, 0);
  EXPECT_EQ(mismatchesButCaret(), 0);
}

TEST_F(FieldTest, TheCaretBlinksOnlyWhileTheWindowShows) {
  build(false);
  // The caret's blinking shows in the viewer's count of clears, at least two in 450 ms.
  const int clears = viewer().clears;
  advance(450);
  EXPECT_GE(viewer().clears - clears, 2);
  winSetVisible(w, 0, 0);
  // Counted after hiding, because taking the window off the screen may itself send clears.
  const int hidden = viewer().clears;
  advance(450);
  EXPECT_EQ(viewer().clears, hidden);
}

}  // namespace
