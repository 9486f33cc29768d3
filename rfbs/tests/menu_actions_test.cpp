// The in-view menus' buttons in process, each pressed as a viewer presses it
// (a click at its centre) and checked where its action lands: the session's
// link profile and pointer scaling, the screen record's requests to the
// capture child, the ADC registers, and the information text shown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "common/unitroot.h"
#include "menus/menus.h"
#include "rfbs/client.h"
#include "rfbs/colours.h"
#include "rfbs/inview.h"
#include "rfbs/screen.h"
#include "rfbs/text.h"
#include "rfbs/tune.h"
#include "win_testutil.h"

namespace {

// Works on a mapped screen record without a capture process: a button's effect is read from the
// record or from the viewer's own fields.
struct MenuActions : WinTest {
  screen_t* s = nullptr;
  std::string root, previousRoot;

  void SetUp() override {
    // Whatever an action saves goes to a root of the test's own.
    previousRoot = unitRoot();
    char tmpl[] = "/tmp/rfbs-menu-actions-XXXXXX";
    root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/var");
    std::filesystem::create_directories(root + "/etc");
    unitRootSet(root);
    WinTest::SetUp();
    menusDiscard();
    s = screenMap();
    // ADC writes go to /dev/null, so an action that programs the converter has a valid descriptor
    // but no device.
    s->adc.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    screen = s;
    // Slot 0 carries this process's pid and the control flag, which makes the test's viewer the
    // one in control of the host.
    vc->slot = 0;
    s->slots[0].pid = getpid();
    s->slots[0].flags = SLOT_HAS_CONTROL;
    vc->rfbSupport = FB_RESIZE;
  }
  void TearDown() override {
    WinTest::TearDown();
    menusDiscard();
    // The descriptor is stored in the mapped record, so it must be closed before the record is
    // unmapped.
    close(s->adc.fd);
    screenUnmap(s);
    screen = nullptr;
    // The earlier root comes back before the temporary directory is deleted, so that later tests
    // do not work on a path that is gone.
    unitRootSet(previousRoot);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  // The visible button with this text (the first after the item with the
  // text `after` when given).
  static winStep_t* find(win_t* win, const char* text, const char* after = nullptr) {
    // Button texts repeat within a window: "Auto" stands under both "Picture Positioning" and
    // "Sampling Phase (Sharpness)". Items are walked in order and nothing matches until `after`
    // has gone by. That item may be a plain heading, but the result must have an action. Hidden
    // items and items without text count for neither; null means not found.
    bool seen = after == nullptr;
    for (int i = 0; i < win->numSteps; i++) {
      winStep_t& st = win->steps[i];
      if (st.op == wsHidden || !st.text) continue;
      if (!seen) {
        seen = strcmp(st.text, after) == 0;
        continue;
      }
      if (st.doit && strcmp(st.text, text) == 0) return &st;
    }
    return nullptr;
  }
  void press(win_t* win, const char* text, const char* after = nullptr) {
    // Looked up at each press, so the click uses the item's present position and size. A missing
    // button fails the test here instead of being dereferenced.
    winStep_t* item = find(win, text, after);
    ASSERT_NE(item, nullptr) << text;
    click(win->x + item->posX + item->sizeW / 2, win->y + item->posY + item->sizeH / 2);
  }
  // The information window shows this text (where it renders its line).
  bool informs(const char* text) const {
    // Compares pixels, not strings: the expected text is rendered with the same size and colours
    // and matched row by row against the window's contents. A missing or hidden window gives
    // false.
    const win_t* win = vc->infoWin;
    if (!win || !(win->flags & WIN_VISIBLE)) return false;
    blt_t* img = nullptr;
    bltRenderText(&img, 0, 14, COLOUR_BACKGROUND, COLOUR_TEXT, 0, text);
    // The text is centred in the body, between the 36-row title band and the 8-row bottom border,
    // which together make the 44. In a window 144 high the middle is 36 + 100 / 2 = row 86, and
    // the image starts half its height above that.
    const int x = win->w / 2 - img->w / 2, y = 36 + (win->h - 44) / 2 - img->h / 2;
    // Text wider than the window cannot match, and comparing it would read outside the window's
    // rows.
    bool same = x >= 0 && img->w <= win->w;
    for (int j = 0; same && j < img->h; j++)
      same = memcmp(win->contents->pixels + (y + j) * win->w + x, img->pixels + j * img->w, img->w) == 0;
    bltFree(&img);
    return same;
  }
  // Goes through the main menu, because the tuning window is opened by an action of that menu's
  // window.
  win_t* openTuning() {
    vctrlMainMenu(vc);
    winInvokeAction(holder.main, diVideoTuning);
    return holder.tuning;
  }
};

// ---- the main menu ----

struct MainCase {
  // One button of the main menu, with a check that gets the viewer and the screen record after the
  // press.
  const char* button;
  std::function<bool(const vncClient_t&, const screen_t&)> landed;
  const char* says;  // the information text, or null
};

// The cases share one viewer, so each starts from what the one before left. "Avg" has no flag of
// its own: it must clear the LINK_FAST set by "Fast". In the same way "Normal" must undo "Mac OS
// X".
const MainCase MAIN_CASES[] = {
    {"Min", [](const vncClient_t& c, const screen_t&) { return (c.linkFlags & (LINK_SLOW | LINK_FAST | LINK_AUTO)) == LINK_SLOW; }, nullptr},
    {"Fast", [](const vncClient_t& c, const screen_t&) { return (c.linkFlags & (LINK_SLOW | LINK_FAST | LINK_AUTO)) == LINK_FAST; }, nullptr},
    {"Avg", [](const vncClient_t& c, const screen_t&) { return (c.linkFlags & (LINK_SLOW | LINK_FAST | LINK_AUTO)) == 0; }, nullptr},
    {"Auto", [](const vncClient_t& c, const screen_t&) { return (c.linkFlags & LINK_AUTO) != 0; }, nullptr},
    {"Mac OS X", [](const vncClient_t& c, const screen_t&) { return c.macMouse != 0; }, nullptr},
    {"Normal", [](const vncClient_t& c, const screen_t&) { return c.macMouse == 0; }, nullptr},
    {"Video Reset", [](const vncClient_t&, const screen_t& sc) { return sc.inputResetReq == 1; }, "Video input reset."},
};

TEST_F(MenuActions, MainMenuButtonsLandWhereTheyAct) {
  vc->macMouse = 1;
  for (const MainCase& c : MAIN_CASES) {
    SCOPED_TRACE(c.button);
    vctrlMainMenu(vc);
    press(holder.main, c.button);
    EXPECT_TRUE(c.landed(*vc, *s));
    if (c.says) {
      EXPECT_TRUE(informs(c.says));
    }
    // Hidden again so that a later case cannot pass on the text of an earlier one.
    if (vc->infoWin) winSetVisible(vc->infoWin, 0, 0);
  }
  // The pressed profile looks enabled, the others not.
  vctrlMainMenu(vc);
  press(holder.main, "Fast");
  // Refreshes the buttons from the viewer's profile. The step of the active profile has disabled
  // at 0, the others a nonzero value.
  vctrlUpdateMain(0);
  EXPECT_EQ(winFindStep(holder.main, "maxbw")->disabled, 0);
  EXPECT_NE(winFindStep(holder.main, "minbw")->disabled, 0);
}

// ---- video tuning and the debug window ----

TEST_F(MenuActions, TuningButtonsAskTheCaptureForCentringAndThePhaseSearch) {
  win_t* tuning = openTuning();
  ASSERT_NE(tuning, nullptr);
  // Starts with both flags set, so the check proves that the press clears them as well as setting
  // TUNE_CENTRE_WANTED. Other bits are masked out.
  s->tuneFlags = TUNE_USER_FIXED | TUNE_CENTRED;
  press(tuning, "Auto", "Picture Positioning");
  EXPECT_EQ(s->tuneFlags & (TUNE_USER_FIXED | TUNE_CENTRED | TUNE_CENTRE_WANTED), TUNE_CENTRE_WANTED);
  EXPECT_EQ(s->autoCentre, 1);
  EXPECT_TRUE(informs("Image is now centered..."));
  winSetVisible(vc->infoWin, 0, 0);

  s->autoPhase = 0;
  // A leftover progress value, to show that a new search starts again from 0.
  s->phaseProgress = 7;
  press(tuning, "Auto", "Sampling Phase (Sharpness)");
  EXPECT_EQ(s->autoPhase, 1);
  EXPECT_EQ(s->phaseProgress, 0);
}

}  // namespace

// ---- the buttons that drive the capture, on the FPGA model ----

#include "common/mux.h"
#include "common/tf.h"
#include "core_testenv.h"

namespace {

// Here the buttons act on the capture code running against the FPGA model, and window output goes
// to a modelled viewer of 1024 x 800.
struct TuningOnTheFpga : CaptureFixture {
  vncClient_t* vc = new vncClient_t{};
  void SetUp() override {
    CaptureFixture::SetUp();
    // A fatal failure in the base only returns from the base's SetUp, so it has to be checked
    // before s is used.
    if (HasFatalFailure()) return;
    muxSetup();
    winResetAll();
    menusDiscard();
    winSetOutput(&modelOutput());
    viewer() = ViewerModel{};
    viewer().reset(1024, 800);
    vc->maxScreenW = 1024;
    vc->maxScreenH = 800;
    vc->slot = 0;
    s->slots[0].pid = getpid();
    s->slots[0].flags = SLOT_HAS_CONTROL;
  }
  void TearDown() override {
    // Windows and menus are dropped while the viewer still exists, and the output is unhooked
    // before vc is deleted. GoogleTest calls TearDown even after a failed SetUp.
    winResetAll();
    menusDiscard();
    winSetOutput(nullptr);
    delete vc;
    CaptureFixture::TearDown();
  }
  // The item with this text after the item with the text `after`, pressed
  // with a click at its centre.
  void press(win_t* win, const char* text, const char* after) {
    winStep_t* item = MenuActions::find(win, text, after);
    ASSERT_NE(item, nullptr) << text << " after " << after;
    const int x = win->x + item->posX + item->sizeW / 2, y = win->y + item->posY + item->sizeH / 2;
    vc->ptrX = x, vc->ptrY = y;
    // Pointer without a button, button 1 down, then released: a complete click at one spot.
    for (int buttons : {0, 1, 0}) winPointerEvent(vc, buttons, x, y);
  }
};

// What the tuning buttons change in the screen record.
struct Tuned {
  // Copied by value, so the state before a press can be kept and compared with the state after it.
  // The defaulted comparison covers every field.
  int adjX, adjY, filter, flatness;
  bool userFixed;
  bool operator==(const Tuned&) const = default;
};
Tuned tunedOf(const screen_t& sc) {
  return {sc.adjX, sc.adjY, sc.filter, sc.flatness, (sc.tuneFlags & TUNE_USER_FIXED) != 0};
}

// The expectation is a function of the state before the press, which lets position steps be
// relative while filter and flatness are absolute.
struct TuningCase {
  const char* button;
  const char* after;  // the heading or item before it in the window
  std::function<Tuned(Tuned)> expect;  // from the state before
  const char* key;  // the setting it saves (its value: the new filter or flatness)
};

TEST_F(TuningOnTheFpga, PositionFilterAndFlatnessButtonsLandInTheCaptureAndAreSaved) {
  // The filter strength that "On" is expected to choose in the cases below.
  cfgSet("vidFilterD", "5");
  vctrlMainMenu(vc);
  winInvokeAction(holder.main, diVideoTuning);
  ASSERT_NE(holder.tuning, nullptr);
  // The host's mode as the capture found it; the window away from the
  // edges, so that every step has room.
  s->vmode = vmode_t{65000, 1344, 806, 60, 1024, 768, 294, 29, 1, 0};
  videoMoveXY(s, 0, 0, 0);
  settle();
  videoMoveXY(s, -8, -4, 0);
  settle();
  // Cleared so that the first position button has to set the flag itself. The cast keeps the
  // complement within the 8-bit field.
  s->tuneFlags &= static_cast<uint8_t>(~TUNE_USER_FIXED);
  // Turns a change made in place into a function that returns the wanted state; fields it does not
  // touch must stay as they were.
  auto with = [](auto change) {
    return [change](Tuned t) {
      change(t);
      return t;
    };
  };
  // The arrows name the way the picture goes, and the adjustment counts the other way: "<" adds 1
  // to adjX and ">" takes it off again.
  auto moved = [](int dx, int dy) {
    return [dx, dy](Tuned t) {
      t.adjX += dx, t.adjY += dy, t.userFixed = true;
      return t;
    };
  };
  // The order matters, since each row builds on the last. The filter goes 5, 6, 5, 0 and the
  // flatness 2, 3, 2, 0. The four arrows cancel out, and "Default" then has to bring the starting
  // adjustment to 0 while leaving the user-fixed flag set.
  const TuningCase cases[] = {
      {"<", "Picture Positioning", moved(1, 0), nullptr},
      {"^", "Picture Positioning", moved(0, 1), nullptr},
      {">", "Picture Positioning", moved(-1, 0), nullptr},
      {"v", "Picture Positioning", moved(0, -1), nullptr},
      {"Default", "Picture Positioning", with([](Tuned& t) { t.adjX = t.adjY = 0; }), nullptr},
      {"On", "Noise Filters", with([](Tuned& t) { t.filter = 5; }), "vidFilterN"},
      {"^", "Noise Filters", with([](Tuned& t) { t.filter = 6; }), "vidFilterN"},
      {"v", "Noise Filters", with([](Tuned& t) { t.filter = 5; }), "vidFilterN"},
      {"Off", "Noise Filters", with([](Tuned& t) { t.filter = 0; }), "vidFilterN"},
      {"On", "Noise: ", with([](Tuned& t) { t.flatness = 2; }), "flatness"},
      {"^", "Noise: ", with([](Tuned& t) { t.flatness = 3; }), "flatness"},
      {"v", "Noise: ", with([](Tuned& t) { t.flatness = 2; }), "flatness"},
      {"Off", "Noise: ", with([](Tuned& t) { t.flatness = 0; }), "flatness"},
  };
  for (const TuningCase& c : cases) {
    SCOPED_TRACE(std::string(c.button) + " after " + c.after);
    // Worked out before the press, while the record still holds the old state.
    const Tuned want = c.expect(tunedOf(*s));
    press(holder.tuning, c.button, c.after);
    settle();  // the FPGA takes a new window start at the next frame
    const Tuned got = tunedOf(*s);
    EXPECT_TRUE(got == want) << "adj " << got.adjX << "," << got.adjY << " (want " << want.adjX << "," << want.adjY
                             << ") filter " << got.filter << " (" << want.filter << ") flatness " << got.flatness
                             << " (" << want.flatness << ") user-fixed " << got.userFixed;
    if (c.key) {
      // The saved setting is compared with the value now in the record, so the two cannot drift
      // apart.
      EXPECT_EQ(cfgGetN(c.key), static_cast<uint32_t>(strcmp(c.key, "flatness") == 0 ? got.flatness : got.filter));
    }
  }
}

TEST_F(TuningOnTheFpga, DebugPhaseAndDefaultButtonsLandInTheAdcRegisters) {
  vctrlMainMenu(vc);
  winInvokeAction(holder.main, diDebugHelp);
  ASSERT_NE(holder.debug, nullptr);
  // The phase takes the upper five bits of register 4, so it runs from 0 to 31.
  s->adc.regs[4] = 31 << 3;
  press(holder.debug, "Phase+ ", "Debug Commands");
  EXPECT_EQ(s->adc.regs[4] >> 3, 0) << "phase 31 + 1 wraps to 0";
  press(holder.debug, "Phase- ", "Debug Commands");
  EXPECT_EQ(s->adc.regs[4] >> 3, 31);
  // Values put in by hand, so that "Def" has something to replace. Offsets sit one bit up in their
  // registers, hence the shift here and in the check.
  for (int r = 8; r <= 10; r++) s->adc.regs[r] = 200;
  for (int r = 11; r <= 13; r++) s->adc.regs[r] = 10 << 1;
  press(holder.debug, "Def", "Debug Commands");
  for (int r = 8; r <= 10; r++) EXPECT_EQ(s->adc.regs[r], ADC_DEFAULT_GAIN) << "gain register " << r;
  for (int r = 11; r <= 13; r++) EXPECT_EQ(s->adc.regs[r] >> 1, ADC_RESET_OFFSET) << "offset register " << r;
}

}  // namespace

namespace {

TEST_F(TuningOnTheFpga, DebugFilterAndPllButtonsLandInTheCaptureAndTheAdc) {
  vctrlMainMenu(vc);
  winInvokeAction(holder.main, diDebugHelp);
  ASSERT_NE(holder.debug, nullptr);
  videoAdjustFilter(s, 0);
  press(holder.debug, "Filt+ ", "Debug Commands");
  EXPECT_EQ(s->filter, 1);
  press(holder.debug, "Filt- ", "Debug Commands");
  EXPECT_EQ(s->filter, 0);
  // The divider has 12 bits: register 1 holds the upper eight and the top half of register 2 the
  // lower four. With 0x53 and 0xF0 it is 0x530 | 0xF = 1343.
  auto divider = [&] { return s->adc.regs[1] << 4 | s->adc.regs[2] >> 4; };
  const int before = divider();
  press(holder.debug, "<H>", "Debug Commands");
  settle();
  // One press changes the divider by 8, and the opposite button must restore the exact value.
  EXPECT_EQ(divider(), before + 8);
  press(holder.debug, ">H<", "Debug Commands");
  settle();
  EXPECT_EQ(divider(), before);
}

}  // namespace

namespace {

TEST_F(TuningOnTheFpga, SaveKeepsTheColourSettingsAndFactoryPutsTheDefaultsBack) {
  vctrlMainMenu(vc);
  winInvokeAction(holder.main, diVideoTuning);
  ASSERT_NE(holder.tuning, nullptr);
  videoAdjustGains(110, 110, 110, 1);
  // Three different offsets, which "Factory" must replace with each colour's own default.
  videoAdjustOffsets(50, 51, 52, 1);
  press(holder.tuning, "Save", "Color Offset & Gain");
  const char* saved = cfgGet("adcOffsets");
  ASSERT_NE(saved, nullptr);
  // Looks only for the first offset, so the test does not depend on how the three values are
  // separated.
  EXPECT_NE(std::string(saved).find("50"), std::string::npos) << saved;
  // Pressed after "Save", so the defaults must win in the registers even though other offsets have
  // just been stored.
  press(holder.tuning, "Factory", "Color Offset & Gain");
  for (int c = 0; c < 3; c++) {
    EXPECT_EQ(s->adc.regs[8 + c], ADC_DEFAULT_GAIN) << "gain " << c;
    EXPECT_EQ(s->adc.regs[11 + c] >> 1, ADC_DEFAULT_OFFSETS[c]) << "offset " << c;
  }
}

}  // namespace
