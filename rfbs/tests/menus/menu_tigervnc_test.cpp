// The in-view main menu as TigerVNC's viewer shows it: a user closes the
// welcome window with a click, presses F7 twice on the viewer's keyboard,
// and a screenshot must show the menu as this unit's window code lays it
// out; a click on its "VirtKeys" button must bring up the virtual keys, and
// a click on their close box close them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hw/oem.h"
#include "menus/menus.h"
#include "rfbs/client.h"
#include "rfbs/colours.h"
#include "rfbs/messages.h"
#include "testsupport/viewer.h"
#include "tigervnc_testutil.h"
#include "update_e2e_util.h"
#include "welcome_testutil.h"
#include "win_testutil.h"

namespace {

constexpr int PW = 1024, PH = 768, FRAME_H = PH + 32;

// A busy picture: any window over it differs from it almost everywhere.
uint32_t busy(int x, int y) {
  return static_cast<uint32_t>((x * 5) & 0xFF) << 16 | static_cast<uint32_t>((y * 3) & 0xFF) << 8 |
         static_cast<uint32_t>((x ^ y) & 0xFF);
}

// A window as this unit lays it out for a 1024x800 frame of a viewer that
// can resize: its place, its pixels, and the areas whose contents change
// while the unit runs (values, and buttons whose look follows a state).
struct Laid {
  int x = 0, y = 0, w = 0, h = 0;
  std::vector<uint8_t> pixels;
  std::vector<winRect_t> changing;
  std::vector<winStep_t> items;  // with their places
};

Laid copyOf(const win_t* w) {
  Laid l;
  l.x = w->x, l.y = w->y, l.w = w->w, l.h = w->h;
  l.pixels.assign(w->contents->pixels, w->contents->pixels + static_cast<size_t>(w->w) * w->h);
  l.items.assign(w->steps, w->steps + w->numSteps);
  // A value may be drawn wider than where the layout put it: its area runs
  // to the next fixed item on its line, or to the window's edge.
  auto laidOut = [](const winStep_t& s) {
    return s.op == wsValue || s.op == wsButton || s.op == wsLabel || s.op == wsHeading || s.op == wsTitle ||
           s.op == wsPlainButton || s.op == wsImage || s.op == wsImageButton;
  };
  for (const winStep_t& s : l.items) {
    const bool changes = s.varname && (s.op == wsValue || s.op == wsButton);
    if (!laidOut(s) || !changes) continue;
    // An empty value has no height of its own: its line's items give it one.
    int top = s.posY, bottom = s.posY + std::max(1, static_cast<int>(s.sizeH));
    for (const winStep_t& o : l.items)
      if (laidOut(o) && o.sizeH > 0 && o.posY <= s.posY + 1 && s.posY + 1 < o.posY + o.sizeH)
        top = std::min(top, static_cast<int>(o.posY)), bottom = std::max(bottom, o.posY + o.sizeH);
    int right = w->w;
    for (const winStep_t& o : l.items) {
      const bool fixed = laidOut(o) && !(o.varname && (o.op == wsValue || o.op == wsButton));
      const int middle = (top + bottom) / 2;
      const bool sameLine = o.posY <= middle && middle < o.posY + o.sizeH;
      if (fixed && sameLine && o.posX > s.posX) right = std::min(right, static_cast<int>(o.posX));
    }
    l.changing.push_back({s.posX, top, right - s.posX, bottom - top});
  }
  return l;
}

struct MenuLayouts {
  Laid main, virtKeys;
  std::pair<int, int> virtKeysButton;  // frame coordinates of the main menu's "VirtKeys"
  Laid notice;                         // "Viewing Only", its button left out of the comparison
  winRect_t takeControlNow{};          // its button, in the window
  std::pair<int, int> fold;            // the band's "<<", in the frame
  bool ipmi = false;                   // the menu has its "IPMI" button
  Laid tuning, advTune;
  // Frame coordinates of "Video Tuning", "Advanced", and the red gain's "[" and "Red".
  std::pair<int, int> tuningButton, advancedButton, redGainMin, redGainDefault;
};

std::pair<int, int> centre(const Laid& w, const winStep_t& item) {
  return {w.x + item.posX + item.sizeW / 2, w.y + item.posY + item.sizeH / 2};
}

MenuLayouts layOutMenus() {
  winResetAll();
  menusDiscard();
  const winOutput_t* previous = winSetOutput(&modelOutput());
  viewer().reset(PW, FRAME_H);
  auto vc = std::make_unique<vncClient_t>();
  vc->maxScreenW = PW;
  vc->maxScreenH = FRAME_H;
  vc->rfbSupport = FB_RESIZE;  // TigerVNC takes new framebuffer sizes
  // As in rfbs on the board: this edition (oemSetup marks every board so)
  // and the IPMI service of the board's root answering.
  const uint8_t edition = vexa_ebox;
  vexa_ebox = 1;
  ipmiSetup();
  MenuLayouts m;
  m.ipmi = ipmiAvailable() != 0;
  vctrlMainMenu(vc.get());
  m.main = copyOf(holder.main);
  for (const winStep_t& s : m.main.items)
    if (s.text && strcmp(s.text, "VirtKeys") == 0 && s.op == wsButton)
      m.virtKeysButton = {m.main.x + s.posX + s.sizeW / 2, m.main.y + s.posY + s.sizeH / 2};
  winInvokeAction(holder.main, diVideoTuning);
  m.tuning = copyOf(holder.tuning);
  for (const winStep_t& st : m.main.items)
    if (st.text && strcmp(st.text, "Video Tuning") == 0) m.tuningButton = centre(m.main, st);
  for (const winStep_t& st : m.tuning.items)
    if (st.text && strcmp(st.text, "Advanced") == 0) m.advancedButton = centre(m.tuning, st);
  winInvokeAction(holder.tuning, diAdvancedTuning);
  m.advTune = copyOf(holder.advTune);
  for (const winStep_t& st : m.advTune.items) {
    if (st.doit == vctrlAdcStep && st.arg == 16) m.redGainMin = centre(m.advTune, st);
    if (st.doit == vctrlAdcStep && st.arg == 16 + 3) m.redGainDefault = centre(m.advTune, st);
  }
  vc->slot = -1;
  vctrlViewOnly(vc.get());
  m.notice = copyOf(holder.viewOnly);
  for (const winStep_t& st : m.notice.items)
    if (st.doit == vctrlTakeControl) m.takeControlNow = {st.posX, st.posY, st.sizeW, st.sizeH};
  m.notice.changing.push_back(m.takeControlNow);
  tbSetup(vc.get());
  for (int i = 0; i < tbWindow()->numSteps; i++) {
    const winStep_t& st = tbWindow()->steps[i];
    if (st.op == wsPlainButton && st.text && strcmp(st.text, "<<") == 0)
      m.fold = {st.posX + st.sizeW / 2, PH + st.posY + st.sizeH / 2};
  }
  // The virtual keys window as its action builds it (the action itself
  // asks for a session in control, which this process is not).
  std::vector<winStep_t> keys(VIRT_KEYS_ITEMS);
  m.virtKeys = copyOf(winCreateFancy(vc.get(), keys.data(), virtKeysBuildTable(keys.data())));
  winResetAll();
  menusDiscard();
  tbDiscard();
  ipmiDiscard();
  vexa_ebox = edition;
  winSetOutput(previous);
  return m;
}

// The texts of fixed items (titles, headings, labels, buttons without a
// state) that overlap a changing area, and so would not be compared.
std::string fixedItemsLeftOut(const Laid& l) {
  std::string out;
  for (const winStep_t& s : l.items) {
    const bool fixed = s.op == wsTitle || s.op == wsHeading || s.op == wsLabel || (s.op == wsButton && !s.varname);
    if (!fixed || !s.text) continue;
    for (const winRect_t& r : l.changing)
      if (s.posX < r.x + r.w && r.x < s.posX + s.sizeW && s.posY < r.y + r.h && r.y < s.posY + s.sizeH) {
        out += std::string(out.empty() ? "" : ", ") + s.text;
        break;
      }
  }
  return out;
}

// Pixels of the laid-out window that differ in the shot with the frame at
// ox, oy (outside the changing areas), the pixels compared, and the first
// difference.
struct Diff {
  int bad = 0, compared = 0;
  std::string first;
};
Diff compareWindow(const tvnc::shot_t& s, const Laid& l, int ox, int oy) {
  Diff d;
  if (ox + l.x + l.w > s.w || oy + l.y + l.h > s.h) return {l.w * l.h, 0, "outside the shot"};
  for (int y = 0; y < l.h; y++)
    for (int x = 0; x < l.w; x++) {
      const bool changing = std::any_of(l.changing.begin(), l.changing.end(), [&](const winRect_t& r) {
        return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
      });
      if (changing) continue;
      d.compared++;
      uint8_t want[3];
      tvnc::rgbOf233(l.pixels[static_cast<size_t>(y) * l.w + x], want);
      const uint8_t* got = s.at(ox + l.x + x, oy + l.y + y);
      if (std::memcmp(got, want, 3) != 0 && d.bad++ == 0)
        d.first = "at " + std::to_string(x) + "," + std::to_string(y) + " of the window: got " +
                  std::to_string(got[0]) + "/" + std::to_string(got[1]) + "/" + std::to_string(got[2]) + " want " +
                  std::to_string(want[0]) + "/" + std::to_string(want[1]) + "/" + std::to_string(want[2]);
    }
  return d;
}

// ADC register reg as the board reports it (-1 when it does not).
int adcRegister(const std::string& status, int reg) {
  const size_t at = status.find("registers ");
  if (at == std::string::npos) return -1;
  return static_cast<int>(std::strtol(status.c_str() + at + 10 + 3 * reg, nullptr, 16));
}

// The rows of the picture above every window, exact as the host shows them.
constexpr int TOP_ROWS = 160;

class TigerVncMenu : public ::testing::Test {
 protected:
  updtest::Board board;
  tvnc::Display display;
  MenuLayouts menus;
  std::string path;
  tvnc::shot_t s;
  int ox = -1, oy = -1;  // where the frame lies on the display
  std::vector<uint8_t> top;  // the picture's top rows as the viewer must show them

  void SetUp() override {
    for (const char* tool :
         {"/usr/bin/Xvfb", "/usr/bin/xtigervncviewer", "/usr/bin/import", "/usr/bin/nsenter", "/usr/bin/xdotool"})
      ASSERT_EQ(access(tool, X_OK), 0) << tool << " is not installed (tools/packages.txt)";
    board.start();
    MACHINE_CANNOT_IF(board.machineLacks);
    ASSERT_EQ(board.startError, "");
    path = board.root() + "/shot.png";
  }
  void TearDown() override {
    if (HasFailure()) {
      std::ifstream out(board.root() + "/viewer.out");
      std::cerr << "viewer said:\n" << out.rdbuf() << "\nrfbs said:\n" << board.serverOutput() << "\n";
    }
    display.stop();
    board.stop();
    winResetAll();
    menusDiscard();
  }

  static std::vector<uint8_t> expectedPixel(int fx, int fy) {
    return updtest::referencePixel({32, 24, true, 255, 255, 255, 16, 8, 0}, busy(fx, fy));
  }
  bool pictureAt(int fx, int fy) const {
    return std::memcmp(s.at(ox + fx, oy + fy), expectedPixel(fx, fy).data() + 1, 3) == 0;
  }
  bool shoot() { return display.screenshot(path, &s); }

  // The busy picture on the host, the viewer on its own display showing it
  // (ox, oy found), and the welcome window closed with a click as a user does.
  void viewerShowsThePicture() {
    ASSERT_TRUE(board.picture(PW, PH, busy));
    int fd = -1;
    ASSERT_TRUE(testsupport::waitFor([&] { return (fd = board.connectViewerPort()) >= 0; }, 30))
        << "rfbs does not listen";
    close(fd);
    menus = layOutMenus();
    ASSERT_GT(menus.virtKeysButton.first, 0);
    ASSERT_TRUE(menus.ipmi) << "the board's IPMI service did not answer";
    ASSERT_EQ(display.startX(board.root() + "/xvfb.out"), "");
    display.startViewer(board.serverPid(), "127.0.0.1::5900", board.root() + "/viewer.out");

    // Near the origin without a window manager: the picture's top rows,
    // which no window covers, are exact there.
    top.assign(static_cast<size_t>(PW) * TOP_ROWS * 3, 0);
    for (int y = 0; y < TOP_ROWS; y++)
      for (int xx = 0; xx < PW; xx++) {
        const std::vector<uint8_t> px = expectedPixel(xx, y);
        std::copy(px.begin() + 1, px.end(), top.begin() + (static_cast<size_t>(y) * PW + xx) * 3);
      }
    auto topAt = [&](int cx, int cy) {
      if (cx + PW > s.w || cy + TOP_ROWS > s.h) return false;
      for (int y = 0; y < TOP_ROWS; y++)
        if (std::memcmp(s.at(cx, cy + y), &top[static_cast<size_t>(y) * PW * 3], static_cast<size_t>(PW) * 3) != 0)
          return false;
      return true;
    };
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          if (!shoot()) return false;
          for (int cy = 0; cy <= 40; cy++)
            for (int cx = 0; cx <= 40; cx++)
              if (topAt(cx, cy)) {
                ox = cx, oy = cy;
                return true;
              }
          return false;
        },
        // The unit's phase search after the picture came (slow in a
        // sanitizer build on a loaded machine) ends before it is exact.
        120))
        << "the picture never showed";

    const auto welcomeClick = welcomeClickPoint(PW, FRAME_H);
    const int wy = welcomeClick.second;
    ASSERT_EQ(display.click(ox + welcomeClick.first, oy + wy), 0);
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          if (!shoot()) return false;
          int same = 0;
          for (int fx = PW / 4; fx < PW * 3 / 4; fx++) same += pictureAt(fx, wy);
          return same == PW / 2;
        },
        30))
        << "the welcome window did not go";
    // The pointer away from where the menus come (a button under it would
    // show its hover look).
    ASSERT_EQ(display.move(ox + 4, oy + 4), 0);
  }

  // Waits (bounded) until the window shows as laid out; d says how it differs.
  bool shows(const Laid& w, Diff* d, double seconds = 30) {
    return testsupport::waitFor(
        [&] {
          if (!shoot()) return false;
          *d = compareWindow(s, w, ox, oy);
          return d->bad == 0;
        },
        seconds);
  }

  // F7 twice on the viewer's keyboard until the main menu shows. The unit's
  // phase search after the picture came shows a window that takes the keys
  // while it runs: F7 twice again when nothing came.
  bool openMenu(Diff* d) {
    if (display.focusViewer() != 0) return false;
    for (int attempt = 0; attempt < 3; attempt++) {
      if (display.xdotool({"key", "--delay", "60", "F7", "F7"}) != 0) return false;
      if (shows(menus.main, d, 15)) return true;
    }
    return false;
  }
  void clickAt(std::pair<int, int> at) {
    ASSERT_EQ(display.click(ox + at.first, oy + at.second), 0);
    ASSERT_EQ(display.move(ox + 4, oy + 4), 0);
  }

  // The host got Shift from the viewer (within `seconds`): the unit has
  // dealt with everything the viewer sent before it. The pointer goes off
  // every window first, where keys go to the host.
  bool shiftReachesHost(double seconds) {
    const std::string up = "key up RIGHTSHIFT";
    if (display.move(ox + 4, oy + 4) != 0 || display.xdotool({"key", "Shift_R"}) != 0) return false;
    const auto lines = board.hostInputUntil(
        [&](const auto& l) { return std::any_of(l.begin(), l.end(), [&](const std::string& x) { return x.rfind(up, 0) == 0; }); },
        seconds);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& x) { return x.rfind(up, 0) == 0; });
  }
  // Clicks there until `done` holds (bounded). A loaded unit's phase search
  // shows a window that takes clicks while it runs: a click the unit has
  // dealt with (see shiftReachesHost) that did nothing within `seconds` was
  // taken, and is made again; one still on its way never is.
  bool clickUntil(std::pair<int, int> at, const std::function<bool()>& done, double seconds) {
    if (!testsupport::waitFor([&] { return shiftReachesHost(2); }, 60)) return false;  // the host takes keys
    return testsupport::waitFor(
        [&] {
          return display.click(ox + at.first, oy + at.second) == 0 && shiftReachesHost(30) &&
                 testsupport::waitFor(done, seconds);
        },
        4 * seconds);
  }
};

TEST_F(TigerVncMenu, F7TwiceOpensTheMainMenuItsVirtKeysButtonTheVirtualKeysAndTheCloseBoxClosesThem) {
  ASSERT_NO_FATAL_FAILURE(viewerShowsThePicture());
  Diff d;
  const bool menuShown = openMenu(&d);
  tvnc::keepShot(path, "tigervnc-menu.png");
  ASSERT_TRUE(menuShown) << "no main menu: " << d.bad << " of " << d.compared << " pixels differ, first " << d.first;
  // Every label, heading and fixed button was compared, not just the frame.
  EXPECT_EQ(fixedItemsLeftOut(menus.main), "");
  EXPECT_GT(d.compared, menus.main.w * menus.main.h * 3 / 5);

  // "VirtKeys": the main menu gives way to the virtual keys window.
  ASSERT_LT(menus.main.y + 8, menus.virtKeys.y);
  clickAt(menus.virtKeysButton);
  const bool keysShown = testsupport::waitFor(
      [&] {
        if (!shoot()) return false;
        d = compareWindow(s, menus.virtKeys, ox, oy);
        // The menu's title row, above the new window, is the picture again.
        int picture = 0;
        for (int fx = menus.main.x; fx < menus.main.x + menus.main.w; fx++) picture += pictureAt(fx, menus.main.y + 8);
        return d.bad == 0 && picture == menus.main.w;
      },
      30);
  tvnc::keepShot(path, "tigervnc-virtkeys.png");
  ASSERT_TRUE(keysShown) << "no virtual keys window: " << d.bad << " of " << d.compared << " pixels differ, first "
                         << d.first;
  EXPECT_EQ(d.compared, menus.virtKeys.w * menus.virtKeys.h) << "the virtual keys window has no changing parts";

  // A click on its red close box closes it: the picture is back where its
  // title band was.
  const Laid& keys = menus.virtKeys;
  clickAt({keys.x + keys.w - 19, keys.y + 18});
  int back = 0;
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        if (!shoot()) return false;
        back = 0;
        for (int fx = keys.x; fx < keys.x + keys.w; fx++) back += pictureAt(fx, keys.y + 18);
        return back == keys.w;
      },
      30))
      << "the close box left the window up (" << back << " of " << keys.w << " pixels of the picture)";
}

// Video Tuning, Advanced, and the red gain's "[" and "Red" steps clicked in
// the viewer: the ADC's red gain register takes them, and the picture the
// viewer shows loses its red and gets it back, green and blue untouched.
TEST_F(TigerVncMenu, RedGainStepsLandInTheAdcAndInThePicture) {
  ASSERT_NO_FATAL_FAILURE(viewerShowsThePicture());
  Diff d;
  ASSERT_TRUE(openMenu(&d)) << "no main menu: " << d.bad << " pixels differ, first " << d.first;
  ASSERT_GT(menus.tuningButton.first, 0);
  auto showing = [&](const Laid& w) {
    return [&, laid = &w] { return shoot() && (d = compareWindow(s, *laid, ox, oy)).bad == 0; };
  };
  ASSERT_TRUE(clickUntil(menus.tuningButton, showing(menus.tuning), 30)) << "no video tuning window";
  const bool advShown = clickUntil(menus.advancedButton, showing(menus.advTune), 30);
  tvnc::keepShot(path, "tigervnc-advanced-tuning.png");
  ASSERT_TRUE(advShown) << "no advanced tuning window: " << d.bad << " pixels differ, first " << d.first;
  ASSERT_LT(TOP_ROWS, menus.advTune.y) << "the window covers the rows looked at";

  const int before = adcRegister(board.ctl({"adc", "status"}), 8);
  ASSERT_GT(before, 0);
  // In the top rows: pixels whose red, and whose green or blue, differ from the host's.
  int redOff = 0, otherOff = 0;
  auto count = [&] {
    redOff = otherOff = 0;
    for (int y = 0; y < TOP_ROWS; y++)
      for (int xx = 0; xx < PW; xx++) {
        const uint8_t* want = &top[(static_cast<size_t>(y) * PW + xx) * 3];
        const uint8_t* got = s.at(ox + xx, oy + y);
        redOff += got[0] != want[0];
        otherOff += got[1] != want[1] || got[2] != want[2];
      }
  };
  std::string status;
  EXPECT_TRUE(clickUntil(menus.redGainMin, [&] { return adcRegister(status = board.ctl({"adc", "status"}), 8) == 0; }, 15))
      << status;
  // The host's red is not all dark: most of the pixels change, and green and
  // blue stay as they were (a shot may catch the viewer mid-update, so the
  // settled picture is waited for).
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        if (!shoot()) return false;
        count();
        return redOff > PW * TOP_ROWS / 2 && otherOff == 0;
      },
      30))
      << redOff << " pixels' red changed; the red gain changed green or blue of " << otherOff;
  tvnc::keepShot(path, "tigervnc-red-gain-0.png");
  // "Red": the channel's default gain, and the picture as the host's again.
  EXPECT_TRUE(
      clickUntil(menus.redGainDefault, [&] { return adcRegister(status = board.ctl({"adc", "status"}), 8) == before; }, 15))
      << status << " (the gain was " << before << ")";
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        if (!shoot()) return false;
        count();
        return redOff == 0 && otherOff == 0;
      },
      30))
      << redOff << " pixels' red and " << otherOff << " others still differ";
}

// A viewer that only watches (another holds control) gets the "Viewing
// Only" notice and clicks its "Take control now" in each of the ways a user
// does; each time its keys reach the host from then on, and the first
// viewer takes control back with the notice's key. A way is tried again
// when the notice's four seconds ran out before the click (a loaded machine).
TEST_F(TigerVncMenu, TakeControlNowOnTheViewingOnlyNoticeTakesAClick) {
  ASSERT_TRUE(board.picture(PW, PH, busy));
  int fd = -1;
  ASSERT_TRUE(testsupport::waitFor([&] { return (fd = board.connectViewerPort()) >= 0; }, 30))
      << "rfbs does not listen";
  menus = layOutMenus();
  const Laid& notice = menus.notice;
  const winRect_t b = menus.takeControlNow;
  ASSERT_GT(b.w, 0);
  ASSERT_GT(menus.fold.first, 0);
  const std::pair<int, int> button{notice.x + b.x + b.w / 2, notice.y + b.y + b.h / 2};
  const std::pair<int, int> away{PW / 2, 40};  // the picture, under no window

  auto has = [](const std::vector<std::string>& lines, const std::string& start) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  auto hostGot = [&](const std::string& start, double seconds) {
    return has(board.hostInputUntil([&](const auto& l) { return has(l, start); }, seconds), start);
  };
  const auto first = testsupport::Viewer::connect(fd);
  ASSERT_NE(first, nullptr);
  auto firstControls = [&] {
    return testsupport::waitFor(
        [&] {
          first->tap(0xFFE2);
          return hostGot("key up RIGHTSHIFT", 1);
        },
        30);
  };
  ASSERT_TRUE(firstControls()) << "the first viewer has no control";

  ASSERT_EQ(display.startX(board.root() + "/xvfb.out"), "");
  display.startViewer(board.serverPid(), "127.0.0.1::5900", board.root() + "/viewer.out");
  ASSERT_TRUE(display.viewerOrigin(&ox, &oy)) << "no viewer window";
  ASSERT_EQ(display.focusViewer(), 0);

  // The notice up with its button plain or lit (the pointer on it).
  auto buttonLit = [&](bool lit) {
    for (int y = b.y; y < b.y + b.h; y++)
      for (int x = b.x; x < b.x + b.w; x++) {
        uint8_t want[3];
        const uint8_t px = notice.pixels[static_cast<size_t>(y) * notice.w + x];
        tvnc::rgbOf233(lit ? px ^ COLOUR_HIGHLIGHT : px, want);
        if (std::memcmp(s.at(ox + notice.x + x, oy + notice.y + y), want, 3) != 0) return false;
      }
    return true;
  };
  auto noticeUp = [&](bool lit, double seconds) {
    return testsupport::waitFor(
        [&] { return shoot() && compareWindow(s, notice, ox, oy).bad == 0 && buttonLit(lit); }, seconds);
  };
  auto at = [&](std::pair<int, int> p) {
    return std::vector<std::string>{"mousemove", std::to_string(ox + p.first), std::to_string(oy + p.second)};
  };
  auto xdo = [&](std::initializer_list<std::vector<std::string>> steps) {
    std::vector<std::string> args;
    for (auto& st : steps) args.insert(args.end(), st.begin(), st.end());
    return display.xdotool(args) == 0;
  };
  const std::vector<std::string> click = {"click", "1"}, press = {"mousedown", "1"}, release = {"mouseup", "1"};
  // Its keys reach the host (typed with the pointer off every window, which
  // would take them otherwise).
  auto watcherControls = [&] {
    if (!xdo({at({4, 4})})) return false;
    return testsupport::waitFor(
        [&] {
          display.xdotool({"key", "c"});
          return hostGot("key up C ", 1);
        },
        10);
  };

  struct Way {
    const char* name;
    std::function<bool()> clickTheButton;  // false: the notice was not up for the click
  };
  const Way ways[] = {
      {"moved onto the button, then clicked",
       [&] { return xdo({at(away), click, at(button)}) && noticeUp(true, 3) && xdo({click}); }},
      {"pressed a while on the button",
       [&] {
         return xdo({at(away), click, at(button)}) && noticeUp(true, 3) && xdo({press}) &&
                noticeUp(true, 3) && xdo({release});
       }},
      {"the notice came up under the pointer",
       [&] { return xdo({at(button), click}) && noticeUp(true, 3) && xdo({click}); }},
      {"clicked before the notice was drawn", [&] { return xdo({at(away), click, at(button), click}); }},
      {"with the band folded into the floater",
       [&] {
         if (!xdo({at(menus.fold), click})) return false;
         // The viewer's frame loses the band's rows: the display's black shows there.
         auto folded = [&] { return shoot() && s.at(ox + PW / 2, oy + PH + 16)[2] == 0; };
         if (!testsupport::waitFor(folded, 30)) return false;
         return xdo({at(away), click, at(button)}) && noticeUp(true, 3) && xdo({click});
       }},
  };
  for (const Way& way : ways) {
    // Tried again until a deadline rather than a count: on a loaded machine
    // the notice may go down and come up again between the steps.
    const bool taken = testsupport::waitFor([&] { return way.clickTheButton() && watcherControls(); }, 90);
    shoot();
    tvnc::keepShot(path, "tigervnc-take-control-now.png");
    ASSERT_TRUE(taken) << way.name << ": the notice's button took no click";
    // The first viewer takes control back: its own notice, and its key.
    first->tap('x');
    first->tap('t');
    ASSERT_TRUE(firstControls()) << way.name << ": the first viewer did not get control back";
  }
}

}  // namespace
