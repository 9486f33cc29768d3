// The toolbar band and the floater: what the table holds on this board, the
// band's place on a tile row and the rows it covers, folding into the
// floater and back, and where the floater lands on calm and busy pictures.
#include <gtest/gtest.h>

#include <cstring>

#include "rfbs/inview.h"
#include "win_testutil.h"

namespace {

struct ToolbarTest : WinTest {
  void SetUp() override {
    WinTest::SetUp();
    tbDiscard();
  }
  void TearDown() override {
    WinTest::TearDown();
    tbDiscard();
  }
  int visibleItems(const char* text) {
    win_t* bar = tbWindow();
    int n = 0;
    for (int i = 0; i < bar->numSteps; i++)
      if (bar->steps[i].op != wsHidden && bar->steps[i].text && strcmp(bar->steps[i].text, text) == 0) n++;
    return n;
  }
};

TEST_F(ToolbarTest, TheBarHoldsItsTableAndHidesWhatThisBoardLacks) {
  tbSetup(vc);
  win_t* bar = tbWindow();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->numSteps, 134);
  EXPECT_TRUE(bar->flags & WIN_BAR);
  EXPECT_EQ(bar->w, 1600);
  EXPECT_EQ(bar->h, 32);
  // No host power wiring and no external KVM switch on the simulated board.
  EXPECT_EQ(visibleItems("Reset"), 0);
  EXPECT_EQ(visibleItems("On/Off"), 0);
  EXPECT_EQ(visibleItems("KVM"), 0);
  EXPECT_EQ(visibleItems("IPMI"), 0);
  EXPECT_EQ(visibleItems("Alt-F4"), 1);
  EXPECT_EQ(visibleItems("Menu"), 1);
  EXPECT_EQ(visibleItems("<<"), 1);
}

TEST_F(ToolbarTest, TheBandStartsOnATileRowAndCoversExactlyItsRows) {
  struct Case {
    int captured, frameH;
  } cases[] = {{768, 800}, {1050, 1088}, {1024, 1056}};
  for (const Case& c : cases) {
    winResetAll();
    tbDiscard();
    viewer().captured = c.captured;
    viewer().reset(1280, c.frameH);
    vc->maxScreenW = 1280;
    vc->maxScreenH = c.frameH;
    tbSetup(vc);
    winScreenResized(vc, 1, 1280, c.frameH);
    win_t* bar = tbWindow();
    EXPECT_EQ(bar->y, c.frameH - 32) << c.captured;
    for (int row = 0; row < c.frameH / 16; row++)
      EXPECT_EQ(tbRowCovered(row) != 0, row * 16 >= c.frameH - 32) << c.captured << " row " << row;
    EXPECT_EQ(mismatches(), 0) << c.captured;
  }
}

TEST_F(ToolbarTest, FoldingIntoTheFloaterAndBack) {
  tbSetup(vc);
  winScreenResized(vc, 1, 1024, 800);
  winStep_t* fold = nullptr;
  win_t* bar = tbWindow();
  for (int i = 0; i < bar->numSteps; i++)
    if (bar->steps[i].text && strcmp(bar->steps[i].text, "<<") == 0 && bar->steps[i].op == wsPlainButton)
      fold = &bar->steps[i];
  ASSERT_NE(fold, nullptr);
  ASSERT_LT(fold->posX + 4, 1024) << "the fold button lies outside a 1024-wide frame";
  click(bar->x + fold->posX + 4, bar->y + fold->posY + 4);
  win_t* floater = tbFloaterWindow();
  ASSERT_NE(floater, nullptr);
  EXPECT_TRUE(floater->flags & WIN_VISIBLE);
  EXPECT_FALSE(bar->flags & WIN_VISIBLE);
  EXPECT_EQ(tbRowCovered(bar->y / 16), 0);
  EXPECT_EQ(mismatches(), 0);
  // Return with the pointer on the floater brings the band back.
  pointer(0, floater->x + 4, floater->y + 4);
  winKeyEvent(vc, 1, 0xFF0D);
  winKeyEvent(vc, 0, 0xFF0D);
  EXPECT_TRUE(bar->flags & WIN_VISIBLE);
  EXPECT_FALSE(floater->flags & WIN_VISIBLE);
  EXPECT_EQ(mismatches(), 0);
}

uint32_t calm(int, int) { return 0; }
uint32_t busy(int col, int row) { return static_cast<uint32_t>(col * 131 + row); }
// Calm only in a block at columns 40..50, rows 30..39.
uint32_t island(int col, int row) { return col >= 40 && col <= 50 && row >= 30 && row <= 39 ? 7 : busy(col, row); }

TEST(FloaterPlace, LandsOnTheCalmestBlockNearTheBottomRight) {
  struct Case {
    const char* name;
    uint32_t (*colours)(int, int);
    int x, y;
  } cases[] = {
      {"uniform", calm, (64 - 4 - 1) * 16, (50 - 2 - 1) * 16},  // one tile in
      {"busy", busy, (64 - 4 - 2) * 16, (50 - 2 - 2) * 16},     // two tiles in after 20 steps
      {"island", island, 47 * 16, 38 * 16},                     // found going up-left, then slid down
  };
  for (const Case& c : cases) {
    const tbPlace_t at = tbPlaceFloater(4, 2, 64, 50, c.colours);
    EXPECT_EQ(at.x, c.x) << c.name;
    EXPECT_EQ(at.y, c.y) << c.name;
  }
}

}  // namespace
