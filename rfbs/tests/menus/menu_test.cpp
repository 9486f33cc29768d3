// The in-view menus in process: the main menu's table and its edits, dimmed
// items that do nothing, the confirmation pair with a failing power command,
// the view-only guard, and the tuning windows' steps in the ADC registers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "menus/menus.h"
#include "rfbs/client.h"
#include "rfbs/inview.h"
#include "rfbs/screen.h"
#include "rfbs/tune.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "win_testutil.h"

namespace {

struct MenuTest : WinTest {
  screen_t* s = nullptr;
  void SetUp() override {
    WinTest::SetUp();
    menusDiscard();
    s = screenMap();
    s->adc.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    screen = s;
    vc->slot = 0;
    s->slots[0].pid = getpid();
    s->slots[0].flags = SLOT_HAS_CONTROL;
  }
  void TearDown() override {
    WinTest::TearDown();
    menusDiscard();
    close(s->adc.fd);
    screenUnmap(s);
    screen = nullptr;
  }
  void viewOnly() {
    s->slots[0].flags = 0;
    vncUpdateViewOnly(vc);
  }
  // Presses the item with this text in win (its centre).
  void press(win_t* win, const char* text) {
    winStep_t* item = find(win, text);
    ASSERT_NE(item, nullptr) << text;
    click(win->x + item->posX + item->sizeW / 2, win->y + item->posY + item->sizeH / 2);
  }
  static winStep_t* find(win_t* win, const char* text) {
    for (int i = 0; i < win->numSteps; i++)
      if (win->steps[i].op != wsHidden && win->steps[i].text && strcmp(win->steps[i].text, text) == 0)
        return &win->steps[i];
    return nullptr;
  }
  static std::string message(win_t* win) {
    winStep_t* msg = winFindStep(win, "msg");
    return msg ? (msg->buf[0] ? msg->buf : msg->text) : "";
  }
  static bool visible(win_t* win) { return win && (win->flags & WIN_VISIBLE); }
};

TEST_F(MenuTest, MainMenuHoldsItsTableAndHidesWhatThisUnitLacks) {
  vctrlMainMenu(vc);
  ASSERT_NE(holder.main, nullptr);
  EXPECT_EQ(holder.main->numSteps, MAIN_MENU_ITEMS);
  EXPECT_TRUE(visible(holder.main));
  EXPECT_EQ(winNumVisible(), 1);
  // No external KVM switch configured and no IPMI client.
  EXPECT_EQ(find(holder.main, "KVM Menu"), nullptr);
  EXPECT_EQ(find(holder.main, "IPMI"), nullptr);
  for (const char* b : {"Video Tuning", "VirtKeys", "Disk Ctrl", "Topbar", "Hard Reset", "Logout"})
    EXPECT_NE(find(holder.main, b), nullptr) << b;
  EXPECT_EQ(mismatches(), 0);
}

TEST_F(MenuTest, ThumbnailsAreDimmedAndInactiveWithoutNewFrameSizes) {
  vc->rfbSupport = 0;
  vctrlMainMenu(vc);
  for (const char* b : {"\xF7 2 ", "\xF7 4 ", "\xF7 8 ", "\xF7 16 "}) {
    winStep_t* item = find(holder.main, b);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->disabled, 1) << b;
  }
  press(holder.main, "\xF7 4 ");
  EXPECT_EQ(vc->mode & MODE_THUMBNAIL, 0u) << "a dimmed thumbnail button went to a thumbnail";
  EXPECT_TRUE(visible(holder.main));
}

TEST_F(MenuTest, PowerCommandThatFailsSaysSo) {
  struct Case {
    const char* button;
    const char* question;
    const char* failure;
  } cases[] = {
      {"Turn Off", "Are you sure you want to power OFF this host?", "Power off FAILED."},
      {"Turn On", "Are you sure you want to power ON this host?", "Power on FAILED."},
      {"Hard Reset", "Are you sure you want to RESET this host?", "Host reset FAILED."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    vctrlMainMenu(vc);
    press(holder.main, c.button);
    ASSERT_TRUE(visible(holder.confirm));
    EXPECT_EQ(message(holder.confirm), c.question);
    press(holder.confirm, "Yes");
    EXPECT_FALSE(visible(holder.confirm));
    ASSERT_TRUE(visible(holder.confirmed));
    // No power service answers on this unit: the failure, not the done message.
    EXPECT_EQ(message(holder.confirmed), c.failure);
    advance(CONFIRM_DONE_MS + 100);
    EXPECT_FALSE(visible(holder.confirmed));
  }
}

// A power cycle nobody acknowledges powers the host on again 5 s later; when
// that fails too, the window says so instead of its done message.
TEST_F(MenuTest, PowerCycleThatFailsSaysSoWhenItRestoresPower) {
  vctrlMainMenu(vc);
  press(holder.main, "Power Cycle");
  ASSERT_TRUE(visible(holder.confirm));
  EXPECT_EQ(message(holder.confirm), "Are you sure you want to POWER CYCLE this host?");
  press(holder.confirm, "Yes");
  ASSERT_TRUE(visible(holder.confirmed));
  EXPECT_EQ(message(holder.confirmed), "Power off (for 5 seconds).");
  advance(CONFIRM_DONE_MS + 100);
  EXPECT_TRUE(visible(holder.confirmed)) << "the restore time-out replaced the 3 s one";
  advance(5000 - CONFIRM_DONE_MS);
  ASSERT_TRUE(visible(holder.confirmed));
  EXPECT_EQ(message(holder.confirmed), "Power on FAILED.");
  advance(CONFIRM_DONE_MS + 100);
  EXPECT_FALSE(visible(holder.confirmed));
}

int ran = 0;
void countRun(win_t*) { ran++; }
int latest = 0;
void first(win_t*) { latest = 1; }
void second(win_t*) { latest = 2; }

TEST_F(MenuTest, ASecondQuestionReplacesTheFirstAndNoCloses) {
  vctrlConfirm(vc, "first?", first, "one");
  vctrlConfirm(vc, "second?", second, "two");
  EXPECT_EQ(message(holder.confirm), "second?");
  press(holder.confirm, "Yes");
  EXPECT_EQ(latest, 2);
  EXPECT_EQ(message(holder.confirmed), "two");
  ran = 0;
  advance(CONFIRM_DONE_MS + 100);
  vctrlConfirm(vc, "third?", countRun, "three");
  press(holder.confirm, "No");
  EXPECT_FALSE(visible(holder.confirm));
  EXPECT_EQ(ran, 0);
}

// A click on the red close box of any framed window closes it, as Escape
// does; also when the button is held a while before it is let go.
TEST_F(MenuTest, AClickOnTheCloseBoxClosesEveryFramedWindow) {
  vctrlMainMenu(vc);
  struct Case {
    const char* what;
    win_t* (*open)(vncClient_t*);
  } cases[] = {
      {"main menu", [](vncClient_t* c) { vctrlMainMenu(c); return holder.main; }},
      {"video tuning", [](vncClient_t*) { winInvokeAction(holder.main, diVideoTuning); return holder.tuning; }},
      {"advanced tuning", [](vncClient_t*) { winInvokeAction(holder.main, diAdvancedTuning); return holder.advTune; }},
      {"virtual keys", [](vncClient_t*) { winInvokeAction(holder.main, diVirtKeys); return holder.virtKeys; }},
      {"disk", [](vncClient_t*) { winInvokeAction(holder.main, diDiskMenu); return holder.disk; }},
      {"question", [](vncClient_t* c) { vctrlConfirm(c, "Sure?", countRun, "Done."); return holder.confirm; }},
      {"view-only notice", [](vncClient_t* c) { vctrlViewOnly(c); return holder.viewOnly; }},
      {"welcome", [](vncClient_t* c) { vctrlWelcomeShow(c, 0); return winVisibleAt(0); }},
  };
  // The box's corners and its middle, inside the window.
  const int spots[][2] = {{-30, 8}, {-9, 8}, {-30, 27}, {-9, 27}, {-19, 18}};
  ran = 0;
  for (const Case& c : cases)
    for (const auto& spot : spots) {
      SCOPED_TRACE(::testing::Message() << c.what << " at " << spot[0] << "," << spot[1]);
      win_t* win = c.open(vc);
      ASSERT_TRUE(visible(win));
      const int x = win->x + win->w + spot[0], y = win->y + spot[1];
      pointer(0, x, y);
      pointer(1, x, y);
      advance(500);
      pointer(0, x, y);
      EXPECT_FALSE(visible(win));
      EXPECT_EQ(mismatches(), 0);
    }
  EXPECT_EQ(ran, 0) << "closing the question ran its action";
}

// An unacknowledged power cycle switches the host on again 5 s later, also
// when the notice was dismissed at once or another window took its place.
TEST_F(MenuTest, PowerCycleRestoresPowerWhateverHappensToTheNotice) {
  struct Case {
    const char* what;
    void (*meanwhile)(MenuTest*);
  } cases[] = {
      {"dismissed", [](MenuTest* t) { t->press(holder.confirmed, "Dismiss"); }},
      {"main menu opened", [](MenuTest* t) { vctrlMainMenu(t->vc); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vctrlMainMenu(vc);
    press(holder.main, "Power Cycle");
    press(holder.confirm, "Yes");
    ASSERT_TRUE(visible(holder.confirmed));
    c.meanwhile(this);
    EXPECT_FALSE(visible(holder.confirmed));
    advance(5100);
    // The power-on ran: no power service answers here, so it says it failed.
    ASSERT_TRUE(visible(holder.confirmed)) << "the host was left off";
    EXPECT_EQ(message(holder.confirmed), "Power on FAILED.");
    advance(CONFIRM_DONE_MS + 100);
    EXPECT_FALSE(visible(holder.confirmed));
  }
}


TEST_F(MenuTest, AViewOnlySessionMayLookButNotChange) {
  vctrlMainMenu(vc);
  viewOnly();
  press(holder.main, "Hard Reset");
  EXPECT_FALSE(visible(holder.confirm)) << "a view-only session was asked to reset the host";
  ASSERT_TRUE(visible(holder.viewOnly)) << "no view-only notice";
  EXPECT_TRUE(holder.viewOnly->flags & WIN_MODAL);
  // The notice goes by itself after 4 s.
  advance(4100);
  EXPECT_FALSE(visible(holder.viewOnly));
  press(holder.main, "Mac OS X");
  EXPECT_EQ(vc->macMouse, 0);
  winSetVisible(holder.viewOnly, 0, 0);
  // Looking is allowed: the tuning window opens, but its steps change nothing.
  press(holder.main, "Video Tuning");
  ASSERT_TRUE(visible(holder.tuning));
  winInvokeAction(holder.tuning, diAdvancedTuning);
  ASSERT_TRUE(visible(holder.advTune));
  s->adc.regs[8] = 100;
  winStep_t* gainMax = nullptr;
  for (int i = 0; i < holder.advTune->numSteps; i++)
    if (holder.advTune->steps[i].doit == vctrlAdcStep && holder.advTune->steps[i].arg == 16 + 6)
      gainMax = &holder.advTune->steps[i];
  ASSERT_NE(gainMax, nullptr);
  click(holder.advTune->x + gainMax->posX + 2, holder.advTune->y + gainMax->posY + 2);
  EXPECT_EQ(s->adc.regs[8], 100);
  EXPECT_TRUE(visible(holder.viewOnly));
}

// Every action on the host or on what all viewers share, pressed in a
// view-only session: only the "Viewing Only" notice, and neither the screen
// record (ADC registers, capture requests, filter, flatness) nor the
// configuration changes. The unit root is a scratch folder in case a guard
// is missing and a setting gets saved.
struct ViewOnlyCase {
  win_t** window;
  const char* text;
  int nth;  // which item of that text, from the top
};
const ViewOnlyCase VIEW_ONLY_CASES[] = {
    {&holder.main, "Turn On", 0},
    {&holder.main, "Turn Off", 0},
    {&holder.main, "Power Cycle", 0},
    {&holder.main, "Hard Reset", 0},
    {&holder.main, "PS/2 Reset", 0},
    {&holder.main, "USB Replug", 0},
    {&holder.main, "Video Reset", 0},
    {&holder.tuning, "Auto Everything", 0},
    {&holder.tuning, "Auto", 0},  // centre
    {&holder.tuning, "<", 0},
    {&holder.tuning, "Default", 0},
    {&holder.tuning, "Save", 0},  // position
    {&holder.tuning, "Auto", 1},  // offset and gain
    {&holder.tuning, "Factory", 0},
    {&holder.tuning, "Save", 1},  // colour
    {&holder.tuning, "Auto", 2},  // phase
    {&holder.tuning, "On", 0},    // noise filter
    {&holder.tuning, "^", 1},
    {&holder.tuning, "On", 1},    // flatness
    {&holder.tuning, "v", 2},
    {&holder.advTune, "3 ", 0},   // a stored preset
    {&holder.advTune, "Factory", 0},
    {&holder.advTune, "Save->Preset", 0},
    {&holder.advTune, "Auto Offset & Gain", 0},
    {&holder.advTune, "Auto", 0},    // the phase row's label: the phase search
    {&holder.advTune, "-", 4},       // red offset
    {&holder.advTune, "Green", 1},   // green offset back to its default
    {&holder.advTune, "]", 6},       // blue offset
    {&holder.advTune, "Regrab screen", 0},
    {&holder.debug, "IFrame", 0},
    {&holder.debug, "Clear", 0},
    {&holder.debug, "Auto", 0},   // phase
    {&holder.debug, "Phase+ ", 0},
    {&holder.debug, "Filt+ ", 0},
    {&holder.debug, "Auto", 1},   // offset and gain
    {&holder.debug, "Def", 0},
    {&holder.debug, "Save", 0},
    {&holder.debug, "Fact", 0},
    {&holder.debug, "<H>", 0},
    {&holder.debug, "pll+", 0},
};

// A scratch unit root for the test's life; the previous one comes back.
struct ScratchRoot {
  std::string previous = unitRoot(), dir;
  ScratchRoot() {
    char tmpl[] = "/tmp/rfbs-viewonly-XXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "";
    unitRootSet(dir.empty() ? "/nonexistent" : dir);
  }
  ~ScratchRoot() {
    unitRootSet(previous);
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

TEST_F(MenuTest, AViewOnlySessionChangesNothingSharedFromAnyWindow) {
  const ScratchRoot root;
  ASSERT_FALSE(root.dir.empty());
  cfgSet("adcPreset3", "1,2,3");
  struct ForgetPreset {
    ~ForgetPreset() { cfgDelete("adcPreset3"); }
  } forget;
  vctrlMainMenu(vc);
  winInvokeAction(holder.main, diVideoTuning);
  winInvokeAction(holder.tuning, diAdvancedTuning);
  winInvokeAction(holder.main, diDebugHelp);
  viewOnly();
  const auto config = [] {
    char* text = nullptr;
    cfgWriteText(&text);
    std::string out = text ? text : "";
    free(text);
    return out;
  };
  for (const ViewOnlyCase& c : VIEW_ONLY_CASES) {
    SCOPED_TRACE(std::string(c.text) + " #" + std::to_string(c.nth));
    win_t* win = *c.window;
    ASSERT_NE(win, nullptr);
    winShowOnly(win);
    winStep_t* item = nullptr;
    for (int i = 0, seen = 0; i < win->numSteps && !item; i++)
      if (win->steps[i].op != wsHidden && win->steps[i].text && strcmp(win->steps[i].text, c.text) == 0 &&
          seen++ == c.nth)
        item = &win->steps[i];
    ASSERT_NE(item, nullptr);
    ASSERT_FALSE(item->disabled) << "the case needs an item that is not dimmed";
    const std::vector<uint8_t> record(reinterpret_cast<uint8_t*>(s), reinterpret_cast<uint8_t*>(s + 1));
    const std::string before = config();
    const bool saving = presetSaveMode();
    click(win->x + item->posX + item->sizeW / 2, win->y + item->posY + item->sizeH / 2);
    EXPECT_TRUE(visible(holder.viewOnly)) << "no view-only notice";
    EXPECT_FALSE(visible(holder.confirm)) << "asked to confirm";
    EXPECT_FALSE(visible(vc->infoWin)) << "an action reported itself";
    EXPECT_TRUE(std::equal(record.begin(), record.end(), reinterpret_cast<uint8_t*>(s)))
        << "the screen record changed";
    EXPECT_EQ(config(), before);
    EXPECT_EQ(presetSaveMode(), saving);
    winSetVisible(holder.viewOnly, 0, 0);
  }
}

struct StepCase {
  int code;
  int reg;
  int before, after;
};
TEST_F(MenuTest, AdvancedTuningStepsLandInTheAdcRegisters) {
  const StepCase cases[] = {
      {16 + 6, 8, 100, 255},  // red gain "]"
      {16 + 0, 8, 100, 0},    // red gain "["
      {32 + 4, 9, 100, 101},  // green gain "+"
      {48 + 1, 10, 100, 90},  // blue gain "<<"
      {5, 4, 30 << 3, 2 << 3},  // phase ">>" from 30 wraps to 2
      {0, 4, 17 << 3, 0},       // phase "["
  };
  vctrlMainMenu(vc);
  winInvokeAction(holder.main, diVideoTuning);
  winInvokeAction(holder.tuning, diAdvancedTuning);
  ASSERT_TRUE(visible(holder.advTune));
  EXPECT_EQ(holder.advTune->numSteps, ADV_TUNING_ITEMS);
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.code);
    s->adc.regs[c.reg] = static_cast<uint8_t>(c.before);
    winStep_t* item = nullptr;
    for (int i = 0; i < holder.advTune->numSteps; i++)
      if (holder.advTune->steps[i].doit == vctrlAdcStep && holder.advTune->steps[i].arg == c.code)
        item = &holder.advTune->steps[i];
    ASSERT_NE(item, nullptr);
    click(holder.advTune->x + item->posX + item->sizeW / 2, holder.advTune->y + item->posY + item->sizeH / 2);
    EXPECT_EQ(s->adc.regs[c.reg] & (c.reg == 4 ? 0xF8 : 0xFF), c.after);
  }
}

TEST_F(MenuTest, SaveModeIsLeftByAnyStepWithoutStepping) {
  vctrlMainMenu(vc);
  winInvokeAction(holder.main, diVideoTuning);
  winInvokeAction(holder.tuning, diAdvancedTuning);
  press(holder.advTune, "Save->Preset");
  EXPECT_TRUE(presetSaveMode());
  EXPECT_EQ(winFindStep(holder.advTune, "factory")->disabled, 1);
  // "Save->Preset" looks dimmed in save mode but keeps its action: it leaves
  // save mode again.
  ASSERT_EQ(winFindStep(holder.advTune, "save")->disabled, 1);
  press(holder.advTune, "Save->Preset");
  EXPECT_FALSE(presetSaveMode());
  EXPECT_EQ(winFindStep(holder.advTune, "save")->disabled, 0);
  press(holder.advTune, "Save->Preset");
  ASSERT_TRUE(presetSaveMode());
  s->adc.regs[8] = 100;
  winStep_t* item = nullptr;
  for (int i = 0; i < holder.advTune->numSteps; i++)
    if (holder.advTune->steps[i].doit == vctrlAdcStep && holder.advTune->steps[i].arg == 16 + 6)
      item = &holder.advTune->steps[i];
  ASSERT_NE(item, nullptr);
  click(holder.advTune->x + item->posX + item->sizeW / 2, holder.advTune->y + item->posY + item->sizeH / 2);
  EXPECT_FALSE(presetSaveMode());
  EXPECT_EQ(s->adc.regs[8], 100);
}

// Buttons dimmed because they are not available do nothing when pressed:
// in preset save mode "Factory", and a preset that was
// not stored when the window was last refreshed (one stored since by
// another viewer waits for the next refresh).
TEST_F(MenuTest, DimmedItemsDoNothing) {
  const ScratchRoot root;
  ASSERT_FALSE(root.dir.empty());
  struct Case {
    const char* what;
    const char* text;
    bool saveMode;
  } cases[] = {
      {"Factory in save mode", "Factory", true},
      {"a preset not stored at the last refresh", "5 ", false},
  };
  vctrlMainMenu(vc);
  winInvokeAction(holder.main, diVideoTuning);
  winInvokeAction(holder.tuning, diAdvancedTuning);
  ASSERT_FALSE(presetSaveMode());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cfgDelete("adcPreset5");
    vctrlUpdateAdvTuning(1);
    // Into save mode with its button, out of it with a step button.
    if (presetSaveMode() != c.saveMode) press(holder.advTune, c.saveMode ? "Save->Preset" : "]");
    ASSERT_EQ(presetSaveMode(), c.saveMode);
    winStep_t* item = find(holder.advTune, c.text);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->disabled) << "looks available";
    cfgSet("adcOffsets", "10,20,30");
    cfgSet("adcPreset5", "9, 1,2,3, 40,50,60");
    s->adc.regs[8] = 100;
    press(holder.advTune, c.text);
    EXPECT_EQ(presetSaveMode(), c.saveMode);
    EXPECT_TRUE(cfgIsDefined("adcOffsets")) << "factory colour values restored";
    EXPECT_EQ(s->adc.regs[8], 100) << "a preset was loaded";
    EXPECT_FALSE(visible(vc->infoWin));
  }
  cfgDelete("adcPreset5");
  cfgDelete("adcOffsets");
}

TEST(MenuText, ChangeRateWithoutFramesIsNil) {
  EXPECT_STREQ(tuningChangeRate(), "-nil-");
}

}  // namespace

namespace {
TEST_F(MenuTest, PhaseSearchShowsItsProgressUntilItEnds) {
  s->autoPhase = 1;
  s->phaseProgress = 40;
  vctrlCheckPhaseProgress(vc);
  ASSERT_TRUE(visible(holder.phaseProgress));
  EXPECT_STREQ(winFindStep(holder.phaseProgress, "percent")->buf, " 40%");
  s->phaseProgress = 0;
  vctrlCheckPhaseProgress(vc);
  EXPECT_FALSE(visible(holder.phaseProgress));
  // Nothing for a session whose login is pending.
  s->phaseProgress = 10;
  vc->mode |= MODE_LOGIN_PENDING;
  vctrlCheckPhaseProgress(vc);
  EXPECT_FALSE(visible(holder.phaseProgress));
  EXPECT_EQ(mismatches(), 0);
}

TEST_F(MenuTest, FloaterTakesControlForAViewOnlySession) {
  vctrlRemoteControlFloater(vc, 0);
  EXPECT_EQ(winNumVisible(), 0) << "a floater never shown is not made to hide it";
  viewOnly();
  s->slots[1].pid = getpid() + 1;  // another viewer holds control
  s->slots[1].flags = SLOT_HAS_CONTROL;
  vctrlRemoteControlFloater(vc, 1);
  ASSERT_EQ(winNumVisible(), 1);
  win_t* floater = winVisibleAt(0);
  EXPECT_EQ(floater->x, 48);
  click(floater->x + floater->w / 2, floater->y + floater->h / 2);
  EXPECT_TRUE(s->slots[0].flags & SLOT_HAS_CONTROL);
  EXPECT_FALSE(s->slots[1].flags & SLOT_HAS_CONTROL);
}
}  // namespace

namespace {
TEST_F(MenuTest, DiskWindowWithoutADiskOrAHostTalkingToIt) {
  vctrlMainMenu(vc);
  winInvokeAction(holder.main, diDiskMenu);
  ASSERT_TRUE(visible(holder.disk));
  EXPECT_EQ(holder.disk->numSteps, DISK_ITEMS);
  EXPECT_STREQ(winFindStep(holder.disk, "status")->buf, "Ejected");
  EXPECT_STREQ(winFindStep(holder.disk, "access")->buf, "Host broken? Not talking to USB disk.");
}

TEST_F(MenuTest, DebugWindowStepsThePllDividerInTheAdc) {
  vctrlMainMenu(vc);
  winInvokeAction(holder.main, diDebugHelp);
  ASSERT_TRUE(visible(holder.debug));
  EXPECT_EQ(holder.debug->numSteps, DEBUG_ITEMS);
  s->adc.regs[1] = 0x53;
  s->adc.regs[2] = 0xF5;  // divider 0x53F; the low nibble is not the divider's
  press(holder.debug, "pll+");
  EXPECT_EQ(s->adc.regs[1], 0x54);
  EXPECT_EQ(s->adc.regs[2], 0x05);
  press(holder.debug, "pll-");
  EXPECT_EQ(s->adc.regs[1], 0x53);
  EXPECT_EQ(s->adc.regs[2], 0xF5);
  viewOnly();
  press(holder.debug, "pll+");
  EXPECT_EQ(s->adc.regs[1], 0x53) << "a view-only session stepped the PLL";
}
}  // namespace
