// The window toolkit seen from the viewer: stacking and what a viewer shows
// after windows appear, move and go; event dispatch between overlapping
// windows; dragging; timers; text fields.
#include <gtest/gtest.h>

#include "common/mux.h"
#include "rfbs/colours.h"
#include "win_testutil.h"

namespace {

// Drives the toolkit with pointer, key and time steps and checks the outcome in two ways: by what
// a model viewer has gathered, and by how often handlers ran. Tests create windows, hang handlers
// on their objects, show them and send events at positions reckoned from the window's own x and y.
// The tallies are static and outlive a test, so each test that reads them clears them first.
struct Counter {
  static inline int doits = 0;
  static inline int keys = 0;
  static inline int ticks = 0;
  static void doit(winObj_t*, winEvent_t*) { doits++; }
  static void keyUp(winObj_t*, winEvent_t*) { keys++; }
  static void tick(winObj_t*, winEvent_t*) { ticks++; }
  static void reset() { doits = keys = ticks = 0; }
};

// A framed window with one button-like object of 32 x 32 at 40,40 whose
// button-up counts.
win_t* framedWithTarget(vncClient_t* vc, int minW, int minH) {
  win_t* w = winCreate(vc, "Test", minW, minH);
  winObj_t* o = objCreate(w, 40, 40, nullptr);
  o->w = o->h = 32;
  objSetHandler(o, weButtonDown, cbNothing);
  objSetHandler(o, weButtonUp, cbButtonDoit);
  objSetHandler(o, weDoit, Counter::doit);
  return w;
}

TEST_F(WinTest, ShowingAndHidingTheOnlyWindowRestoresThePictureExactly) {
  win_t* w = winCreate(vc, "Hello", 300, 200);
  // With the pointer already inside before the window shows, menuPtr has to change on showing and
  // hiding alone, without a pointer event.
  vc->ptrX = w->x + 50;
  vc->ptrY = w->y + 50;
  winSetVisible(w, 1, 0);
  EXPECT_EQ(mismatches(), 0);
  EXPECT_NE(viewer().at(w->x + 20, w->y + 60), ViewerModel::video(w->x + 20, w->y + 60));
  // Tile coordinates go row first, so y comes before x, each divided by the 16-pixel tile size.
  EXPECT_TRUE(winTileCovered(w->y / 16, w->x / 16));
  EXPECT_TRUE(viewer().menuPtr);
  winSetVisible(w, 0, 0);
  EXPECT_EQ(winNumVisible(), 0);
  EXPECT_EQ(mismatches(), 0);
  EXPECT_FALSE(winTileCovered(w->y / 16, w->x / 16));
  EXPECT_FALSE(winRowCovered(w->y / 16));
  EXPECT_FALSE(viewer().menuPtr);
  EXPECT_TRUE(viewer().errors.empty());
}

TEST_F(WinTest, HidingOneOfTwoOverlappingWindowsUncoversTheOther) {
  win_t* a = winCreate(vc, "A", 300, 200);
  win_t* b = winCreate(vc, "B", 300, 200);
  winSetVisible(a, 1, 0);
  winSetVisible(b, 1, 0);
  winMove(b, a->x + 96, a->y + 64);
  EXPECT_EQ(mismatches(), 0);
  const int videosBefore = viewer().videos;
  winSetVisible(b, 0, 0);
  EXPECT_EQ(mismatches(), 0);
  EXPECT_GT(viewer().videos, videosBefore);
  // Rows of the picture only under the window that went: video; rows that
  // still meet a: that window's tiles.
  EXPECT_TRUE(winRowCovered(a->y / 16));
  // b is as tall as a and sits 64 pixels lower, so its last tile row lies four rows beneath a's
  // and only b covered it.
  EXPECT_FALSE(winRowCovered((b->y + b->h - 1) / 16));
  EXPECT_TRUE(viewer().errors.empty());
}

TEST_F(WinTest, ClickInTheOverlapReachesOnlyTheTopmostWindow) {
  Counter::reset();
  win_t* a = framedWithTarget(vc, 300, 200);
  win_t* b = framedWithTarget(vc, 300, 200);
  winSetVisible(a, 1, 0);
  winSetVisible(b, 1, 0);
  ASSERT_EQ(a->x, b->x);  // both centred: b's target lies over a's
  click(b->x + 50, b->y + 50);
  EXPECT_EQ(Counter::doits, 1);
  winSetVisible(b, 0, 0);
  click(a->x + 50, a->y + 50);
  EXPECT_EQ(Counter::doits, 2);
}

TEST_F(WinTest, AModalWindowTakesKeysWithThePointerOutside) {
  Counter::reset();
  win_t* w = framedWithTarget(vc, 200, 100);
  objSetHandler(w->objs, weKeyUp, Counter::keyUp);
  winSetVisible(w, 1, 0);
  pointer(0, 2, 2);
  EXPECT_EQ(winKeyEvent(vc, 0, 'a'), 0);  // not modal: the key is not taken
  EXPECT_EQ(Counter::keys, 0);
  w->flags |= WIN_MODAL;
  EXPECT_EQ(winKeyEvent(vc, 0, 'a'), 1);
  EXPECT_EQ(Counter::keys, 1);
  // A modal window also takes every click outside it.
  EXPECT_EQ(winPointerEvent(vc, 1, 2, 2), 1);
  EXPECT_EQ(Counter::doits, 0);
}

TEST_F(WinTest, AFloaterUnderAFramedWindowReactsOnlyWhereItShows) {
  Counter::reset();
  win_t* fl = winCreateMinimal(vc, 160, 64, 0);
  winObj_t* hot = objCreate(fl, 16, 16, nullptr);
  hot->w = 128;
  hot->h = 32;
  objSetHandler(hot, weEnter, objHover);
  objSetHandler(hot, weLeave, objHover);
  objSetHandler(hot, weButtonDown, cbNothing);
  objSetHandler(hot, weButtonUp, cbButtonDoit);
  objSetHandler(hot, weDoit, Counter::doit);
  win_t* fr = winCreate(vc, "Top", 200, 100);
  // The floater's left 64 columns stay in the open and the other 96 go under the framed window.
  // The click at 120,20 is inside hot, which spans 16 to 143 across, but in the covered part.
  winMove(fl, fr->x - 64, fr->y);
  winSetVisible(fl, 1, 0);
  winSetVisible(fr, 1, 0);
  ASSERT_EQ(winVisibleAt(0), fr);
  // Covered part of the floater (inside the framed window).
  click(fl->x + 120, fl->y + 20);
  EXPECT_EQ(Counter::doits, 0);
  // An object of the floater wholly outside the framed window highlights
  // under the pointer and goes back when the pointer leaves.
  winObj_t* free = objCreate(fl, 4, 4, nullptr);
  free->w = free->h = 8;
  objSetHandler(free, weEnter, objHover);
  objSetHandler(free, weLeave, objHover);
  pointer(0, 2, 2);  // off the framed window first (leaving its title band takes one event)
  pointer(0, fl->x + 6, fl->y + 6);
  EXPECT_EQ(viewer().at(fl->x + 6, fl->y + 6), static_cast<uint8_t>(fl->contents->pixels[6 * fl->w + 6] ^ 0xC0));
  // 40,50 is still on the floater, below hot's last row 47 and away from free, so leaving the
  // object is enough to undo the highlight.
  pointer(0, fl->x + 40, fl->y + 50);
  EXPECT_EQ(viewer().at(fl->x + 6, fl->y + 6), fl->contents->pixels[6 * fl->w + 6]);
}

TEST_F(WinTest, FloatersSinkUnderFramedWindows) {
  win_t* fr = winCreate(vc, "Top", 200, 100);
  win_t* fl = winCreateMinimal(vc, 64, 32, 0);
  winSetVisible(fr, 1, 0);
  winSetVisible(fl, 1, 0);
  EXPECT_EQ(winVisibleAt(0), fr);
  EXPECT_EQ(winVisibleAt(1), fl);
  EXPECT_EQ(mismatches(), 0);
}

TEST_F(WinTest, DraggingStopsAtTheFrameEdgeAndFollowsBack) {
  win_t* w = winCreate(vc, "Drag", 200, 100);
  winSetVisible(w, 1, 0);
  const int gx = w->x + 20, gy = w->y + 12;  // on the title band
  pointer(0, gx, gy);
  pointer(1, gx, gy);
  for (int x = gx; x < gx + 1200; x += 8) pointer(1, x, gy);
  // The stop is the last multiple of 16 at which the window still fits: were it 200 wide, 824
  // would round down to 816.
  EXPECT_EQ(w->x, (1024 - w->w) & ~15);
  EXPECT_LE(w->x + w->w, 1024);
  const int rest = w->x;
  pointer(1, 1000, gy);
  pointer(1, 900, gy);
  // Keeping the grab offset of 20 would ask for 880 here, still past the stop of a window at least
  // 200 wide, so the window must follow the pointer's movement instead.
  EXPECT_LT(w->x, rest);
  EXPECT_EQ(w->x % 16, 0);
  pointer(0, 900, gy);
  const int dropped = w->x;
  pointer(0, 100, gy);
  EXPECT_EQ(w->x, dropped);  // released: no longer follows
  EXPECT_EQ(mismatches(), 0);
  EXPECT_TRUE(viewer().errors.empty());
}

TEST_F(WinTest, MovingAfterTheFrameShrankNeverCopiesFromOutsideIt) {
  win_t* w = winCreate(vc, "Big", 300, 200);
  winSetVisible(w, 1, 0);
  // In this corner the window reaches past 800 x 600 on both axes, so part of its old pixels no
  // longer exists in the smaller frame.
  winMove(w, 1024 - w->w, 800 - w->h);
  viewer().reset(800, 600);  // the viewer's frame after NewFBSize
  vc->maxScreenW = 800;
  vc->maxScreenH = 600;
  const int shifts = viewer().shifts;
  winScreenResized(vc, 1, 800, 600);
  EXPECT_EQ(w->x, 0);
  EXPECT_EQ(w->y, 0);
  EXPECT_EQ(viewer().shifts, shifts);
  // front() runs only when the expectation fails, and the list then has an entry.
  EXPECT_TRUE(viewer().errors.empty()) << viewer().errors.front();
  EXPECT_EQ(mismatches(), 0);
}

TEST_F(WinTest, TheBarSitsOnATileRowUnderThePicture) {
  struct Case {
    int captured, frameH, barY;
  } cases[] = {{768, 800, 768}, {1050, 1088, 1056}, {600, 800, 608}};
  // barY is the captured height rounded up to a multiple of 16: 1050 gives 1056 and 600 gives 608.
  for (const Case& c : cases) {
    winResetAll();
    viewer().captured = c.captured;
    viewer().reset(1024, c.frameH);
    vc->maxScreenH = c.frameH;
    win_t* bar = winCreateMinimal(vc, 1600, 32, 1);
    winSetVisible(bar, 1, 1);
    winScreenResized(vc, 1, 1024, c.frameH);
    EXPECT_EQ(bar->y, std::min(c.barY, c.frameH - 32)) << c.captured;
    EXPECT_EQ(bar->y % 16, 0) << c.captured;
  }
}

TEST_F(WinTest, DestroyStopsEveryObjectsTimersAndThePendingDestroy) {
  win_t* w = winCreate(vc, "Timers", 200, 100);
  objSetTimer(w->closeObj, 1, 200, Counter::tick);
  objSetTimer(w->titleObj, 0, 300, Counter::tick);
  winSetVisible(w, 1, 0);
  winCloseLaterCb(w->closeObj, nullptr);
  EXPECT_NE(muxGetCurTimeout(), MUX_NO_TIMER_MS);
  winDestroy(&w);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(muxGetCurTimeout(), MUX_NO_TIMER_MS);
  advance(1000);  // nothing left to run on freed memory
}

TEST_F(WinTest, TimersOfAHiddenWindowFireWithoutEffect) {
  Counter::reset();
  win_t* w = winCreate(vc, "T", 200, 100);
  winSetTimer(w, 1, 100, Counter::tick);
  // Periods end at 100, 200 and 300 while the window is hidden, and the timer keeps its rhythm for
  // later.
  advance(350);
  EXPECT_EQ(Counter::ticks, 0);
  winSetVisible(w, 1, 0);
  advance(300);  // due at 400, 500, 600
  EXPECT_EQ(Counter::ticks, 3);
  winSetTimer(w, 1, 0, nullptr);
  // The clock goes from 650 to 1000, where 700, 800, 900 and 1000 would have ticked.
  advance(350);
  EXPECT_EQ(Counter::ticks, 3);
}

TEST_F(WinTest, CloseBoxAndEscapeHideTheWindow) {
  win_t* w = winCreate(vc, "Close", 200, 100);
  winSetVisible(w, 1, 0);
  // The pointer only comes to rest near the top right corner, with no button down; the Escape key
  // then does the hiding.
  pointer(0, w->x + w->w - 20, w->y + 16);
  key(0xFF1B);
  EXPECT_EQ(winNumVisible(), 0);
  EXPECT_EQ(mismatches(), 0);
}

TEST_F(WinTest, InvokeActionFindsTheObjectOrUsesABlankOne) {
  Counter::reset();
  win_t* w = framedWithTarget(vc, 200, 100);
  EXPECT_EQ(winInvokeAction(w, Counter::doit), 0);
  // Without a window the function still runs, as the keys count below shows, and -1 says that no
  // object was found.
  EXPECT_EQ(winInvokeAction(nullptr, Counter::keyUp), -1);
  EXPECT_EQ(Counter::doits, 1);
  EXPECT_EQ(Counter::keys, 1);
}

TEST_F(WinTest, ExclusiveWindowIsTheOnlyOneEventsReach) {
  Counter::reset();
  win_t* other = framedWithTarget(vc, 200, 100);
  win_t* only = winCreate(vc, "Only", 100, 50);
  winSetVisible(other, 1, 0);
  winSetVisible(only, 1, 0);
  // Moved off the centre so that it does not lie over the other's target; the exclusive setting
  // alone then blocks the click.
  winMove(only, 0, 0);
  winSetExclusive(only);
  click(other->x + 50, other->y + 50);
  EXPECT_EQ(Counter::doits, 0);
  winSetExclusive(nullptr);
  click(other->x + 50, other->y + 50);
  EXPECT_EQ(Counter::doits, 1);
}

}  // namespace
