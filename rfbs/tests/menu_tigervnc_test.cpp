// The in-view main menu as TigerVNC's viewer shows it: a user closes the
// welcome window with a click, presses F7 twice on the viewer's keyboard,
// and a screenshot must show the menu as this unit's window code lays it
// out; a click on its "VirtKeys" button must bring up the virtual keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hw/oem.h"
#include "menus/menus.h"
#include "rfbs/client.h"
#include "rfbs/messages.h"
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
    int right = w->w;
    for (const winStep_t& o : l.items) {
      const bool fixed = laidOut(o) && !(o.varname && (o.op == wsValue || o.op == wsButton));
      const bool sameLine = o.posY < s.posY + s.sizeH && s.posY < o.posY + o.sizeH;
      if (fixed && sameLine && o.posX > s.posX) right = std::min(right, static_cast<int>(o.posX));
    }
    l.changing.push_back({s.posX, s.posY, right - s.posX, s.sizeH});
  }
  return l;
}

struct MenuLayouts {
  Laid main, virtKeys;
  std::pair<int, int> virtKeysButton;  // frame coordinates of the main menu's "VirtKeys"
  bool ipmi = false;                   // the menu has its "IPMI" button
};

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
  // The virtual keys window as its action builds it (the action itself
  // asks for a session in control, which this process is not).
  std::vector<winStep_t> keys(VIRT_KEYS_ITEMS);
  m.virtKeys = copyOf(winCreateFancy(vc.get(), keys.data(), virtKeysBuildTable(keys.data())));
  winResetAll();
  menusDiscard();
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

class TigerVncMenu : public ::testing::Test {
 protected:
  updtest::Board board;
  tvnc::Display display;

  void SetUp() override {
    for (const char* tool :
         {"/usr/bin/Xvfb", "/usr/bin/xtigervncviewer", "/usr/bin/import", "/usr/bin/nsenter", "/usr/bin/xdotool"})
      ASSERT_EQ(access(tool, X_OK), 0) << tool << " is not installed (tools/packages.txt)";
    board.start();
    MACHINE_CANNOT_IF(board.machineLacks);
    ASSERT_EQ(board.startError, "");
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
};

TEST_F(TigerVncMenu, F7TwiceOpensTheMainMenuAndItsVirtKeysButtonOpensTheVirtualKeys) {
  ASSERT_TRUE(board.picture(PW, PH, busy));
  int fd = -1;
  ASSERT_TRUE(testsupport::waitFor([&] { return (fd = board.connectViewerPort()) >= 0; }, 30)) << "rfbs does not listen";
  close(fd);
  const MenuLayouts menus = layOutMenus();
  ASSERT_GT(menus.virtKeysButton.first, 0);
  ASSERT_TRUE(menus.ipmi) << "the board's IPMI service did not answer";
  ASSERT_EQ(display.startX(board.root() + "/xvfb.out"), "");
  display.startViewer(board.serverPid(), "127.0.0.1::5900", board.root() + "/viewer.out");
  const std::string path = board.root() + "/menu.png";
  tvnc::shot_t s;

  // Where the frame lies on the display (near the origin without a window
  // manager): the picture's top left, which no window covers, is exact there.
  std::vector<uint8_t> ref(static_cast<size_t>(PW) * 160 * 3);
  for (int y = 0; y < 160; y++)
    for (int xx = 0; xx < PW; xx++) {
      const std::vector<uint8_t> px = updtest::referencePixel({32, 24, true, 255, 255, 255, 16, 8, 0}, busy(xx, y));
      std::copy(px.begin() + 1, px.end(), ref.begin() + (static_cast<size_t>(y) * PW + xx) * 3);
    }
  int ox = -1, oy = -1;
  auto topLeftAt = [&](int cx, int cy) {
    if (cx + PW > s.w || cy + 160 > s.h) return false;
    for (int y = 0; y < 160; y++)
      if (std::memcmp(s.at(cx, cy + y), &ref[static_cast<size_t>(y) * PW * 3], static_cast<size_t>(PW) * 3) != 0)
        return false;
    return true;
  };
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        if (!display.screenshot(path, &s)) return false;
        for (int cy = 0; cy <= 40; cy++)
          for (int cx = 0; cx <= 40; cx++)
            if (topLeftAt(cx, cy)) {
              ox = cx, oy = cy;
              return true;
            }
        return false;
      },
      40))
      << "the picture never showed";

  // The welcome window, closed as a user does: a click low in it. The
  // picture is back where it was.
  const auto welcomeClick = welcomeClickPoint(PW, FRAME_H);
  const int wy = welcomeClick.second;
  ASSERT_EQ(display.click(ox + welcomeClick.first, oy + wy), 0);
  auto pictureAt = [&](int fx, int fy) {
    const std::vector<uint8_t> px = updtest::referencePixel({32, 24, true, 255, 255, 255, 16, 8, 0}, busy(fx, fy));
    return std::memcmp(s.at(ox + fx, oy + fy), px.data() + 1, 3) == 0;
  };
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        if (!display.screenshot(path, &s)) return false;
        int same = 0;
        for (int fx = PW / 4; fx < PW * 3 / 4; fx++) same += pictureAt(fx, wy);
        return same == PW / 2;
      },
      30))
      << "the welcome window did not go";
  // The pointer away from where the menu comes (a button under it would
  // show its hover look), then F7 twice on the viewer's keyboard.
  ASSERT_EQ(display.move(ox + 4, oy + 4), 0);
  ASSERT_EQ(display.focusViewer(), 0);
  // The unit's phase search after the picture came shows a window that
  // takes the keys while it runs: F7 twice again when nothing came.
  Diff d;
  bool menuShown = false;
  for (int attempt = 0; attempt < 3 && !menuShown; attempt++) {
    ASSERT_EQ(display.xdotool({"key", "--delay", "60", "F7", "F7"}), 0);
    menuShown = testsupport::waitFor(
        [&] {
          if (!display.screenshot(path, &s)) return false;
          d = compareWindow(s, menus.main, ox, oy);
          return d.bad == 0;
        },
        15);
  }
  tvnc::keepShot(path, "tigervnc-menu.png");
  ASSERT_TRUE(menuShown) << "no main menu: " << d.bad << " of " << d.compared << " pixels differ, first " << d.first;
  // Every label, heading and fixed button was compared, not just the frame.
  EXPECT_EQ(fixedItemsLeftOut(menus.main), "");
  EXPECT_GT(d.compared, menus.main.w * menus.main.h * 3 / 5);

  // "VirtKeys": the main menu gives way to the virtual keys window.
  ASSERT_LT(menus.main.y + 8, menus.virtKeys.y);
  ASSERT_EQ(display.click(ox + menus.virtKeysButton.first, oy + menus.virtKeysButton.second), 0);
  ASSERT_EQ(display.move(ox + 4, oy + 4), 0);
  const bool keysShown = testsupport::waitFor(
      [&] {
        if (!display.screenshot(path, &s)) return false;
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
}

}  // namespace
