// The toolbar band and the floater: what the table holds on this board, the
// band's place on a tile row and the rows it covers, folding into the
// floater and back, where the floater lands on calm and busy pictures, and
// the band's refresh (the ask-for-control answer, nothing sent when nothing
// changed, M-AutoSync, Paste, view-only dimming, the modem label).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/sessions.h"
#include "hw/disk.h"
#include "indev/indev.h"
#include "menus/menus.h"
#include "rfbs/inview.h"
#include "rfbs/screen.h"
#include "session/paste.h"
#include "win_testutil.h"

namespace toolbar_test {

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
  // The whole button shows on the narrowest band (a 1024-wide picture),
  // clear of the items left of it.
  EXPECT_LE(fold->posX + fold->sizeW, 1024) << "the fold button is cut at the frame's edge";
  int left = 0;
  for (const winStep_t* s = bar->steps; s < fold; s++)
    if (s->op != wsHidden && s->blt && s->op != wsVRule) left = std::max(left, s->posX + s->sizeW);
  EXPECT_LE(left, fold->posX - 5) << "the fold button covers the items left of it";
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

// The band of a session with input state, a login and the screen record: its
// 1.5 s refresh as a viewer on the band sees it.
struct ToolbarRefreshTest : ToolbarTest {
  std::unique_ptr<MappedScreen> mapped;
  screen_t* s = nullptr;
  session_t user{};
  void SetUp() override {
    ToolbarTest::SetUp();
    mapped = std::make_unique<MappedScreen>();
    s = mapped->s;
    indevSetup(&s->indev, 0);
    vc->indev = &s->indev;
    vc->user = &user;
    vc->slot = 0;
    vncUpdateViewOnly(vc);
    tbSetup(vc);
    tbStartup(vc);
    winScreenResized(vc, 1, 1024, 800);
  }
  void TearDown() override {
    pasteStep(nullptr);
    tbDiscard();
    menusDiscard();
    ToolbarTest::TearDown();
    mapped.reset();
  }
  static uint8_t colour(const char* var) { return winFindStep(tbWindow(), var)->colour; }
  void viewOnly(bool on) {
    s->slots[0].flags = on ? 0 : SLOT_HAS_CONTROL;
    vncUpdateViewOnly(vc);
  }
};

// The local administrator answers an ask-for-control while the menu stays
// closed: the band's refresh alone takes the answer, also folded into the
// floater.
TEST_F(ToolbarRefreshTest, TheAskForControlAnswerComesThroughTheBandAlone) {
  struct Case {
    const char* what;
    int32_t result;
    bool folded;
    const char* info;  // null: control taken, no information window
  } cases[] = {
      {"granted", 2, false, nullptr},
      {"granted, band folded", 2, true, nullptr},
      {"timed out", 1, false, "Request for access timed out."},
      {"refused", 0, false, "Local administrator REFUSED your access to system!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    viewOnly(true);
    if (c.folded != !tbIsShown()) tbToggle(nullptr, nullptr);
    vncInfoWindow(vc, "Asking local administrator for access...", 300000);
    user.a4cResult = c.result;
    user.a4cReady = 1;
    advance(TB_REFRESH_MS + 100);
    EXPECT_EQ(user.a4cReady, 0) << "the answer was not taken";
    if (!c.info) {
      EXPECT_NE(s->slots[0].flags & SLOT_HAS_CONTROL, 0u);
      EXPECT_FALSE(vc->infoWin->flags & WIN_VISIBLE);
    } else {
      EXPECT_EQ(s->slots[0].flags & SLOT_HAS_CONTROL, 0u);
      ASSERT_TRUE(vc->infoWin->flags & WIN_VISIBLE);
      EXPECT_TRUE(showsInformationText(vc->infoWin, c.info));
    }
    vncInfoOff(vc);
  }
}

// On slow and modem links every byte counts: a refresh with nothing changed
// sends nothing; a changed LED sends just that item.
TEST_F(ToolbarRefreshTest, ARefreshWithNothingChangedSendsNothing) {
  tbUpdate(1);
  const int blts = viewer().blts, clears = viewer().clears;
  advance(3 * TB_REFRESH_MS);
  EXPECT_EQ(viewer().blts, blts);
  EXPECT_EQ(viewer().clears, clears);
  s->indev.leds = 2;  // Caps Lock
  tbUpdate(1);
  EXPECT_EQ(colour("lockA"), 255);
  EXPECT_GT(viewer().blts, blts);
  EXPECT_EQ(mismatches(), 0);
}

TEST_F(ToolbarRefreshTest, AutoSyncStaysOffAndGreyOnTheHighSpeedLink) {
  struct Case {
    bool on, highSpeed;
    uint8_t colour;
  } cases[] = {{false, false, 82}, {true, false, 255}, {true, true, 82}, {false, true, 82}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "on " << c.on << " high speed " << c.highSpeed);
    vc->linkFlags = c.on ? LINK_AUTOSYNC : 0;
    s->indev.usbMouseAbsolute = c.highSpeed ? 1 : 0;
    tbUpdate(1);
    EXPECT_EQ(colour("mas"), c.colour);
  }
  // Switching it on with the mark set leaves it off.
  vc->linkFlags = 0;
  s->indev.usbMouseAbsolute = 1;
  winInvokeAction(tbWindow(), tbAutoSync);
  EXPECT_EQ(vc->linkFlags & LINK_AUTOSYNC, 0u);
  EXPECT_EQ(colour("mas"), 82);
  s->indev.usbMouseAbsolute = 0;
  winInvokeAction(tbWindow(), tbAutoSync);
  EXPECT_NE(vc->linkFlags & LINK_AUTOSYNC, 0u);
  EXPECT_EQ(colour("mas"), 255);
}

TEST_F(ToolbarRefreshTest, PasteIsGreyWithoutTextAndGreenWhileItRuns) {
  tbUpdate(1);
  EXPECT_EQ(colour("paste"), 82);
  pasteSetText(vc, "ab", 2);
  tbUpdate(1);
  EXPECT_EQ(colour("paste"), 255);
  pasteStart(vc);
  ASSERT_TRUE(pasteRunning());
  EXPECT_EQ(colour("paste"), 56);
  pasteStep(nullptr);
  tbUpdate(1);
  EXPECT_EQ(colour("paste"), 255);
}

// The virtual disk's items: grey without a disk or a live host; "Read" and
// "Write" green for one refresh after each change of their counts; "Write"
// grey on a read-only disk; the kind of disk named.
TEST_F(ToolbarRefreshTest, DiskActivityShowsInTheReadAndWriteColours) {
  constexpr uint8_t GREY = 82, GREEN = 56, WHITE = 255;
  struct Step {
    const char* what;
    uint8_t inserted, alive, writable;
    uint32_t read, written;
    uint8_t readColour, writeColour, typeColour;
  } steps[] = {
      {"no disk", 0, 1, 1, 0, 0, GREY, GREY, GREY},
      {"host not alive", 1, 0, 1, 5, 5, GREY, GREY, GREY},
      {"idle", 1, 1, 1, 5, 5, WHITE, WHITE, WHITE},
      {"read", 1, 1, 1, 9, 5, GREEN, WHITE, WHITE},
      {"read, then idle", 1, 1, 1, 9, 5, WHITE, WHITE, WHITE},
      {"written", 1, 1, 1, 9, 7, WHITE, GREEN, WHITE},
      {"both", 1, 1, 1, 10, 8, GREEN, GREEN, WHITE},
      {"read-only", 1, 1, 0, 10, 9, WHITE, GREY, WHITE},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    diskInserted = st.inserted;
    diskHostAlive = st.alive;
    curDisk.writable = st.writable;
    curDisk.blocksRead = st.read;
    curDisk.blocksWritten = st.written;
    tbUpdate(1);
    EXPECT_EQ(colour("usbR"), st.readColour);
    EXPECT_EQ(colour("usbW"), st.writeColour);
    EXPECT_EQ(colour("usbType"), st.typeColour);
  }
  EXPECT_EQ(mismatches(), 0);
  struct Kind {
    uint32_t personality, reserved2;
    const char* label;
  } kinds[] = {{DISK_FLOPPY, 0, "Flpy"}, {DISK_HARDDISK, 0, "  8M"}, {DISK_HARDDISK, 1, "Local"},
               {DISK_CDROM, 0, "  CD"},  {DISK_FLOPPY, 1, "Flpy"}};
  for (const Kind& k : kinds) {
    curDisk.personality = k.personality;
    curDisk.reserved2 = k.reserved2;
    tbUpdate(1);
    EXPECT_STREQ(winFindStep(tbWindow(), "usbType")->buf, k.label) << k.personality << " " << k.reserved2;
  }
  diskForgetDriver();
}

// A view-only session sees the buttons that would change the host dimmed
// after the first refresh; they come back when control is taken.
TEST_F(ToolbarRefreshTest, ViewOnlyDimsTheHostButtonsUntilControlComesBack) {
  win_t* bar = tbWindow();
  auto keyButtons = [&] {
    std::vector<const winStep_t*> out;
    for (int i = 0; i < bar->numSteps; i++) {
      const winStep_t& st = bar->steps[i];
      if (st.op != wsHidden && (st.doit == vctrlSendVirtKey || st.doit == vctrlAltKey)) out.push_back(&st);
    }
    return out;
  };
  ASSERT_GE(keyButtons().size(), 10u);
  for (bool viewing : {true, false}) {
    SCOPED_TRACE(viewing ? "view-only" : "in control");
    viewOnly(viewing);
    tbUpdate(1);
    for (const char* v : {"vidtune", "ps2", "usb", "keys", "resync"})
      EXPECT_EQ(winFindStep(bar, v)->disabled, viewing ? 1 : 0) << v;
    for (const winStep_t* st : keyButtons())
      if (st->op != wsPlainButton) {
        EXPECT_EQ(st->disabled, viewing ? 1 : 0) << st->text;
      }
    EXPECT_EQ(mismatches(), 0);
  }
}

// On a modem or reduced-colour link the bandwidth choices give way to a
// label that does nothing, and the refresh leaves them alone.
TEST_F(ToolbarRefreshTest, AModemOrReducedColourLinkShowsItsLabelInsteadOfTheChoices) {
  struct Case {
    uint32_t flag;
    const char* label;
  } cases[] = {{LINK_MODEM, "  Modem Link  "}, {LINK_REDUCED_CAPTURE, " Extremely Low "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    tbDiscard();
    winResetAll();
    vc->linkFlags = c.flag;
    tbSetup(vc);
    tbStartup(vc);
    tbUpdate(1);
    win_t* bar = tbWindow();
    const winStep_t* min = winFindStep(bar, "minbw");
    EXPECT_STREQ(min->buf, c.label);
    EXPECT_EQ(min->colour, 255);
    for (const char* v : {"minbw", "avgbw", "maxbw", "autobw"})
      for (const winObj_t* o = bar->objs; o; o = o->next)
        if (o->step == winFindStep(bar, v)) {
          EXPECT_EQ(o->mask, 0u) << v << " still acts";
        }
    const uint32_t before = vc->linkFlags;
    winInvokeAction(bar, vctrlBandwidth);
    EXPECT_EQ(vc->linkFlags & (LINK_SLOW | LINK_FAST | LINK_AUTO), before & (LINK_SLOW | LINK_FAST | LINK_AUTO));
  }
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

}  // namespace toolbar_test
