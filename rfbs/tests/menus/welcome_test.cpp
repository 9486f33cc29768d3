// The welcome and information windows in process, with the viewer model of
// win_testutil.h: what the welcome window says, every way it closes (and that
// it is freed afterwards, also with two of them up or when another window hid
// it), the information window's text, reuse, time-out and stacking, and the
// main menu's mouse resync, which does nothing while the host runs the USB
// mouse in absolute mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/tf.h"
#include "keymap/keysyms.h"
#include "menus/menus.h"
#include "rfbs/client.h"
#include "rfbs/inview.h"
#include "rfbs/screen.h"
#include "win/win_internal.h"
#include "win_testutil.h"

namespace {

struct WelcomeTest : WinTest {
  void SetUp() override {
    WinTest::SetUp();
    menusDiscard();
    cfgSet("hostname", "rack-7-console");
  }
  void TearDown() override {
    WinTest::TearDown();
    menusDiscard();
    cfgDelete("hostname");
  }
  static bool visible(const win_t* win) { return win && (win->flags & WIN_VISIBLE); }
  // Windows that exist (shown or not).
  static int windows() {
    int n = 0;
    for (win_t* w = winState.all; w; w = w->next) n++;
    return n;
  }
  // The texts of the window's labels, top to bottom.
  static std::vector<std::string> labels(const win_t* win) {
    std::vector<std::string> out;
    for (int i = 0; i < win->numSteps; i++)
      if (win->steps[i].op == wsLabel) out.emplace_back(win->steps[i].text);
    return out;
  }
};

TEST_F(WelcomeTest, WelcomeSaysWhereTheViewerIsConnectedAndHowToReachTheMenus) {
  struct Case {
    const char* hostname;
    const char* tunnel;
    const char* shownHost;
    const char* shown;
  } cases[] = {
      {"rack-7-console", nullptr, "rack-7-console", "-none-"},
      {"rack-7-console", "SSH tunnel", "rack-7-console", "SSH tunnel"},
      {"", nullptr, " ", "-none-"},  // no name: a blank line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hostname) + " " + c.shown);
    cfgSet("hostname", c.hostname);
    vc->tunnel = c.tunnel;
    vctrlWelcomeShow(vc, 0);
    win_t* win = vc->welcomeWin;
    ASSERT_NE(win, nullptr);
    EXPECT_TRUE(visible(win));
    EXPECT_EQ(win->numSteps, WELCOME_ITEMS);
    EXPECT_EQ(win->steps[0].op, wsTitle);
    EXPECT_STREQ(win->steps[0].text, "Welcome!");
    EXPECT_EQ(labels(win), (std::vector<std::string>{"You are connected to:", c.shownHost, "Encrypted with:",
                                                     c.shown, "Press F7 twice quickly", "to enter the menu system."}));
    EXPECT_EQ(mismatches(), 0);
    winResetAll();
    menusDiscard();
    vc->welcomeWin = nullptr;
  }
}

TEST_F(WelcomeTest, AClickEscapeOrTenSecondsCloseTheWelcomeAndFreeIt) {
  struct Case {
    const char* what;
    void (*close)(WelcomeTest& t, win_t* win);
  } cases[] = {
      {"a click below the title band", [](WelcomeTest& t, win_t* w) { t.click(w->x + w->w / 2, w->y + w->h - 20); }},
      {"Escape with the pointer over it",
       [](WelcomeTest& t, win_t* w) {
         t.pointer(0, w->x + 20, w->y + 60);
         t.key(KEYSYM_ESCAPE);
       }},
      // 9.9 s have passed: the last 100 ms close it, and its destruction
      // 250 ms later has not come yet, so the window can still be looked at.
      {"ten seconds", [](WelcomeTest& t, win_t*) { t.advance(100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vctrlWelcomeShow(vc, 0);
    win_t* win = vc->welcomeWin;
    ASSERT_TRUE(visible(win));
    advance(9900);
    ASSERT_TRUE(visible(win)) << "closed before its time";
    c.close(*this, win);
    EXPECT_FALSE(visible(win));
    EXPECT_EQ(vc->welcomeWin, nullptr);
    EXPECT_EQ(winNumVisible(), 0);
    EXPECT_EQ(mismatches(), 0) << "the picture is back where the window was";
    advance(300);
    EXPECT_EQ(windows(), 0) << "the closed window is destroyed";
  }
}

TEST_F(WelcomeTest, TwoWelcomeWindowsCloseOneByOne) {
  vctrlWelcomeShow(vc, 0);
  win_t* first = vc->welcomeWin;
  advance(5000);
  vctrlWelcomeShow(vc, 0);  // the toolbar's logo while the first is up
  win_t* second = vc->welcomeWin;
  ASSERT_NE(first, second);
  EXPECT_EQ(winNumVisible(), 2);
  advance(5100);  // the first one's ten seconds
  EXPECT_FALSE(visible(first));
  EXPECT_TRUE(visible(second));
  EXPECT_EQ(vc->welcomeWin, second) << "closing the older one keeps the newer one the session's";
  advance(300);
  EXPECT_EQ(windows(), 1);
  click(second->x + second->w / 2, second->y + second->h - 20);
  advance(300);
  EXPECT_EQ(windows(), 0);
  EXPECT_EQ(vc->welcomeWin, nullptr);
  EXPECT_EQ(mismatches(), 0);
}

// A welcome window hidden by another one (the menu shows alone, or the debug
// key hides every window) can no longer be clicked: its ten seconds still
// close it and it is freed, while the window that hid it stays.
TEST_F(WelcomeTest, AHiddenWelcomeIsFreedAfterItsTenSeconds) {
  struct Case {
    const char* what;
    void (*hide)(vncClient_t* vc);
    bool menuStays;
  } cases[] = {
      {"the main menu shows alone", [](vncClient_t* c) { vctrlMainMenu(c); }, true},
      {"every window hidden", [](vncClient_t* c) { vctrlDebugKey(c, '0'); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vctrlWelcomeShow(vc, 0);
    win_t* welcome = vc->welcomeWin;
    ASSERT_TRUE(visible(welcome));
    advance(1000);
    c.hide(vc);
    ASSERT_FALSE(visible(welcome));
    const int before = windows();
    advance(8900);
    EXPECT_EQ(windows(), before) << "freed before its time";
    EXPECT_EQ(vc->welcomeWin, welcome);
    advance(100 + 300);
    EXPECT_EQ(windows(), before - 1) << "the hidden welcome window is destroyed";
    EXPECT_EQ(vc->welcomeWin, nullptr);
    EXPECT_EQ(holder.main && visible(holder.main), c.menuStays);
    EXPECT_EQ(mismatches(), 0);
    winResetAll();
    menusDiscard();
    viewer().reset(1024, 800);
  }
}

TEST_F(WelcomeTest, InformationShowsItsTextOnTopUntilItsTimeOrAClick) {
  vctrlMainMenu(vc);
  vncInfoWindow(vc, "Video input reset.", 3000);
  win_t* info = vc->infoWin;
  ASSERT_TRUE(visible(info));
  EXPECT_EQ(winVisibleAt(0), info);
  EXPECT_TRUE(showsInformationText(info, "Video input reset."));
  EXPECT_EQ(mismatches(), 0);
  advance(2900);
  EXPECT_TRUE(visible(info));
  advance(200);
  EXPECT_FALSE(visible(info));

  // Shown again under another window: back on top; a click on it closes it.
  vncInfoWindow(vc, "Video input reset.", 3000);
  EXPECT_EQ(vc->infoWin, info) << "the same text keeps its window";
  EXPECT_EQ(winVisibleAt(0), info);
  click(info->x + info->w / 2, info->y + 36 + (info->h - 44) / 2);
  EXPECT_FALSE(visible(info));
  EXPECT_TRUE(visible(holder.main));
  EXPECT_EQ(mismatches(), 0);

  vncInfoWindow(vc, "Video input reset.", 3000);
  vncInfoOff(vc);
  EXPECT_FALSE(visible(vc->infoWin));
  EXPECT_EQ(mismatches(), 0);
}

TEST_F(WelcomeTest, InformationShowsEachNewTextWhole) {
  struct Case {
    const char* what;
    std::string first, second;
    bool sameWindow;
  } cases[] = {
      {"the same text", "Mouse resynchronized.", "Mouse resynchronized.", true},
      {"a text that only begins like the last one", "Power off", "Power off FAILED.", false},
      {"another text", "Host reset.", "Power turned ON.", false},
      {"a long text beyond what is remembered, again", std::string(230, '.'), std::string(230, '.'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vncInfoWindow(vc, c.first.c_str(), 3000);
    win_t* before = vc->infoWin;
    advance(2000);
    vncInfoWindow(vc, c.second.c_str(), 3000);
    if (c.sameWindow) {
      EXPECT_EQ(vc->infoWin, before);
    }
    if (c.second.size() <= INFO_TEXT_MAX) {
      EXPECT_TRUE(showsInformationText(vc->infoWin, c.second.c_str()));
    }
    advance(2000);
    EXPECT_TRUE(visible(vc->infoWin)) << "shown again: its time starts again";
    EXPECT_EQ(winNumVisible(), 1) << "one information window";
    EXPECT_EQ(mismatches(), 0);
    vncInfoOff(vc);
  }
}

// The main menu's "Mouse resync" with and without the host's absolute USB
// mouse: in absolute mode the pointer never drifts and nothing happens.
struct ResyncTest : WelcomeTest {
  screen_t* s = nullptr;
  indevState_t input{};
  void SetUp() override {
    WelcomeTest::SetUp();
    s = screenMap();
    s->adc.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    screen = s;
    vc->slot = 0;
    s->slots[0].pid = getpid();
    s->slots[0].flags = SLOT_HAS_CONTROL;
    vc->indev = &input;
  }
  void TearDown() override {
    WelcomeTest::TearDown();
    close(s->adc.fd);
    screenUnmap(s);
    screen = nullptr;
  }
};

TEST_F(ResyncTest, MouseResyncDoesNothingWhileTheUsbMouseIsAbsolute) {
  struct Case {
    const char* what;
    uint8_t absolute;
    bool resyncs;
  } cases[] = {{"relative mouse", 0, true}, {"absolute USB mouse", 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    input.usbMouseAbsolute = c.absolute;
    vctrlMainMenu(vc);
    ASSERT_TRUE(visible(holder.main));
    pointer(0, holder.main->x + holder.main->w / 2, holder.main->y + holder.main->h / 2);
    key('r');
    EXPECT_EQ(visible(vc->infoWin), c.resyncs);
    if (c.resyncs) {
      EXPECT_TRUE(showsInformationText(vc->infoWin, "Mouse resynchronized."));
    }
    EXPECT_EQ(visible(holder.main), !c.resyncs) << "the menu goes only when the mouse was resynchronised";
    EXPECT_EQ(mismatches(), 0);
    winResetAll();
    menusDiscard();
    vc->infoWin = nullptr;
  }
}

}  // namespace
