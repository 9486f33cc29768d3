// The in-view menus' buttons in process, each pressed as a viewer presses it
// (a click at its centre) and checked where its action lands: the session's
// link profile and pointer scaling, the screen record's requests to the
// capture child, the ADC registers (on the ADC model's bus where it
// matters), the saved settings, the information text shown, and the
// updates the debug views send this viewer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/unitroot.h"
#include "menus/menus.h"
#include "rfbs/client.h"
#include "rfbs/inview.h"
#include "rfbs/screen.h"
#include "rfbs/tune.h"
#include "win_testutil.h"

namespace {

// The session's information window is up and shows this text.
bool showsInformation(const vncClient_t* vc, const char* text) {
  const win_t* win = vc->infoWin;
  return win && (win->flags & WIN_VISIBLE) && showsInformationText(win, text);
}

bool visible(const win_t* win) { return win && (win->flags & WIN_VISIBLE); }

// The nth visible item with this text that has an action (n from 0).
winStep_t* nthItem(win_t* win, const char* text, int nth) {
  for (int i = 0, seen = 0; i < win->numSteps; i++) {
    winStep_t& st = win->steps[i];
    if (st.op != wsHidden && st.doit && st.text && strcmp(st.text, text) == 0 && seen++ == nth) return &st;
  }
  return nullptr;
}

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
    s->adc.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    screen = s;
    vc->slot = 0;
    s->slots[0].pid = getpid();
    s->slots[0].flags = SLOT_HAS_CONTROL;
    vc->rfbSupport = FB_RESIZE;
  }
  void TearDown() override {
    WinTest::TearDown();
    menusDiscard();
    close(s->adc.fd);
    screenUnmap(s);
    screen = nullptr;
    unitRootSet(previousRoot);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  // The visible button with this text (the first after the item with the
  // text `after` when given).
  static winStep_t* find(win_t* win, const char* text, const char* after = nullptr) {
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
    winStep_t* item = find(win, text, after);
    ASSERT_NE(item, nullptr) << text;
    click(win->x + item->posX + item->sizeW / 2, win->y + item->posY + item->sizeH / 2);
  }
  bool informs(const char* text) const { return showsInformation(vc, text); }
  win_t* openTuning() {
    vctrlMainMenu(vc);
    winInvokeAction(holder.main, diVideoTuning);
    return holder.tuning;
  }
};

// ---- the main menu ----

struct MainCase {
  const char* button;
  std::function<bool(const vncClient_t&, const screen_t&)> landed;
  const char* says;  // the information text, or null
};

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
    if (vc->infoWin) winSetVisible(vc->infoWin, 0, 0);
  }
  // The pressed profile looks enabled, the others not.
  vctrlMainMenu(vc);
  press(holder.main, "Fast");
  vctrlUpdateMain(0);
  EXPECT_EQ(winFindStep(holder.main, "maxbw")->disabled, 0);
  EXPECT_NE(winFindStep(holder.main, "minbw")->disabled, 0);
}

// ---- video tuning and the debug window ----

TEST_F(MenuActions, TuningButtonsAskTheCaptureForCentringAndThePhaseSearch) {
  win_t* tuning = openTuning();
  ASSERT_NE(tuning, nullptr);
  s->tuneFlags = TUNE_USER_FIXED | TUNE_CENTRED;
  press(tuning, "Auto", "Picture Positioning");
  EXPECT_EQ(s->tuneFlags & (TUNE_USER_FIXED | TUNE_CENTRED | TUNE_CENTRE_WANTED), TUNE_CENTRE_WANTED);
  EXPECT_EQ(s->autoCentre, 1);
  EXPECT_TRUE(informs("Image is now centered..."));
  winSetVisible(vc->infoWin, 0, 0);

  s->autoPhase = 0;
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
#include "hw/config.h"

namespace {

struct TuningOnTheFpga : CaptureFixture {
  vncClient_t* vc = new vncClient_t{};
  void SetUp() override {
    CaptureFixture::SetUp();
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
    pressItem(win, item);
  }
  void pressItem(win_t* win, const winStep_t* item) {
    const int x = win->x + item->posX + item->sizeW / 2, y = win->y + item->posY + item->sizeH / 2;
    vc->ptrX = x, vc->ptrY = y;
    for (int buttons : {0, 1, 0}) winPointerEvent(vc, buttons, x, y);
  }
};

// What the tuning buttons change in the screen record.
struct Tuned {
  int adjX, adjY, filter, flatness;
  bool userFixed;
  bool operator==(const Tuned&) const = default;
};
Tuned tunedOf(const screen_t& sc) {
  return {sc.adjX, sc.adjY, sc.filter, sc.flatness, (sc.tuneFlags & TUNE_USER_FIXED) != 0};
}

struct TuningCase {
  const char* button;
  const char* after;  // the heading or item before it in the window
  std::function<Tuned(Tuned)> expect;  // from the state before
  const char* key;  // the setting it saves (its value: the new filter or flatness)
};

TEST_F(TuningOnTheFpga, PositionFilterAndFlatnessButtonsLandInTheCaptureAndAreSaved) {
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
  s->tuneFlags &= static_cast<uint8_t>(~TUNE_USER_FIXED);
  auto with = [](auto change) {
    return [change](Tuned t) {
      change(t);
      return t;
    };
  };
  auto moved = [](int dx, int dy) {
    return [dx, dy](Tuned t) {
      t.adjX += dx, t.adjY += dy, t.userFixed = true;
      return t;
    };
  };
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
    const Tuned want = c.expect(tunedOf(*s));
    press(holder.tuning, c.button, c.after);
    settle();  // the FPGA takes a new window start at the next frame
    const Tuned got = tunedOf(*s);
    EXPECT_TRUE(got == want) << "adj " << got.adjX << "," << got.adjY << " (want " << want.adjX << "," << want.adjY
                             << ") filter " << got.filter << " (" << want.filter << ") flatness " << got.flatness
                             << " (" << want.flatness << ") user-fixed " << got.userFixed;
    if (c.key) {
      EXPECT_EQ(cfgGetN(c.key), static_cast<uint32_t>(strcmp(c.key, "flatness") == 0 ? got.flatness : got.filter));
    }
  }
}

TEST_F(TuningOnTheFpga, DebugPhaseAndDefaultButtonsLandInTheAdcRegisters) {
  vctrlMainMenu(vc);
  winInvokeAction(holder.main, diDebugHelp);
  ASSERT_NE(holder.debug, nullptr);
  s->adc.regs[4] = 31 << 3;
  press(holder.debug, "Phase+ ", "Debug Commands");
  EXPECT_EQ(s->adc.regs[4] >> 3, 0) << "phase 31 + 1 wraps to 0";
  press(holder.debug, "Phase- ", "Debug Commands");
  EXPECT_EQ(s->adc.regs[4] >> 3, 31);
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
  auto divider = [&] { return s->adc.regs[1] << 4 | s->adc.regs[2] >> 4; };
  const int before = divider();
  press(holder.debug, "<H>", "Debug Commands");
  settle();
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
  videoAdjustOffsets(50, 51, 52, 1);
  press(holder.tuning, "Save", "Color Offset & Gain");
  const char* saved = cfgGet("adcOffsets");
  ASSERT_NE(saved, nullptr);
  EXPECT_NE(std::string(saved).find("50"), std::string::npos) << saved;
  press(holder.tuning, "Factory", "Color Offset & Gain");
  for (int c = 0; c < 3; c++) {
    EXPECT_EQ(s->adc.regs[8 + c], ADC_DEFAULT_GAIN) << "gain " << c;
    EXPECT_EQ(s->adc.regs[11 + c] >> 1, ADC_DEFAULT_OFFSETS[c]) << "offset " << c;
  }
}

}  // namespace

// ---- the phase search from each window ----

namespace {

// Every entry that starts the phase search asks the capture child for it
// (progress back to 0); only the tuning window's also asks for centring.
struct PhaseSearchCase {
  win_t** window;
  const char* text;
  int nth;
  bool centres;
};
const PhaseSearchCase PHASE_SEARCH_CASES[] = {
    {&holder.tuning, "Auto", 2, true},
    {&holder.advTune, "Auto", 0, false},  // the phase row's label
    {&holder.debug, "Auto", 0, false},
};

TEST_F(MenuActions, EachPhaseSearchEntryAsksTheCapture) {
  vctrlMainMenu(vc);
  winInvokeAction(holder.main, diVideoTuning);
  winInvokeAction(holder.tuning, diAdvancedTuning);
  winInvokeAction(holder.main, diDebugHelp);
  for (const PhaseSearchCase& c : PHASE_SEARCH_CASES) {
    SCOPED_TRACE(std::string((*c.window)->steps[0].text) + ": " + c.text);
    s->autoPhase = 0, s->phaseProgress = 100, s->autoCentre = 0;
    s->tuneFlags = TUNE_USER_FIXED | TUNE_CENTRED;
    winShowOnly(*c.window);
    winStep_t* item = nthItem(*c.window, c.text, c.nth);
    ASSERT_NE(item, nullptr);
    click((*c.window)->x + item->posX + item->sizeW / 2, (*c.window)->y + item->posY + item->sizeH / 2);
    EXPECT_EQ(s->autoPhase, 1);
    EXPECT_EQ(s->phaseProgress, 0);
    EXPECT_EQ(s->autoCentre, c.centres ? 1 : 0);
    EXPECT_EQ((s->tuneFlags & TUNE_USER_FIXED) == 0, c.centres) << "the user's position given up";
  }
}

}  // namespace

// ---- the colour calibration behind the tuning and debug windows ----

namespace {

// Each entry that runs the colour calibration, on a 16-bit picture without
// the test chart: the quick run of "Auto Everything" gives up silently, the
// others say so; all ask for a fresh frame and leave gains and offsets as
// they were. In preset save mode the offset-and-gain entries do nothing.
struct CalibrationCase {
  win_t** window;
  const char* text;
  int nth;  // which item of that text, from the top
  bool sixteen, saveMode;
  const char* says;  // the information text last shown, or null for none
  bool runs;         // the calibration ran (it asked for a fresh frame)
  bool tunesTheRest; // phase search and centring requested as well
};
const CalibrationCase CALIBRATION_CASES[] = {
    {&holder.tuning, "Auto Everything", 0, true, false, "Adjusting video for best picture...", true, true},
    {&holder.tuning, "Auto Everything", 0, false, false, "Only supported in 16-bit colour mode.", false, true},
    {&holder.tuning, "Auto", 1, true, false, "Unable to find test pattern on screen.", true, false},
    {&holder.tuning, "Auto", 1, false, false, "Only supported in 16-bit colour mode.", false, false},
    {&holder.advTune, "Auto Offset & Gain", 0, true, false, "Unable to find test pattern on screen.", true, false},
    {&holder.debug, "Auto", 1, true, false, "Unable to find test pattern on screen.", true, false},
    {&holder.tuning, "Auto", 1, true, true, nullptr, false, false},
    {&holder.advTune, "Auto Offset & Gain", 0, true, true, nullptr, false, false},
};

TEST_F(TuningOnTheFpga, ColourCalibrationEntriesRunItTheirWayAndLeaveTheAdcAsItWas) {
  s->rows = 48, s->cols = 64;
  ASSERT_NE(s->status, VIDEO_OK) << "no capture runs here: the fresh-frame waits must end at once";
  vctrlMainMenu(vc);
  winInvokeAction(holder.main, diVideoTuning);
  winInvokeAction(holder.tuning, diAdvancedTuning);
  winInvokeAction(holder.main, diDebugHelp);
  for (const CalibrationCase& c : CALIBRATION_CASES) {
    SCOPED_TRACE(std::string(c.text) + " #" + std::to_string(c.nth) + (c.sixteen ? " 16-bit" : " 8-bit") +
                 (c.saveMode ? " in save mode" : ""));
    s->sixteen = c.sixteen;
    videoResetTiles(s);  // the checkerboard: no chart anywhere
    if (presetSaveMode() != c.saveMode) {
      winShowOnly(holder.advTune);
      pressItem(holder.advTune, nthItem(holder.advTune, c.saveMode ? "Save->Preset" : "]", 0));
    }
    ASSERT_EQ(presetSaveMode(), c.saveMode);
    videoAdjustGains(120, 121, 122, 1);
    videoAdjustOffsets(50, 51, 52, 1);
    const std::vector<uint8_t> colour(s->adc.regs + 8, s->adc.regs + 14);
    s->restartReq = 0, s->autoPhase = 0, s->autoCentre = 0;
    if (vc->infoWin) winSetVisible(vc->infoWin, 0, 0);
    winShowOnly(*c.window);
    winStep_t* item = nthItem(*c.window, c.text, c.nth);
    ASSERT_NE(item, nullptr);
    pressItem(*c.window, item);
    if (c.says) {
      EXPECT_TRUE(showsInformation(vc, c.says)) << "not shown: " << c.says;
    } else {
      EXPECT_FALSE(visible(vc->infoWin)) << "something was said";
    }
    EXPECT_EQ(s->restartReq, c.runs ? 1 : 0) << "fresh frame requested";
    EXPECT_EQ(std::vector<uint8_t>(s->adc.regs + 8, s->adc.regs + 14), colour) << "gains and offsets changed";
    EXPECT_EQ(s->autoPhase, c.tunesTheRest ? 1 : 0);
    EXPECT_EQ(s->autoCentre, c.tunesTheRest ? 1 : 0);
    EXPECT_EQ(presetSaveMode(), c.saveMode);
  }
  winShowOnly(holder.advTune);
  if (presetSaveMode()) pressItem(holder.advTune, nthItem(holder.advTune, "]", 0));
}

}  // namespace

// ---- the video ADC on its bus: what the steps and colour buttons write ----

#include "adcmodel/adcmodel.h"
#include "i2cmodel/i2cmodel.h"
#include "ksvc/ksvc.h"

namespace {

// The FPGA model with the ADC chip on its I2C bus. The server's ADC writes
// go into one end of a datagram socket (one write, one transaction, as on
// the i2c-dev node); toChip() hands them to the bus.
struct TuningWithTheAdc : TuningOnTheFpga {
  kTask task{getpid(), getuid()};
  kCurrentScope scope{&task};
  int chipEnd = -1;
  void SetUp() override {
    TuningOnTheFpga::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(i2cModelLoad(root.dir), 0);
    ASSERT_EQ(adcModelLoad(), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    close(s->adc.fd);
    s->adc.fd = sv[0];
    chipEnd = sv[1];
    // The server's shadow starts from what the chip holds.
    const auto regs = adcModelRegisters();
    std::copy(regs.begin(), regs.end(), s->adc.regs);
  }
  void TearDown() override {
    if (chipEnd >= 0) close(chipEnd);
    adcModelUnload();
    i2cModelUnload();
    TuningOnTheFpga::TearDown();
  }
  // Every write so far, as bus transactions; false when the chip refused one.
  bool toChip() {
    uint8_t buf[64];
    for (ssize_t n; (n = recv(chipEnd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      i2cMessage msg{ADC_MODEL_ADDRESS, false, std::span<uint8_t>(buf, static_cast<size_t>(n))};
      if (i2cTransfer(ADC_MODEL_BUS, {&msg, 1}) != 1) return false;
    }
    return true;
  }
  static int chipOffset(int channel) { return adcModelRegisters()[11 + channel] >> 1; }
};

// Each colour's seven offset steps, from 40 in all three channels: that
// channel's offset register on the chip takes the step, the other channels
// and the gains keep theirs, and the window shows the new offsets.
struct OffsetStep {
  const char* text;  // the button ("Red", "Green", "Blue" stand for the row's label)
  int want;          // the channel's offset after it, from 40
};
const OffsetStep OFFSET_STEPS[] = {
    {"[", 0}, {"\xAB", 30}, {"-", 39}, {nullptr, ADC_RESET_OFFSET}, {"+", 41}, {"\xBB", 50}, {"]", 127},
};

TEST_F(TuningWithTheAdc, AdvancedOffsetStepsLandInTheChipsOffsetRegisters) {
  vctrlMainMenu(vc);
  winInvokeAction(holder.main, diVideoTuning);
  winInvokeAction(holder.tuning, diAdvancedTuning);
  win_t* adv = holder.advTune;
  ASSERT_NE(adv, nullptr);
  const char* colours[] = {"Red", "Green", "Blue"};
  for (int channel = 0; channel < 3; channel++)
    for (int i = 0; i < 7; i++) {
      const OffsetStep& step = OFFSET_STEPS[i];
      const char* text = step.text ? step.text : colours[channel];
      SCOPED_TRACE(std::string(colours[channel]) + " offset \"" + text + "\"");
      videoAdjustOffsets(40, 40, 40, 1);
      videoAdjustGains(90, 91, 92, 1);
      ASSERT_TRUE(toChip());
      const auto before = adcModelRegisters();
      // The offset rows are the last three step rows, after the gains'.
      winStep_t* item = nullptr;
      for (int k = 0; k < adv->numSteps && !item; k++)
        if (adv->steps[k].doit == vctrlAdcStep && adv->steps[k].arg == 256 * (channel + 1) + i) item = &adv->steps[k];
      ASSERT_NE(item, nullptr);
      EXPECT_STREQ(item->text, text) << "the button of this step";
      pressItem(adv, item);
      ASSERT_TRUE(toChip()) << "the chip refused a write";
      for (int c = 0; c < 3; c++) EXPECT_EQ(chipOffset(c), c == channel ? step.want : 40) << "offset " << c;
      const auto after = adcModelRegisters();
      for (int r = 8; r <= 10; r++) EXPECT_EQ(after[r], before[r]) << "gain register " << r;
      char shown[16];
      snprintf(shown, sizeof shown, "%3d/%3d/%3d", chipOffset(0), chipOffset(1), chipOffset(2));
      EXPECT_STREQ(winFindStep(adv, "offset")->buf, shown);
    }
}

// "Save" keeps the current offsets and the red gain for all modes and for
// this mode; the factory button deletes the setting and puts the defaults
// back on the chip; from the tuning window and from the debug window alike.
struct ColourSaveCase {
  win_t** window;
  void (*open)(winObj_t*, winEvent_t*);
  const char* save;
  const char* factory;
  const char* after;  // the item before both buttons
};

TEST_F(TuningWithTheAdc, ColourSaveAndFactoryLandInTheSettingsAndOnTheChip) {
  const ColourSaveCase cases[] = {
      {&holder.tuning, diVideoTuning, "Save", "Factory", "Color Offset & Gain"},
      {&holder.debug, diDebugHelp, "Save", "Fact", "Debug Commands"},
  };
  videoCheckMode(s);
  ASSERT_EQ(s->status, VIDEO_OK);
  char modeKey[32];
  snprintf(modeKey, sizeof modeKey, "adcOffsets_%06x", vmodeHash(&s->vmode));
  // No capture runs here to bring the fresh frame "Factory" waits for.
  s->status = VIDEO_NO_SIGNAL;
  for (const ColourSaveCase& c : cases) {
    SCOPED_TRACE(c.save);
    cfgDelete("adcOffsets");
    cfgDelete(modeKey);
    vctrlMainMenu(vc);
    winInvokeAction(holder.main, c.open);
    ASSERT_NE(*c.window, nullptr);
    videoAdjustGains(110, 111, 112, 1);
    videoAdjustOffsets(50, 51, 52, 1);
    press(*c.window, c.save, c.after);
    EXPECT_TRUE(showsInformation(vc, "Saving color offset & gain values..."));
    EXPECT_STREQ(cfgGet("adcOffsets"), "50,51,52,110");
    EXPECT_STREQ(cfgGet(modeKey), "50,51,52,110");
    press(*c.window, c.factory, c.after);
    EXPECT_TRUE(showsInformation(vc, "Factory values restored."));
    EXPECT_FALSE(cfgIsDefined("adcOffsets"));
    ASSERT_TRUE(toChip());
    const auto regs = adcModelRegisters();
    for (int ch = 0; ch < 3; ch++) {
      EXPECT_EQ(regs[8 + ch], ADC_DEFAULT_GAIN) << "gain " << ch;
      EXPECT_EQ(regs[11 + ch] >> 1, ADC_DEFAULT_OFFSETS[ch]) << "offset " << ch;
    }
  }
  cfgDelete(modeKey);
}

// ---- the picture position, saved for its mode ----

// "Save" stores the position the user set for this mode; the capture takes
// it back when the host returns to the mode; after "Auto" (centring) "Save"
// deletes it again.
TEST_F(TuningOnTheFpga, SavedPositionComesBackWithItsMode) {
  // The configuration as loaded from a mirror file that stays as it is (a
  // save fails here, with no EEPROM, before it writes the mirror): the
  // table is re-read only when the mirror changes, so it keeps what the
  // buttons set.
  { std::ofstream(root.dir + "/var/cur-config.txt") << "flatness=2\n"; }
  readConfigUpdate();
  videoModeMemoryReset();  // no position remembered from another test
  videoCheckMode(s);
  ASSERT_EQ(s->status, VIDEO_OK);
  char key[32];
  snprintf(key, sizeof key, "vmodeTune_%06x", vmodeHash(&s->vmode));
  cfgDelete(key);
  vctrlMainMenu(vc);
  winInvokeAction(holder.main, diVideoTuning);
  ASSERT_NE(holder.tuning, nullptr);
  const int x0 = s->adjX, y0 = s->adjY;
  press(holder.tuning, "<", "Picture Positioning");
  press(holder.tuning, "^", "Picture Positioning");
  press(holder.tuning, "^", "Picture Positioning");
  press(holder.tuning, "Save", "Picture Positioning");
  EXPECT_TRUE(showsInformation(vc, "Saving position values..."));
  const std::string saved = std::to_string(x0 + 1) + "," + std::to_string(y0 + 2);
  ASSERT_STREQ(cfgGet(key), saved.c_str());

  // Away to another mode and back: the capture finds the saved position.
  ASSERT_EQ(fpgaSetMode(m, "800x600@60"), 0);
  settle();
  videoCheckMode(s);
  ASSERT_EQ(s->width, 800);
  EXPECT_EQ(s->tuneFlags & TUNE_USER_FIXED, 0) << "another mode has no saved position";
  ASSERT_EQ(fpgaSetMode(m, "1024x768@60"), 0);
  settle();
  videoCheckMode(s);
  ASSERT_EQ(s->width, 1024);
  EXPECT_EQ(s->adjX, x0 + 1);
  EXPECT_EQ(s->adjY, y0 + 2);
  EXPECT_TRUE(s->tuneFlags & TUNE_USER_FIXED) << "the saved position is the user's";
  const uint32_t start = regRead32(VEXA_VIDEO0 + VIDEO_WINSTART);
  EXPECT_EQ(static_cast<int>(start & 0xFFFF), s->vmode.xOffset + x0 + 1) << "the FPGA's window start";
  EXPECT_EQ(static_cast<int>(start >> 16), s->vmode.yOffset + y0 + 2);

  press(holder.tuning, "Auto", "Picture Positioning");
  press(holder.tuning, "Save", "Picture Positioning");
  EXPECT_FALSE(cfgIsDefined(key)) << "the centred position left the saved one";
}

}  // namespace

// ---- the debug views: what this viewer is sent ----

#include <sys/socket.h>

#include "enc_harness.h"
#include "rfbs/messages.h"
#include "rfbs/update.h"

namespace menu_actions_test {

namespace {

constexpr uint8_t BGR233_WIRE[16] = {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0};
constexpr uint8_t DIFFS_FILL = 0xA4;

// MenuActions with the session's encoder on a socket whose other end the
// test reads: a BGR233 viewer of the whole 1024 x 800 frame.
struct DebugViews : MenuActions {
  int viewerEnd = -1;
  void SetUp() override {
    MenuActions::SetUp();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    vc->fd = sv[0];
    viewerEnd = sv[1];
    vc->tileCols = 64, vc->tileRows = 50;
    vc->scale = 0;
    vc->sixteen = false;
    vc->mode = vncWithZlibLevel(0, 5);
    vc->linkFlags = LINK_HEXTILE;
    tbSetShown(0);  // no toolbar band
    ASSERT_EQ(vncPixelFormat(vc, BGR233_WIRE), 0);
    vc->wantFull = 0;
    vncInputReset(vc);
    vncSyncEncoder(vc);
    vc->updateRequests = 1000;  // the viewer has asked: nothing waits
    s->sixteen = 0, s->status = VIDEO_OK, s->rows = 48, s->cols = 64;
  }
  void TearDown() override {
    encodeSessionFree(&vc->enc);
    if (vc->fd > 0) close(vc->fd);
    if (viewerEnd >= 0) close(viewerEnd);
    tbSetShown(1);
    MenuActions::TearDown();
  }
  std::vector<uint8_t> received() {
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    for (ssize_t n; (n = recv(viewerEnd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    return bytes;
  }
  // The tiles of the frame that no visible window touches.
  static bool underAWindow(int r, int c) {
    for (int i = 0; i < winNumVisible(); i++) {
      const win_t* w = winVisibleAt(i);
      if (c * 16 < w->x + w->w && c * 16 + 16 > w->x && r * 16 < w->y + w->h && r * 16 + 16 > w->y) return true;
    }
    return false;
  }
};

enum class Shows { Nothing, DiffsFill, Picture, Checkerboard };
struct DebugViewCase {
  win_t** window;
  const char* text;  // a button, or null for the key
  uint32_t key;
  bool shared;       // acts on the picture every viewer shares
  Shows shows;
  bool freshFrame;   // asks the capture for a fresh frame
};
const DebugViewCase DEBUG_VIEW_CASES[] = {
    {&holder.tuning, nullptr, 'd', false, Shows::DiffsFill, false},
    {&holder.advTune, "Show diffs", 0, false, Shows::DiffsFill, false},
    {&holder.debug, "Diffs", 0, false, Shows::DiffsFill, false},
    {&holder.debug, "Redraw", 0, false, Shows::Picture, false},
    {&holder.debug, "Clear", 0, true, Shows::Checkerboard, false},
    {&holder.debug, "IFrame", 0, true, Shows::Nothing, true},
    {&holder.advTune, "Regrab screen", 0, true, Shows::Nothing, true},
};

// Each debug view pressed by a viewer with control and by one that may only
// look: the difference fill and the full redraw are this viewer's own and
// work for both; clearing the tiles and a fresh frame change what every
// viewer sees and are for the viewer with control.
TEST_F(DebugViews, EachViewReachesThisViewerAndOnlyAControllerChangesTheSharedPicture) {
  vctrlMainMenu(vc);
  winInvokeAction(holder.main, diVideoTuning);
  winInvokeAction(holder.tuning, diAdvancedTuning);
  winInvokeAction(holder.main, diDebugHelp);
  auto picture = [](int r, int c) { return static_cast<uint8_t>(r * 5 + c * 3 + 1); };
  for (bool viewOnly : {false, true})
    for (const DebugViewCase& c : DEBUG_VIEW_CASES) {
      SCOPED_TRACE(std::string(c.text ? c.text : "key") + (viewOnly ? " (view-only)" : ""));
      s->slots[0].flags = viewOnly ? 0 : SLOT_HAS_CONTROL;
      vncUpdateViewOnly(vc);
      // A picture of solid tiles, one colour each.
      for (int r = 0; r < MAX_TILE_Y; r++)
        for (int col = 0; col < MAX_TILE_X; col++) {
          s->tiles[r][col].descriptor =
              tileDescriptor(static_cast<uint32_t>(r), static_cast<uint32_t>(col), picture(r, col), true);
          videoStampTile(s, r, col);
        }
      s->restartReq = 0, s->freshFrame = 1;
      vc->gens.lastGen = s->latestGeneration;
      winShowOnly(*c.window);
      received();
      if (c.text) {
        winStep_t* item = nthItem(*c.window, c.text, 0);
        ASSERT_NE(item, nullptr);
        click((*c.window)->x + item->posX + item->sizeW / 2, (*c.window)->y + item->posY + item->sizeH / 2);
      } else {
        // Keys reach a window with the pointer inside it.
        pointer(0, (*c.window)->x + 4, (*c.window)->y + (*c.window)->h - 4);
        key(c.key);
      }
      const bool acts = !(viewOnly && c.shared);
      EXPECT_EQ(visible(holder.viewOnly), !acts) << "the view-only notice";
      if (holder.viewOnly) winSetVisible(holder.viewOnly, 0, 0);
      EXPECT_EQ(s->restartReq == 1 && s->freshFrame == 0, acts && c.freshFrame) << "fresh frame asked for";
      const std::vector<uint8_t> bytes = received();
      const Shows shows = acts ? c.shows : Shows::Nothing;
      if (shows == Shows::Nothing) {
        EXPECT_TRUE(bytes.empty()) << bytes.size() << " bytes sent";
        EXPECT_EQ(s->tiles[0][1].descriptor & 0xFF, static_cast<uint32_t>(picture(0, 1))) << "the shared tiles changed";
        continue;
      }
      StrictDecoder frame(1024, 800, 1);
      ASSERT_TRUE(frame.decode(bytes.data(), bytes.size())) << frame.error();
      int wrong = 0, first = -1;
      for (int y = 0; y < 800; y++)
        for (int x = 0; x < 1024; x++) {
          const int r = y / 16, col = x / 16;
          int want = DIFFS_FILL;
          if (shows != Shows::DiffsFill) {
            if (underAWindow(r, col)) continue;  // windows are sent apart from the picture
            want = shows == Shows::Picture ? picture(r, col) : ((r & 1) == (col & 1) ? 0x52 : 0);
          }
          if (*frame.frame.at(x, y) != want && wrong++ == 0) first = y * 1024 + x;
        }
      EXPECT_EQ(wrong, 0) << "first wrong pixel at " << first % 1024 << "," << first / 1024;
      if (shows != Shows::DiffsFill) {
        EXPECT_EQ(vc->gens.lastGen, 0u) << "the full picture follows at full resolution";
      }
    }
}

}  // namespace

}  // namespace menu_actions_test
