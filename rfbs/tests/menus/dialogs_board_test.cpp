// The in-view dialogs and menus against a real rfbs on the simulated board,
// seen by libvncclient viewers: the welcome window's pixels in the viewer's
// frame (laid out here by the same code, so its text, host name and
// connection kind are checked), its closing by a click that never reaches
// the host and by its own time; the mouse resync's information over PS/2;
// Disk Control's images read by the simulated host's mass-storage driver;
// the virtual keys and the KVM hot keys in the host's key log; host power
// through the board's IPMI service; colour presets in the ADC; thumbnails
// against the reference reduction; the toolbar folded from the menu; control
// taken by a view-only viewer, or asked of the local console's administrator
// (the real local console answering); and logout.
// Needs root (or user namespaces), /dev/fuse and the built boardsim.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rfb/rfbclient.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tf.h"
#include "indev/lcpipe.h"
#include "menus/menus.h"
#include "rfbs/client.h"
#include "rfbs/pixel.h"
#include "testsupport/e2e.h"
#include "testsupport/files.h"
#include "testsupport/viewer.h"
#include "update_e2e_util.h"
#include "update_viewer.h"
#include "win_testutil.h"

namespace {
constexpr double START_SECONDS = 30;
constexpr const char* LAN_IP = "10.77.2.1";
constexpr int LAN_PORT = 5800;
constexpr const char* HOSTNAME = "dialog-test-unit";
constexpr uint32_t F7 = 0xFFC4;
// The host picture of the tests that compare the viewer's frame with it.
constexpr int PICTURE_W = 1024, PICTURE_H = 768;
constexpr double TUNE_SECONDS = 40;

// The shared threaded viewer (it asks for the next update after each one),
// and what it shows of a window.
class Viewer : public testsupport::Viewer {
 public:
  // Pixels of the frame in this area that differ from the window's contents
  // converted to the viewer's format (all of them when it lies outside).
  int differences(const win_t& w) {
    const rfbPixelFormat f = format();
    pixelFormat_t fmt{};
    fmt.bitsPerPixel = f.bitsPerPixel;
    fmt.depth = f.depth;
    fmt.bigEndian = f.bigEndian;
    fmt.redMax = f.redMax, fmt.greenMax = f.greenMax, fmt.blueMax = f.blueMax;
    fmt.redShift = f.redShift, fmt.greenShift = f.greenShift, fmt.blueShift = f.blueShift;
    if (pixelFormatSetup(&fmt) != 0 || fmt.bitsPerPixel != 32) return w.w * w.h;
    int n = w.w * w.h;
    withFrame([&](int fw, int fh, const uint8_t* pixels) {
      if (w.x + w.w > fw || w.y + w.h > fh) return;
      const auto* fb = reinterpret_cast<const uint32_t*>(pixels);
      n = 0;
      for (int j = 0; j < w.h; j++)
        for (int i = 0; i < w.w; i++)
          n += fb[(w.y + j) * fw + w.x + i] != pixelValueOne(&fmt, false, w.contents->pixels[j * w.w + i]);
    });
    return n;
  }
  // The main menu, by its hot key.
  void openMenu() {
    tap(F7);
    tap(F7);
  }
  // One of the main menu's shortcuts: keys go to the window under the
  // pointer, so the pointer goes onto the (centred) menu first.
  void menuKey(uint32_t key) {
    openMenu();
    pointer(width() / 2, height() / 2, 0);
    tap(key);
  }
};
using ViewerPtr = std::unique_ptr<Viewer>;

// A window laid out here by the same code as in rfbs, for a frame of w x h:
// its place and its pixels.
struct Expected {
  win_t win{};
  std::unique_ptr<blt_t, void (*)(blt_t*)> contents{nullptr, [](blt_t* b) { bltFree(&b); }};
};
Expected layOut(int w, int h, const std::function<win_t*(vncClient_t*)>& make) {
  const ModelLayout layout(w, h);
  cfgSet("hostname", HOSTNAME);
  Expected e;
  win_t* made = make(layout.vc());
  e.win = *made;
  blt_t* copy = nullptr;
  bltCreate(&copy, made->w, made->h, 0);
  memcpy(copy->pixels, made->contents->pixels, static_cast<size_t>(made->w) * made->h);
  e.contents.reset(copy);
  e.win.contents = copy;
  return e;
}

struct Transport {
  const char* name;
  const char* config;
};

constexpr Transport USB{"usb", ""};
constexpr Transport PS2{"ps2", "ukmDisable=1\nusbMSDisable=1\n"};

// A 1440 KiB FAT image with this volume label where the unit under `root`
// keeps its disk image.
void makeDiskImage(const std::string& root, const char* label) {
  mkdir((root + "/var").c_str(), 0755);
  // mkfs.fat lives in an sbin folder, which a test's PATH may lack.
  std::string mkfs, out;
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
    if (mkfs.empty() && access((std::string(dir) + "mkfs.fat").c_str(), X_OK) == 0) mkfs = std::string(dir) + "mkfs.fat";
  ASSERT_EQ(testsupport::run({mkfs, "-C", "-n", label, root + "/var/disk-image", "1440"}, &out), 0) << out;
}

class DialogsBoard : public ::testing::Test {
 protected:
  std::unique_ptr<testsupport::Board> board;
  Transport transport = USB;

  // prepare: files put under the unit's root before it starts.
  void start(const Transport& t, const std::function<void(const std::string& root)>& prepare = {}) {
    transport = t;
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    board = std::make_unique<testsupport::Board>("rfbs-dialogs");
    board->addServerFiles();
    if (prepare) prepare(board->root());
    board->write("/etc/default-config.cfg", "passwd=dialogpw1\nvncPort=" + std::to_string(LAN_PORT) +
                                                "\nhostname=" + HOSTNAME + "\n" + t.config);
    ASSERT_EQ(board->start(START_SECONDS), "");
    ASSERT_TRUE(board->ok({"mode", "1024x768@60"}));
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return board->ctl({"ps2", "wire", "mouse"}).find("aa@") != std::string::npos; }, START_SECONDS));
    ASSERT_TRUE(board->ok({"ps2", "host", "reset"}));
    ASSERT_TRUE(board->ok({"ps2", "host", "enable"}));
    ASSERT_EQ(board->startServer(LAN_IP), "");
  }
  // The unit started (as start does) and a viewer past its welcome window;
  // null when the test was skipped or a step failed.
  ViewerPtr startWithViewer(const Transport& t, const std::function<void(const std::string& root)>& prepare = {}) {
    start(t, prepare);
    if (IsSkipped() || HasFatalFailure()) return nullptr;
    return welcomedViewer();
  }
  // The same over USB, the host showing this picture (see showPicture).
  ViewerPtr startShowing(const updtest::picture_t& picture) {
    start(USB);
    if (IsSkipped() || HasFatalFailure()) return nullptr;
    showPicture(picture);
    if (HasFatalFailure()) return nullptr;
    return welcomedViewer();
  }
  void TearDown() override {
    if (HasFailure() && board) std::cerr << "rfbs output:\n" << board->serverOutput() << "\n";
    board.reset();
  }
  std::string ctl(const std::vector<std::string>& words) { return board->ctl(words); }
  // The host shows this picture (PICTURE_W x PICTURE_H) and the unit found
  // its sampling phase, so that the viewer's frame can be compared with it.
  void showPicture(const updtest::picture_t& picture) {
    const std::string file = board->path("/picture.png");
    ASSERT_TRUE(updtest::writePng(file, PICTURE_W, PICTURE_H, picture) && board->ok({"picture", file}));
    ASSERT_TRUE(testsupport::waitFor([&] { return updtest::phaseFound(*board); }, TUNE_SECONDS))
        << ctl({"adc", "status"});
  }
  // The board's host power as its status says it ("on", "off", ...).
  std::string hostPower() {
    const std::string s = ctl({"status"});
    const size_t at = s.find("power ");
    return at == std::string::npos ? s : s.substr(at + 6, s.find('\n', at) - at - 6);
  }
  std::string via() const { return transport.name; }

  // A new viewer of the running unit (null when none connected in time).
  ViewerPtr viewer() {
    ViewerPtr v;
    testsupport::waitFor(
        [&] {
          v = std::make_unique<Viewer>();
          if (v->start(board->connectInServerNet(LAN_IP, LAN_PORT), {.password = "dialogpw1"})) return true;
          v.reset();
          return false;
        },
        START_SECONDS);
    return v;
  }
  // A new viewer whose welcome window was closed; null when a step failed.
  ViewerPtr welcomedViewer() {
    ViewerPtr v = viewer();
    if (!v) ADD_FAILURE() << "no viewer session";
    else closeWelcome(*v);
    return HasFatalFailure() ? nullptr : std::move(v);
  }

  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The key lines the host received since the last call, until there are n
  // of them (bounded).
  std::vector<std::string> hostKeys(size_t n, double seconds = 15) {
    const auto isKey = [](const std::string& line) { return line.rfind("key ", 0) == 0; };
    std::vector<std::string> keys = board->hostInputUntil(
        [&](const auto& l) { return static_cast<size_t>(std::count_if(l.begin(), l.end(), isKey)) >= n; }, seconds);
    std::erase_if(keys, [&](const std::string& line) { return !isKey(line); });
    return keys;
  }

  // The host takes v's keys (over this board's link, once the host set up
  // its keyboard). Taps of the attempts are all in by the return: one more
  // key, sent after them all, arrived after them all.
  bool hostTakesKeys(Viewer& v) {
    const std::string left = "key up LEFTSHIFT " + via(), right = "key up RIGHTSHIFT " + via();
    if (!testsupport::waitFor(
            [&] {
              v.tap(0xFFE1);
              return has(board->hostInputUntil([&](const auto& l) { return has(l, left); }, 1), left);
            },
            START_SECONDS))
      return false;
    v.tap(0xFFE2);
    return has(board->hostInputUntil([&](const auto& l) { return has(l, right); }), right);
  }

  // Takes what the viewer's keys did on the host so far off the host's input
  // (a menu key typed before its menu was up reaches the host): a key typed
  // after them, off every window, arrives after them all.
  void drainHostInput(Viewer& v) {
    const std::string right = "key up RIGHTSHIFT " + via();
    v.pointer(4, 4, 0);
    v.tap(0xFFE2);
    board->hostInputUntil([&](const auto& l) { return has(l, right); });
  }

  // Clicks there and waits (bounded) until the unit has dealt with the
  // click: a key typed after it, with the pointer off every window, reached
  // the host (which takes v's keys: see hostTakesKeys). The click has then
  // done what it does, or was taken by a window above; it is not on its way.
  bool clickDealtWith(Viewer& v, std::pair<int, int> at) {
    const std::string marker = "key up RIGHTSHIFT " + via();
    v.click(at.first, at.second);
    v.pointer(4, 4, 0);
    v.tap(0xFFE2);
    return has(board->hostInputUntil([&](const auto& l) { return has(l, marker); }), marker);
  }

  // The host's pointer follows the viewer's (the session's start-up
  // resynchronisation may drop the first positions). What the host received
  // meanwhile, empty when it never followed.
  std::vector<std::string> waitPointerReady(Viewer& v, int x, int y) {
    const std::string want = "pointer " + std::to_string(x) + " " + std::to_string(y) + " 0 " + via();
    std::vector<std::string> seen;
    for (int attempt = 0; attempt < 30; attempt++) {
      v.pointer(x, y, 0);
      const auto lines = board->hostInputUntil([&](const auto& l) { return has(l, want); }, 1);
      seen.insert(seen.end(), lines.begin(), lines.end());
      if (has(lines, want)) return seen;
    }
    return {};
  }

  // The welcome window shown to a new viewer, closed with a click. A loaded
  // unit may not take the first one (its Please wait window takes the input
  // while a phase search runs): click again while the welcome window stays.
  void closeWelcome(Viewer& v) {
    const Expected welcome = welcomeWindow(v);
    ASSERT_TRUE(shows(v, welcome.win));
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          v.click(welcome.win.x + 20, welcome.win.y + welcome.win.h - 20);
          return gone(v, welcome.win, 5);
        },
        START_SECONDS));
  }
  // The welcome window, laid out for v's frame.
  static Expected welcomeWindow(Viewer& v) {
    return layOut(v.width(), v.height(), [](vncClient_t* vc) { return vctrlWelcome(vc); });
  }
  // The information window with this text, laid out for v's frame.
  static Expected information(Viewer& v, const char* text) {
    return layOut(v.width(), v.height(), [text](vncClient_t* vc) {
      vctrlInfoWindow(vc, text, 3000);
      return vc->infoWin;
    });
  }

  ::testing::AssertionResult shows(Viewer& v, const win_t& w, double seconds = START_SECONDS) {
    if (testsupport::waitFor([&] { return v.differences(w) == 0; }, seconds)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << v.differences(w) << " pixels differ";
  }
  // Gone: most of the area is something else now.
  bool gone(Viewer& v, const win_t& w, double seconds = START_SECONDS) {
    return testsupport::waitFor([&] { return v.differences(w) > w.w * w.h / 2; }, seconds);
  }
};

TEST_F(DialogsBoard, WelcomeGreetsEachViewerUntilAClickOrTenSeconds) {
  start(USB);
  if (IsSkipped() || HasFatalFailure()) return;
  {
    // Left alone, it goes by itself.
    ViewerPtr v = viewer();
    ASSERT_TRUE(v);
    const Expected welcome = welcomeWindow(*v);
    EXPECT_TRUE(shows(*v, welcome.win));
    EXPECT_TRUE(gone(*v, welcome.win)) << "the welcome window stayed";
  }
  ViewerPtr v = viewer();
  ASSERT_TRUE(v);
  const Expected welcome = welcomeWindow(*v);
  ASSERT_TRUE(shows(*v, welcome.win));
  const win_t& w = welcome.win;
  v->click(w.x + w.w / 2, w.y + w.h - 20);
  EXPECT_TRUE(gone(*v, w, 5)) << "a click did not close the welcome window";
  // The click was the window's: the host's pointer saw none of it.
  const std::vector<std::string> host = waitPointerReady(*v, 40, 40);
  ASSERT_FALSE(host.empty()) << "the host's pointer never followed";
  const std::string pressed = "pointer " + std::to_string(w.x + w.w / 2) + " " + std::to_string(w.y + w.h - 20);
  for (const std::string& line : host) EXPECT_EQ(line.rfind(pressed, 0), std::string::npos) << line;
}

TEST_F(DialogsBoard, MouseResyncFromTheMenuSaysSoOverPs2) {
  ViewerPtr v = startWithViewer(PS2);
  if (!v) return;
  const Expected info = information(*v, "Mouse resynchronized.");
  v->menuKey('r');
  EXPECT_TRUE(shows(*v, info.win));
  EXPECT_TRUE(gone(*v, info.win)) << "the information window stayed";
}

TEST_F(DialogsBoard, DiskControlInsertsAnImageTheHostReadsAndEjectsIt) {
  ASSERT_TRUE(testsupport::installed("mkfs.fat")) << "mkfs.fat is not installed (dosfstools)";
  ViewerPtr v = startWithViewer(USB, [](const std::string& root) { makeDiskImage(root, "MENUDISK"); });
  if (!v) return;
  EXPECT_NE(ctl({"host-disk", "status"}).find("medium absent"), std::string::npos) << ctl({"host-disk", "status"});

  // Disk Control from the menu; its buttons' keys while the pointer is on it.
  v->menuKey('d');
  struct Step {
    uint32_t key;
    const char* message;
    const char* hostSees;
  } steps[] = {
      {'i', "Disk inserted, so host may now use it.", "capacity 2880 blocks of 512 bytes"},
      {'e', "Disk ejected. Re-insert before attempting use.", "medium absent"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.message);
    const Expected info = information(*v, step.message);
    // A loaded unit may give the key to its Please wait window (a phase search
    // that came back): the key is pressed again until its notice shows.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
          v->tap(step.key);
          return shows(*v, info.win, 10);
        },
        60));
    std::string status;
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return (status = ctl({"host-disk", "status"})).find(step.hostSees) != std::string::npos; }, 20))
        << status << ctl({"host-enum"});
    if (step.key == 'i') {
      const std::string boot = ctl({"host-disk", "boot"});
      EXPECT_NE(boot.find("label \"MENUDISK\""), std::string::npos) << boot;
    }
    // Keys reach the dialog again once the information went.
    EXPECT_TRUE(gone(*v, info.win));
  }
}

}  // namespace

// ---- virtual keys, every button, in the host's key log ----

#include <map>

namespace {

// Key lines as the host logs them ("+LEFTCTRL" is "key down LEFTCTRL usb").
std::vector<std::string> keyLines(const std::vector<std::string>& keys, const std::string& via) {
  std::vector<std::string> out;
  for (const std::string& k : keys) out.push_back(std::string("key ") + (k[0] == '+' ? "down " : "up ") + k.substr(1) + " " + via);
  return out;
}
std::vector<std::string> tapped(const std::string& key) { return {"+" + key, "-" + key}; }
std::vector<std::string> around(const std::string& mod, const std::vector<std::string>& inner) {
  std::vector<std::string> out{"+" + mod};
  out.insert(out.end(), inner.begin(), inner.end());
  out.push_back("-" + mod);
  return out;
}

struct VirtKeyCase {
  std::vector<const char*> clicks;  // buttons, in order
  std::vector<std::string> host;    // what the host's keyboard gets
};

const VirtKeyCase VIRT_KEYS[] = {
    {{"L-Windows"}, tapped("LEFTMETA")},
    {{"R-Windows"}, tapped("RIGHTMETA")},
    {{"App Menu"}, tapped("COMPOSE")},
    {{"Pause"}, tapped("PAUSE")},
    {{"Power"}, tapped("POWER")},
    {{"ESC"}, tapped("ESC")},
    {{"Caps"}, tapped("CAPSLOCK")},
    {{"ScrLk"}, tapped("SCROLLLOCK")},
    {{"NumLock"}, tapped("NUMLOCK")},
    // The hot key of a switch between the host and the unit: Scroll Lock twice, then space.
    {{"KVM Menu"}, {"+SCROLLLOCK", "-SCROLLLOCK", "+SCROLLLOCK", "-SCROLLLOCK", "+SPACE", "-SPACE"}},
    {{"PrtScn"}, tapped("SYSRQ")},
    {{"Shft-PrtScn"}, around("LEFTSHIFT", tapped("SYSRQ"))},
    {{"Ctrl-PrtScn"}, around("LEFTCTRL", tapped("SYSRQ"))},
    {{"Alt-PrtScn"}, around("LEFTALT", tapped("SYSRQ"))},
    {{"Alt-Tab"}, around("LEFTALT", tapped("TAB"))},
    {{"Shft-Alt-Tab"}, around("LEFTSHIFT", around("LEFTALT", tapped("TAB")))},
    {{"Alt-F4"}, around("LEFTALT", tapped("F4"))},
    {{"Ctrl-ESC"}, around("LEFTCTRL", tapped("ESC"))},
    {{"Alt-ESC"}, around("LEFTALT", tapped("ESC"))},
    // USB only on a US host (no PS/2 key of its own there).
    {{"\xA5"}, tapped("YEN")},
    {{"F1"}, tapped("F1")},
    {{"F12"}, tapped("F12")},
    // Toggles: latched until pressed again, "-RESET-", or any other key;
    // released in the window's order (left ones first, Win, Alt, Ctrl, Shift).
    {{"R-Win", "R-Win"}, {"+RIGHTMETA", "-RIGHTMETA"}},
    {{"R-Alt", "F5"}, {"+RIGHTALT", "+F5", "-F5", "-RIGHTALT"}},
    {{"L-Shft", "L-Alt", "-RESET-"}, {"+LEFTSHIFT", "+LEFTALT", "-LEFTALT", "-LEFTSHIFT"}},
    {{"R-Shft", "R-Ctrl", "L-Win", "Ctrl-Alt-Del"},
     {"+RIGHTSHIFT", "+RIGHTCTRL", "+LEFTMETA", "+LEFTCTRL", "+LEFTALT", "+DELETE", "-DELETE", "-LEFTALT",
      "-LEFTCTRL", "-LEFTMETA", "-RIGHTCTRL", "-RIGHTSHIFT"}},
};

// The virtual keys window from the menu (its shortcut while the pointer is
// on the menu), as it must show: the centre of each of its buttons in the
// frame, by its text, laid out here by the same code as in rfbs. None when
// the window never showed.
std::map<std::string, std::pair<int, int>> openVirtualKeys(Viewer& v) {
  std::vector<winStep_t> table(VIRT_KEYS_ITEMS);
  std::map<std::string, std::pair<int, int>> places;
  const Expected keys = layOut(v.width(), v.height(), [&](vncClient_t* vc) {
    win_t* win = winCreateFancy(vc, table.data(), virtKeysBuildTable(table.data()));
    for (const winStep_t& item : table)
      if (item.text && item.op != wsHidden && item.doit)
        places[item.text] = {win->x + item.posX + item.sizeW / 2, win->y + item.posY + item.sizeH / 2};
    return win;
  });
  if (testsupport::waitFor(
          [&] {
            v.menuKey('v');
            v.pointer(4, 4, 0);  // off the window: no button shows its hover look
            return testsupport::waitFor([&] { return v.differences(keys.win) == 0; }, 3);
          },
          START_SECONDS))
    return places;
  ADD_FAILURE() << "no virtual keys window: " << v.differences(keys.win) << " pixels differ";
  return {};
}

TEST_F(DialogsBoard, EveryVirtualKeyReachesTheHostAsItsKeys) {
  ViewerPtr v = startWithViewer(USB);
  if (!v) return;
  ASSERT_TRUE(hostTakesKeys(*v));
  const auto places = openVirtualKeys(*v);
  if (places.empty()) return;
  drainHostInput(*v);
  for (const VirtKeyCase& c : VIRT_KEYS) {
    SCOPED_TRACE(c.clicks.front());
    for (const char* button : c.clicks) {
      ASSERT_EQ(places.count(button), 1u) << button;
      v->click(places.at(button).first, places.at(button).second);
    }
    const std::vector<std::string> want = keyLines(c.host, "usb");
    EXPECT_EQ(hostKeys(want.size()), want);
  }
}

}  // namespace

// ---- host power and reset from a viewer, seen in the power model ----

#include <regex>

#include "hw/oem.h"
#include "rfbs/inview.h"

namespace {

// A button of a window (the toolbar, a menu) as the viewer must show it,
// laid out here by the same code as in rfbs: its place in the frame and its
// pixels.
struct BarButton {
  win_t win{};
  std::unique_ptr<blt_t, void (*)(blt_t*)> pixels{nullptr, [](blt_t* b) { bltFree(&b); }};
  std::pair<int, int> centre() const { return {win.x + win.w / 2, win.y + win.h / 2}; }
};
// The button of this step of a laid-out window.
void lookOf(const win_t& win, const winStep_t& s, BarButton& b) {
  b.win.x = win.x + s.posX, b.win.y = win.y + s.posY, b.win.w = s.sizeW, b.win.h = s.sizeH;
  blt_t* copy = nullptr;
  bltCreateSub(&copy, win.contents, s.posX, s.posY, s.sizeW, s.sizeH);
  b.pixels.reset(copy);
  b.win.contents = copy;
}

// The toolbar of a unit whose host power is wired (the board's IPMI service
// answering, or the board edition with power wiring: the same buttons).
std::map<std::string, BarButton> poweredBar(int w, int h, const std::vector<std::string>& texts) {
  std::map<std::string, BarButton> out;
  layOut(w, h, [&](vncClient_t* vc) {
    const uint8_t edition = vexa_pcard;
    vexa_pcard = 1;
    tbSetup(vc);
    vexa_pcard = edition;
    winScreenResized(vc, 0, w, h);
    win_t* bar = tbWindow();
    for (int i = 0; i < bar->numSteps; i++) {
      const winStep_t& s = bar->steps[i];
      for (const std::string& t : texts)
        if (s.op == wsButton && s.text && t == s.text) lookOf(*bar, s, out[t]);
    }
    return bar;
  });
  tbDiscard();
  return out;
}

TEST_F(DialogsBoard, ToolbarPowerAndResetSwitchTheHostThroughTheIpmiService) {
  ViewerPtr v = startWithViewer(USB);
  if (!v) return;
  // The board's IPMI service answers (the main menu offers its window).
  ASSERT_EQ(ctl({"ipmi", "power"}), "\n");
  const auto bar = poweredBar(v->width(), v->height(), {"Reset", "On/Off"});
  ASSERT_EQ(bar.size(), 2u);
  // The main menu of this board edition leaves host control to the toolbar,
  // which must offer it while a power service answers.
  for (const auto& [text, button] : bar)
    ASSERT_TRUE(shows(*v, button.win, 10))
        << "the toolbar shows no \"" << text << "\" button: " << v->differences(button.win) << " of "
        << button.win.w * button.win.h << " pixels differ";

  auto power = [&] { return hostPower(); };
  // Each press asks first; Yes (its key, the pointer on the question) does it.
  auto pressAndConfirm = [&](const BarButton& b) {
    v->click(b.centre().first, b.centre().second);
    v->pointer(v->width() / 2, v->height() / 2, 0);
    v->tap('y');
  };
  ASSERT_NE(power(), "off");
  pressAndConfirm(bar.at("On/Off"));
  EXPECT_TRUE(testsupport::waitFor([&] { return power() == "off"; }, 20)) << power();
  // Once the unit sees the host dead, the same button switches it on. The
  // button sends the command for the power as the unit sees it, so a press
  // is only made again once the one before sent its command (or none came
  // in time: it was taken by a window above, such as the phase search's).
  auto pressedCommand = [&](const BarButton& b) {
    const size_t sent = ctl({"ipmi", "power"}).size();
    pressAndConfirm(b);
    std::string log;
    const bool came = testsupport::waitFor([&] { return (log = ctl({"ipmi", "power"})).size() > sent; }, 15);
    return came && log.size() >= 2 ? log[log.size() - 2] : '\0';  // the last before the newline
  };
  EXPECT_TRUE(testsupport::waitFor([&] { return pressedCommand(bar.at("On/Off")) == '1'; }, 90))
      << ctl({"ipmi", "power"});
  EXPECT_TRUE(testsupport::waitFor([&] { return power() != "off"; }, 20)) << power();
  pressAndConfirm(bar.at("Reset"));
  std::string log;
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        log = ctl({"ipmi", "power"});
        return log.find('r') != std::string::npos;
      },
      20))
      << log;
  // Off (again while the unit had not yet seen the host go), on, the reset.
  EXPECT_TRUE(std::regex_match(log, std::regex("0+1+r\n"))) << log;
}

}  // namespace

// ---- colour presets from the advanced tuning window, in the ADC ----

namespace {

// Frame coordinates of advanced tuning items, by text or by step code,
// laid out here by the same code as in rfbs.
struct AdvancedPlaces {
  std::map<std::string, std::pair<int, int>> byText;
  std::map<int, std::pair<int, int>> byStep;
  BarButton redPlus;  // the red gain's "+", as the viewer must show it
};
AdvancedPlaces advancedPlaces(int w, int h) {
  AdvancedPlaces at;
  layOut(w, h, [&](vncClient_t* vc) {
    vctrlMainMenu(vc);
    winInvokeAction(holder.main, diVideoTuning);
    winInvokeAction(holder.tuning, diAdvancedTuning);
    win_t* win = holder.advTune;
    for (int i = 0; i < win->numSteps; i++) {
      const winStep_t& s = win->steps[i];
      const std::pair<int, int> centre{win->x + s.posX + s.sizeW / 2, win->y + s.posY + s.sizeH / 2};
      if (s.doit == vctrlAdcStep) at.byStep[s.arg] = centre;
      if (s.doit == vctrlAdcStep && s.arg == 16 + 4) lookOf(*win, s, at.redPlus);
      else if (s.text && s.doit && s.op != wsHidden) at.byText.emplace(s.text, centre);
    }
    return win;
  });
  return at;
}

int adcRegisterOf(const std::string& status, int reg) {
  const size_t at = status.find("registers ");
  if (at == std::string::npos) return -1;
  return static_cast<int>(std::strtol(status.c_str() + at + 10 + 3 * reg, nullptr, 16));
}

TEST_F(DialogsBoard, APresetKeepsTheRedGainAndBringsItBack) {
  ViewerPtr v = startWithViewer(USB);
  if (!v) return;
  const AdvancedPlaces at = advancedPlaces(v->width(), v->height());
  ASSERT_EQ(at.byStep.count(16 + 4), 1u);
  ASSERT_EQ(at.byText.count("Save->Preset"), 1u);
  ASSERT_EQ(at.byText.count("3 "), 1u);
  ASSERT_TRUE(hostTakesKeys(*v));
  auto redGain = [&] { return adcRegisterOf(ctl({"adc", "status"}), 8); };
  // The window, from the menu's shortcuts with the pointer on each window.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        v->menuKey('t');
        v->tap('a');
        v->pointer(4, 4, 0);  // off the window: its buttons look as laid out
        return testsupport::waitFor([&] { return v->differences(at.redPlus.win) == 0; }, 3);
      },
      START_SECONDS))
      << "no advanced tuning window";
  // A loaded unit's phase search shows a window that takes clicks while it
  // runs. Each click below is dealt with before the gain is read (see
  // clickDealtWith), so one that was taken is made again, and none made
  // earlier can land later: the red gain one up from where it is, kept.
  auto click = [&](std::pair<int, int> p) { return clickDealtWith(*v, p); };
  const int start = redGain();
  ASSERT_GE(start, 0);
  ASSERT_TRUE(testsupport::waitFor([&] { return click(at.byStep.at(16 + 4)) && redGain() != start; }, START_SECONDS))
      << "the red gain's \"+\" never landed";
  int kept = redGain();
  // Saved to preset 3, it says over the window. When the note did not come,
  // save mode may be on (the preset's click was taken) or off (the save
  // button's was): a step leaves save mode, or changes the gain to keep.
  const Expected saved = information(*v, "Values saved.");
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        if (click(at.byText.at("Save->Preset")) && click(at.byText.at("3 ")) && shows(*v, saved.win, 10)) return true;
        click(at.byStep.at(16 + 4));
        kept = redGain();
        return false;
      },
      3 * START_SECONDS))
      << "no \"Values saved.\" note";
  // The note goes by itself; it takes the clicks while it shows.
  ASSERT_TRUE(gone(*v, saved.win));
  // The next step changes the gain again, and preset 3 brings it back (both
  // set a value: one made again changes nothing).
  EXPECT_TRUE(testsupport::waitFor([&] { return click(at.byStep.at(16 + 0)) && redGain() == 0; }, START_SECONDS))
      << redGain();
  EXPECT_TRUE(testsupport::waitFor([&] { return click(at.byText.at("3 ")) && redGain() == kept; }, START_SECONDS))
      << redGain() << " not " << kept;
  const Expected restored = information(*v, "Values restored from preset.");
  EXPECT_TRUE(shows(*v, restored.win, 10));
}

}  // namespace

// ---- the main menu's KVM Menu: the switch's hot key on the host ----

namespace {

struct KvmCase {
  const char* config;
  std::vector<std::string> host;
};

TEST_F(DialogsBoard, KvmMenuTypesTheHotKeyOfTheConfiguredSwitch) {
  const KvmCase cases[] = {
      {"externalKvm=1\n", {"+SCROLLLOCK", "-SCROLLLOCK", "+SCROLLLOCK", "-SCROLLLOCK"}},
      {"externalKvm=2\n", {"+SCROLLLOCK", "-SCROLLLOCK", "+SCROLLLOCK", "-SCROLLLOCK"}},
      {"externalKvm=3\n", {"+SCROLLLOCK", "-SCROLLLOCK", "+SCROLLLOCK", "-SCROLLLOCK", "+SPACE", "-SPACE"}},
      {"externalKvm=4\n", {"+LEFTCTRL", "-LEFTCTRL", "+LEFTCTRL", "-LEFTCTRL", "+LEFTCTRL", "-LEFTCTRL"}},
      {"externalKvm=5\n", {"+LEFTCTRL", "-LEFTCTRL", "+LEFTCTRL", "-LEFTCTRL", "+LEFTCTRL", "-LEFTCTRL"}},
      {"externalKvm=6\n", {"+SCROLLLOCK", "-SCROLLLOCK", "+SCROLLLOCK", "-SCROLLLOCK", "+SPACE", "-SPACE"}},
      {"externalKvm=7\n", {"+SYSRQ", "-SYSRQ"}},
  };
  for (const KvmCase& c : cases) {
    SCOPED_TRACE(c.config);
    {
      ViewerPtr v = startWithViewer(Transport{"usb", c.config});
      if (!v) return;
      ASSERT_TRUE(hostTakesKeys(*v));
      // The menu's "KVM Menu" by its key, the pointer on the menu. The
      // phase search's window takes keys while it shows: again until the
      // host got something.
      const std::vector<std::string> want = keyLines(c.host, "usb");
      std::vector<std::string> got;
      for (int attempt = 0; attempt < 10 && got.empty(); attempt++) {
        v->menuKey('k');
        got = hostKeys(want.size(), 5);
      }
      // Typing started: the rest follows, later on a loaded machine.
      if (!got.empty() && got.size() < want.size()) {
        const std::vector<std::string> rest = hostKeys(want.size() - got.size());
        got.insert(got.end(), rest.begin(), rest.end());
      }
      EXPECT_EQ(got, want);
    }
    TearDown();
  }
}

}  // namespace

// ---- Disk Control's forced eject, read by the simulated host ----

namespace {

TEST_F(DialogsBoard, DiskControlForcedEjectTakesTheMediumFromTheHost) {
  ASSERT_TRUE(testsupport::installed("mkfs.fat")) << "mkfs.fat is not installed (dosfstools)";
  ViewerPtr v = startWithViewer(USB, [](const std::string& root) { makeDiskImage(root, "FORCED"); });
  if (!v) return;
  v->menuKey('d');
  const Expected inserted = information(*v, "Disk inserted, so host may now use it.");
  v->tap('i');
  ASSERT_TRUE(shows(*v, inserted.win));
  std::string status;
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return (status = ctl({"host-disk", "status"})).find("capacity 2880 blocks") != std::string::npos; }, 20))
      << status;
  ASSERT_TRUE(gone(*v, inserted.win));
  // A loaded unit may give the key to its Please wait window (a phase search
  // that came back): the key is pressed again while the host keeps the medium.
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        v->tap('F');
        return testsupport::waitFor(
            [&] { return (status = ctl({"host-disk", "status"})).find("medium absent") != std::string::npos; }, 10);
      },
      60))
      << status;
}

}  // namespace

// ---- logout from the main menu ----

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ipmi_testutil.h"

namespace {

// The main menu in a w x h frame of a viewer that takes new frame sizes,
// laid out here by the same code as in rfbs on this board (its edition:
// oemSetup marks every board so; the board's IPMI service answering) and
// handed to `look`. The menu is made once and then stays where it is, unless
// the frame shrinks around it: `resizes` are the frame sizes the session had
// since, the menu hidden.
void layOutMainMenu(const std::string& root, int w, int h, const std::vector<std::pair<int, int>>& resizes,
                    const std::function<void(const win_t& menu)>& look) {
  const BoardIpmiOpen ipmiOpen(root);
  const uint8_t edition = vexa_ebox;
  vexa_ebox = 1;
  layOut(w, h, [&](vncClient_t* vc) {
    vc->rfbSupport = FB_RESIZE;
    vctrlMainMenu(vc);
    if (!resizes.empty()) winSetVisible(holder.main, 0, 1);
    for (const auto& [rw, rh] : resizes) {
      vc->maxScreenW = rw, vc->maxScreenH = rh;
      winScreenResized(vc, 0, rw, rh);
    }
    look(*holder.main);
    return holder.main;
  });
  vexa_ebox = edition;
}
const winStep_t* menuStep(const win_t& menu, const char* text) {
  for (int i = 0; i < menu.numSteps; i++) {
    const winStep_t& s = menu.steps[i];
    if (s.op == wsButton && s.text && strcmp(s.text, text) == 0) return &s;
  }
  return nullptr;
}
// The centre of the main menu's button with this text (the menu's centre
// for null), laid out as above.
std::pair<int, int> mainMenuButton(const std::string& root, int w, int h, const char* text,
                                   const std::vector<std::pair<int, int>>& resizes = {}) {
  std::pair<int, int> at{-1, -1};
  layOutMainMenu(root, w, h, resizes, [&](const win_t& menu) {
    if (!text) at = {menu.x + menu.w / 2, menu.y + menu.h / 2};
    else if (const winStep_t* s = menuStep(menu, text))
      at = {menu.x + s->posX + s->sizeW / 2, menu.y + s->posY + s->sizeH / 2};
  });
  return at;
}
// The same button as the viewer must show it while the pointer is off it:
// its place in the frame and its pixels (none when the menu has no such button).
BarButton mainMenuButtonLook(const std::string& root, int w, int h, const char* text,
                             const std::vector<std::pair<int, int>>& resizes = {}) {
  BarButton b;
  layOutMainMenu(root, w, h, resizes, [&](const win_t& menu) {
    if (const winStep_t* s = menuStep(menu, text)) lookOf(menu, *s, b);
  });
  return b;
}

// Clicks the main menu's button once, after opening the menu until the
// button shows: the phase search's window takes keys and clicks while it
// runs, and a click made again could undo the first (a toggle). False when
// the button never showed.
bool clickOnMenu(Viewer& v, const BarButton& button) {
  const bool shown = testsupport::waitFor(
      [&] {
        v.pointer(4, 4, 0);  // off the menu: its buttons look as laid out
        v.openMenu();
        return testsupport::waitFor([&] { return v.differences(button.win) == 0; }, 3);
      },
      START_SECONDS);
  if (shown) v.click(button.centre().first, button.centre().second);
  return shown;
}

// The session processes of rfbs (children titled "NET").
int sessions(pid_t server) {
  int n = 0;
  for (const testsupport::childProcess& child : testsupport::childrenOf(server)) n += child.title == "NET";
  return n;
}

TEST_F(DialogsBoard, MainMenuLogoutEndsTheSession) {
  ViewerPtr v = startWithViewer(USB);
  if (!v) return;
  const BarButton logout = mainMenuButtonLook(board->root(), v->width(), v->height(), "Logout");
  ASSERT_GT(logout.win.w, 0);
  ASSERT_TRUE(testsupport::waitFor([&] { return sessions(board->serverPid()) == 1; }, START_SECONDS));
  // A phase search's window may take the click; a logout clicked again is
  // harmless, so the menu is opened and clicked until the session ends.
  bool menuShown = true;
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        if (sessions(board->serverPid()) == 0) return true;
        menuShown = clickOnMenu(*v, logout);
        return menuShown && testsupport::waitFor([&] { return sessions(board->serverPid()) == 0; }, 5);
      },
      2 * START_SECONDS))
      << "the session did not end; the main menu " << (menuShown ? "showed" : "did not show");
}

}  // namespace

// ---- thumbnails from the main menu and the toolbar, ended by a click ----

#include "rfbs/screen.h"

namespace dialogs_board_test {

namespace {

// Gradients (no two neighbouring pixels alike, so every halving averages),
// a white square and a block of one colour over whole tiles.
uint32_t thumbnailPicture(int x, int y) {
  if (x >= 100 && x < 164 && y >= 100 && y < 164) return 0xFFFFFF;
  if (x >= 512 && x < 768 && y >= 256 && y < 512) return 0x3060A0;
  return static_cast<uint32_t>(64 + (x * 3) % 192) << 16 | static_cast<uint32_t>(64 + (y * 5) % 192) << 8 |
         static_cast<uint32_t>(64 + ((x + y) * 2) % 192);
}

updtest::format_t formatOf(const rfbPixelFormat& f) {
  return {f.bitsPerPixel, f.depth, f.bigEndian != 0, f.redMax, f.greenMax, f.blueMax,
          f.redShift,     f.greenShift, f.blueShift};
}

// The view shows this reference frame, exactly this size.
bool showsFrame(Viewer& v, const updtest::frame_t& want, int w, int h, std::string* why, double seconds) {
  const updtest::format_t f = formatOf(v.format());
  const updtest::expected_t at = [&want, w](int x, int y) { return want[static_cast<size_t>(y) * w + x]; };
  return testsupport::waitFor([&] { return updtest::frameShows(v, f, w, h, at, true, why); }, seconds);
}

// How a thumbnail is asked for: the main menu's key or button, or the
// toolbar's button.
enum class ThumbnailBy { MenuKey, MenuButton, ToolbarButton };
struct ThumbnailCase {
  int scale;
  ThumbnailBy by;
  uint32_t key;      // MenuKey
  const char* text;  // the buttons
};

TEST_F(DialogsBoard, ThumbnailsShowThePictureReducedUntilAClickBringsTheFullViewBack) {
  // This board's toolbar has no "÷4": its host power goes through the IPMI service.
  const ThumbnailCase cases[] = {
      {2, ThumbnailBy::MenuButton, 0, "\xF7 2 "},
      {2, ThumbnailBy::MenuKey, '2', nullptr},
      {4, ThumbnailBy::MenuButton, 0, "\xF7 4 "},
      {4, ThumbnailBy::MenuKey, '4', nullptr},
      {8, ThumbnailBy::MenuButton, 0, "\xF7 8 "},
      {8, ThumbnailBy::MenuKey, '8', nullptr},
      {8, ThumbnailBy::ToolbarButton, 0, "\xF7" "8"},
      {16, ThumbnailBy::MenuButton, 0, "\xF7 16 "},
      {16, ThumbnailBy::MenuKey, '6', nullptr},
  };
  ViewerPtr v = startShowing(thumbnailPicture);
  if (!v) return;
  const int fullW = v->width(), fullH = v->height();
  ASSERT_EQ(fullW, PICTURE_W);
  ASSERT_EQ(fullH, PICTURE_H + 32) << "no toolbar band below the picture";
  const updtest::frame_t full =
      updtest::reference(1, thumbnailPicture, PICTURE_W, PICTURE_H, fullW, fullH, PICTURE_H);
  const auto bar = poweredBar(fullW, fullH, {"Reset", "On/Off", "\xF7" "8"});
  ASSERT_EQ(bar.size(), 3u);
  std::string why;
  ASSERT_TRUE(showsFrame(*v, full, fullW, fullH, &why, START_SECONDS)) << why << "\n" << ctl({"adc", "status"});
  ASSERT_TRUE(hostTakesKeys(*v));

  // The frame sizes the session had: a menu that no longer fits a thumbnail
  // moves to the top left corner and stays there.
  std::vector<std::pair<int, int>> resizes;
  for (const ThumbnailCase& c : cases) {
    SCOPED_TRACE("scale " + std::to_string(c.scale) + (c.text ? std::string(" by \"") + c.text + "\"" : " by its key"));
    const int w = PICTURE_W / c.scale, h = PICTURE_H / c.scale;
    std::pair<int, int> target{-1, -1};
    if (c.by == ThumbnailBy::ToolbarButton) target = bar.at(c.text).centre();
    else target = mainMenuButton(board->root(), fullW, fullH, c.text, resizes);  // the key: on the menu
    ASSERT_GE(target.first, 0);
    // The phase search's window may take the first try on a loaded machine.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          if (c.by != ThumbnailBy::ToolbarButton) {
            v->openMenu();
          }
          if (c.by == ThumbnailBy::MenuKey) {
            v->pointer(target.first, target.second, 0);
            v->tap(c.key);
          } else {
            v->click(target.first, target.second);
          }
          return testsupport::waitFor([&] { return v->width() == w; }, 5);
        },
        START_SECONDS))
        << "the view stayed " << v->width() << "x" << v->height();
    resizes.insert(resizes.end(), {{w, h}, {fullW, fullH}});
    // The whole frame is the picture reduced: no toolbar band, no menu.
    const updtest::frame_t reduced = updtest::reference(c.scale, thumbnailPicture, PICTURE_W, PICTURE_H, w, h);
    EXPECT_TRUE(showsFrame(*v, reduced, w, h, &why, START_SECONDS)) << why;
    // Keys and a button press go nowhere; the release ends the thumbnail.
    v->tap('q');
    v->pointer(w / 2, h / 2, 0);
    v->pointer(w / 2, h / 2, 1);
    v->pointer(w / 3, h / 3, 1);
    v->pointer(w / 3, h / 3, 0);
    EXPECT_TRUE(showsFrame(*v, full, fullW, fullH, &why, START_SECONDS)) << "back at full size: " << why;
    for (const auto& [text, b] : bar)
      EXPECT_TRUE(shows(*v, b.win, 10)) << "the toolbar shows no \"" << text << "\" button";
    v->tap(0xFFE2);
    const std::vector<std::string> host =
        board->hostInputUntil([&](const auto& l) { return has(l, "key up RIGHTSHIFT usb"); });
    ASSERT_TRUE(has(host, "key up RIGHTSHIFT usb"));
    for (const std::string& line : host) {
      EXPECT_EQ(line.find(" Q "), std::string::npos) << "a thumbnail passed a key on: " << line;
      EXPECT_EQ(line.rfind("pointer " + std::to_string(w / 3) + " " + std::to_string(h / 3) + " 1", 0), std::string::npos)
          << "a thumbnail passed a button on: " << line;
    }
    if (HasFatalFailure()) return;
  }
}

// ---- the main menu's Topbar: the toolbar band folds into the floater ----

// The main menu stays open after "Topbar": Escape on it closes it, and the
// pointer goes off every window (no button keeps a hover look).
void closeMenu(Viewer& v) {
  v.pointer(v.width() / 2, v.height() / 2, 0);
  v.tap(0xFF1B);
  v.pointer(4, 4, 0);
}

TEST_F(DialogsBoard, MainMenuTopbarFoldsTheBandIntoTheFloaterAndBack) {
  ViewerPtr v = startShowing(thumbnailPicture);
  if (!v) return;
  const int banded = PICTURE_H + 32;
  ASSERT_EQ(v->height(), banded);
  const auto bar = poweredBar(PICTURE_W, banded, {"Reset", "On/Off"});
  ASSERT_EQ(bar.size(), 2u);
  Expected floater = layOut(PICTURE_W, banded, [](vncClient_t* vc) {
    tbSetup(vc);
    topbarStartFloater(vc, 1);
    return tbFloaterWindow();
  });
  tbDiscard();
  const win_t& fw = floater.win;
  ASSERT_GT(fw.w, 0);

  // Folded: the frame loses the band's rows, and the floater sits on whole
  // tiles somewhere over the picture, which shows everywhere else.
  const BarButton fold = mainMenuButtonLook(board->root(), PICTURE_W, banded, "Topbar");
  ASSERT_GT(fold.win.w, 0);
  ASSERT_TRUE(clickOnMenu(*v, fold)) << "no main menu: " << v->differences(fold.win) << " pixels differ";
  ASSERT_TRUE(testsupport::waitFor([&] { return v->height() == PICTURE_H; }, START_SECONDS))
      << "the frame stayed " << v->width() << "x" << v->height();
  closeMenu(*v);
  win_t at = fw;
  const bool found = testsupport::waitFor(
      [&] {
        for (at.y = 0; at.y + fw.h <= PICTURE_H; at.y += 16)
          for (at.x = 0; at.x + fw.w <= PICTURE_W; at.x += 16)
            if (v->differences(at) == 0) return true;
        return false;
      },
      START_SECONDS);
  ASSERT_TRUE(found) << "no floater in the frame";
  updtest::frame_t folded = updtest::reference(1, thumbnailPicture, PICTURE_W, PICTURE_H, PICTURE_W, PICTURE_H);
  for (int y = at.y; y < at.y + fw.h; y++)
    for (int x = at.x; x < at.x + fw.w; x++) folded[static_cast<size_t>(y) * PICTURE_W + x].reset();
  std::string why;
  EXPECT_TRUE(showsFrame(*v, folded, PICTURE_W, PICTURE_H, &why, START_SECONDS)) << why;

  // Unfolded from the menu again: the band is back below the picture.
  const BarButton unfold = mainMenuButtonLook(board->root(), PICTURE_W, banded, "Topbar", {{PICTURE_W, PICTURE_H}});
  ASSERT_TRUE(clickOnMenu(*v, unfold)) << "no main menu: " << v->differences(unfold.win) << " pixels differ";
  ASSERT_TRUE(testsupport::waitFor([&] { return v->height() == banded; }, START_SECONDS))
      << "the frame stayed " << v->width() << "x" << v->height();
  closeMenu(*v);
  for (const auto& [text, b] : bar) EXPECT_TRUE(shows(*v, b.win, 10)) << "the toolbar shows no \"" << text << "\" button";
  const updtest::frame_t full = updtest::reference(1, thumbnailPicture, PICTURE_W, PICTURE_H, PICTURE_W, banded, PICTURE_H);
  EXPECT_TRUE(showsFrame(*v, full, PICTURE_W, banded, &why, START_SECONDS)) << "no floater left: " << why;
}

// ---- where the floater lands when the band folds ----

// Every tile one colour, no two neighbours alike: a block of tiles is calm
// only where its tiles share a colour, so here none is.
uint32_t busyPicture(int x, int y) {
  return static_cast<uint32_t>(64 + x / 16 % 24 * 8) << 16 | static_cast<uint32_t>(64 + y / 16 % 24 * 8) << 8 | 0x80;
}
// That above (for the phase search), black below.
uint32_t darkBelowPicture(int x, int y) { return y < PICTURE_H / 2 ? busyPicture(x, y) : 0; }

// The floater goes to the calm bottom-right corner of the frame it lives in
// after folding (one tile in), or two tiles in on a busy picture.
TEST_F(DialogsBoard, TheFloaterLandsInTheFoldedFrameNearTheBottomRight) {
  struct Case {
    const char* what;
    updtest::picture_t picture;
    int x, y;
  } cases[] = {
      {"busy", busyPicture, 928, 704},
      {"black below", darkBelowPicture, 944, 720},
  };
  ViewerPtr v = startShowing(cases[0].picture);
  if (!v) return;
  const int banded = PICTURE_H + 32;
  Expected floater = layOut(PICTURE_W, banded, [](vncClient_t* vc) {
    tbSetup(vc);
    topbarStartFloater(vc, 1);
    return tbFloaterWindow();
  });
  tbDiscard();
  const BarButton fold = mainMenuButtonLook(board->root(), PICTURE_W, banded, "Topbar");
  const BarButton unfold = mainMenuButtonLook(board->root(), PICTURE_W, banded, "Topbar", {{PICTURE_W, PICTURE_H}});
  ASSERT_GT(fold.win.w, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (&c != &cases[0]) {
      ASSERT_NO_FATAL_FAILURE(showPicture(c.picture));
    }
    ASSERT_EQ(v->height(), banded);
    // The unit captured the picture's bottom-right part, where the floater
    // is placed by it.
    updtest::frame_t corner = updtest::reference(1, c.picture, PICTURE_W, PICTURE_H, PICTURE_W, banded, PICTURE_H);
    for (int y = 0; y < banded; y++)
      for (int x = 0; x < PICTURE_W; x++)
        if (x < PICTURE_W - 128 || y < PICTURE_H - 128 || y >= PICTURE_H) corner[static_cast<size_t>(y) * PICTURE_W + x].reset();
    std::string why;
    ASSERT_TRUE(showsFrame(*v, corner, PICTURE_W, banded, &why, START_SECONDS)) << why;
    ASSERT_TRUE(clickOnMenu(*v, fold)) << "no main menu: " << v->differences(fold.win) << " pixels differ";
    ASSERT_TRUE(testsupport::waitFor([&] { return v->height() == PICTURE_H; }, START_SECONDS))
        << "the frame stayed " << v->width() << "x" << v->height();
    closeMenu(*v);
    win_t at = floater.win;
    at.x = c.x, at.y = c.y;
    const bool there = testsupport::waitFor([&] { return v->differences(at) == 0; }, START_SECONDS);
    if (!there)
      for (at.y = 0; at.y + at.h <= PICTURE_H; at.y += 16)
        for (at.x = 0; at.x + at.w <= PICTURE_W; at.x += 16)
          if (v->differences(at) == 0) ADD_FAILURE() << "the floater is at " << at.x << "," << at.y;
    EXPECT_TRUE(there) << "no floater at " << c.x << "," << c.y;
    ASSERT_TRUE(clickOnMenu(*v, unfold)) << "no main menu: " << v->differences(unfold.win) << " pixels differ";
    ASSERT_TRUE(testsupport::waitFor([&] { return v->height() == banded; }, START_SECONDS))
        << "the frame stayed " << v->width() << "x" << v->height();
    closeMenu(*v);
  }
}

// ---- the main menu's Take control: a view-only viewer's keys reach the host ----

TEST_F(DialogsBoard, AViewOnlyViewerTakesControlFromTheMainMenu) {
  ViewerPtr first = startWithViewer(USB);
  if (!first) return;
  ASSERT_TRUE(hostTakesKeys(*first));
  ViewerPtr second = welcomedViewer();
  if (!second) return;
  // Typed on both, then a marker from the one that must reach the host: what
  // the host got meanwhile.
  auto typed = [&](Viewer& a, uint32_t ka, Viewer& b, uint32_t kb, Viewer& marker) {
    a.tap(ka);
    b.tap(kb);
    marker.tap(0xFFE2);
    return board->hostInputUntil([&](const auto& l) { return has(l, "key up RIGHTSHIFT usb"); });
  };
  std::vector<std::string> host = typed(*first, 'a', *second, 'b', *first);
  ASSERT_TRUE(has(host, "key up RIGHTSHIFT usb")) << "the first viewer has no control";
  EXPECT_TRUE(has(host, "key down A usb"));
  EXPECT_FALSE(has(host, "key down B usb")) << "the second viewer typed without control";

  const auto take = mainMenuButton(board->root(), second->width(), second->height(), "Take control");
  ASSERT_GE(take.first, 0);
  // Its "Viewing Only" notice, modal, may take the first click.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        second->openMenu();
        second->click(take.first, take.second);
        second->pointer(4, 4, 0);  // off the windows, back to typing
        second->tap('c');
        return has(board->hostInputUntil([&](const auto& l) { return has(l, "key up C usb"); }, 3), "key down C usb");
      },
      START_SECONDS))
      << "the second viewer's keys never reached the host";
  // Control moved: the first viewer now only watches.
  host = typed(*first, 'd', *second, 'e', *second);
  ASSERT_TRUE(has(host, "key up RIGHTSHIFT usb")) << "the second viewer lost control again";
  EXPECT_TRUE(has(host, "key down E usb"));
  EXPECT_FALSE(has(host, "key down D usb")) << "the first viewer kept control";
}

// ---- ask for control under the local console's veto: the band brings the answer ----

// The local console, run as the unit runs it, on the started board; stopped
// when it goes.
class LocalConsole {
 public:
  explicit LocalConsole(testsupport::Board& board) {
    const char* previous = getenv("UNIT_ROOT");
    const std::string saved = previous ? previous : "";
    setenv("UNIT_ROOT", board.root().c_str(), 1);
    const int out = open(board.path("/var/log/localcon.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_ = testsupport::spawn({testsupport::binDir() + "/localcon", "-d", "-w"}, out);
    if (out >= 0) close(out);
    if (previous)
      setenv("UNIT_ROOT", saved.c_str(), 1);
    else
      unsetenv("UNIT_ROOT");
    ready_ = pid_ > 0 && testsupport::waitFor([&] { return access(board.path(LOCALCON_PIPE).c_str(), F_OK) == 0; },
                                              START_SECONDS);
  }
  ~LocalConsole() { testsupport::terminate(pid_, 10); }
  LocalConsole(const LocalConsole&) = delete;
  LocalConsole& operator=(const LocalConsole&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = 0;
  bool ready_ = false;
};

// With osdVeto set, a viewer asks for control from the main menu (which
// closes) and the local administrator answers on the local monitor. With
// the menu closed the toolbar's refresh alone brings the answer: "Asking
// local administrator..." goes, and the viewer controls the host, or is told
// it was refused and does not.
TEST_F(DialogsBoard, TheLocalAdministratorsAnswerComesThroughTheBandWithTheMenuClosed) {
  constexpr Transport VETO{"usb", "osdVeto=1\n"};
  ViewerPtr v = startWithViewer(VETO);
  if (!v) return;
  const LocalConsole console(*board);
  ASSERT_TRUE(console.ready()) << testsupport::readFile(board->path("/var/log/localcon.out"));
  const auto take = mainMenuButton(board->root(), v->width(), v->height(), "Take control");
  ASSERT_GE(take.first, 0);
  const Expected asking = information(*v, "Asking local administrator for access...");
  const Expected refused = information(*v, "Local administrator REFUSED your access to system!");
  const std::string typed = "key down C " + via();
  auto controls = [&](double seconds) {
    v->pointer(4, 4, 0);  // off the windows, which would take the keys
    v->tap('c');
    return has(board->hostInputUntil([&](const auto& l) { return has(l, typed); }, seconds), typed);
  };
  ASSERT_FALSE(controls(3)) << "the viewer controls the host before the local administrator let it";

  struct Answer {
    const char* name;
    std::vector<std::string> keys;  // on the local keyboard, at the request's "Yes" / "No"
    bool granted;
  };
  const Answer answers[] = {{"refused", {"DOWN", "ENTER"}, false}, {"granted", {"ENTER"}, true}};
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    // The menu's button asks; the menu closes and the viewer waits, told so.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          v->openMenu();
          v->click(take.first, take.second);
          return shows(*v, asking.win, 5);
        },
        START_SECONDS))
        << "no request for control";
    // The local monitor shows the request.
    auto requested = [&] { return ctl({"osd", "--text"}).find("Remote user would like") != std::string::npos; };
    ASSERT_TRUE(testsupport::waitFor(requested, START_SECONDS)) << ctl({"osd", "--text"});
    for (const std::string& key : a.keys) ASSERT_TRUE(board->ok({"local-key", key})) << key;
    // Nothing from the viewer now: the band's refresh takes the answer. A
    // refusal replaces the text (the window looks much the same otherwise).
    if (a.granted) {
      EXPECT_TRUE(gone(*v, asking.win)) << "\"Asking local administrator...\" stayed";
      EXPECT_TRUE(controls(START_SECONDS)) << "the viewer's keys never reached the host";
    } else {
      EXPECT_TRUE(shows(*v, refused.win)) << "no refusal shown";
      EXPECT_FALSE(controls(3)) << "the viewer controls the host although refused";
    }
  }
}

// ---- the virtual key "¥" by the host's keyboard layout ----

// The yen key is the Japanese layout's; elsewhere it has a USB usage but no
// PS/2 key, so a PS/2 host of another layout gets nothing.
TEST_F(DialogsBoard, TheYenVirtualKeyReachesTheHostByItsLayout) {
  struct YenCase {
    Transport link;
    std::vector<std::string> host;
  };
  const YenCase cases[] = {
      {{"ps2", "ukmDisable=1\nusbMSDisable=1\nkbdLocale=1\n"}, tapped("YEN")},
      {{"usb", "kbdLocale=1\n"}, tapped("YEN")},
      {PS2, {}},
  };
  for (const YenCase& c : cases) {
    SCOPED_TRACE(std::string(c.link.name) + " " + c.link.config);
    {
      ViewerPtr v = startWithViewer(c.link);
      if (!v) return;
      ASSERT_TRUE(hostTakesKeys(*v));
      const auto places = openVirtualKeys(*v);
      if (places.empty()) return;
      drainHostInput(*v);
      // A key typed after it, off the window, closes what the host got. The
      // phase search's window may take a click on a loaded machine: again
      // while a host that must get the key got nothing.
      const std::string marker = "key up RIGHTSHIFT " + via();
      std::vector<std::string> got;
      for (int attempt = 0; attempt < 5 && (attempt == 0 || (got.empty() && !c.host.empty())); attempt++) {
        v->click(places.at("\xA5").first, places.at("\xA5").second);
        v->pointer(4, 4, 0);
        v->tap(0xFFE2);
        for (const std::string& line : board->hostInputUntil([&](const auto& l) { return has(l, marker); }))
          if (line.rfind("key ", 0) == 0 && line.find("RIGHTSHIFT") == std::string::npos) got.push_back(line);
      }
      EXPECT_EQ(got, keyLines(c.host, via()));
    }
    TearDown();
  }
}

// ---- the main menu's Power Cycle, through the board's IPMI service ----

// The main menu of a unit whose edition shows host control there, built in
// the test's process (windows drawn into the model viewer, timers on the
// real clock), this session holding control, with the IPMI client open to
// the board under `root`. This board's own edition leaves host control to
// the toolbar, so its rfbs offers no "Power Cycle" to a viewer.
class HostControlMenu {
 public:
  explicit HostControlMenu(const std::string& root) : ipmi_(root), edition_(vexa_ebox) {
    vexa_ebox = 0;
    muxSetup();
    winResetAll();
    menusDiscard();
    previous_ = winSetOutput(&modelOutput());
    viewer().reset(1024, 800);
    s_ = screenMap();
    screen = s_;
    vc_.maxScreenW = 1024;
    vc_.maxScreenH = 800;
    vc_.slot = 0;
    s_->slots[0].pid = getpid();
    s_->slots[0].flags = SLOT_HAS_CONTROL;
  }
  ~HostControlMenu() {
    winResetAll();
    menusDiscard();
    winSetOutput(previous_);
    screen = nullptr;
    screenUnmap(s_);
    vexa_ebox = edition_;
  }
  HostControlMenu(const HostControlMenu&) = delete;
  HostControlMenu& operator=(const HostControlMenu&) = delete;

  // "Power Cycle" pressed and its question answered Yes; false when the
  // menu has no such button or nothing asked.
  bool powerCycle() {
    vctrlMainMenu(&vc_);
    if (winInvokeAction(holder.main, vctrlPowerCycle) != 0 || !holder.confirm) return false;
    return message(holder.confirm) == "Are you sure you want to POWER CYCLE this host?" &&
           winInvokeAction(holder.confirm, vctrlConfirmYes) == 0;
  }
  // "Operation Confirmed" dismissed by its button.
  bool dismiss() { return holder.confirmed && winInvokeAction(holder.confirmed, winCloseCb) == 0; }
  // What "Operation Confirmed" says, once its due timers ran.
  std::string confirmed() {
    int64_t mark = clockNowMs();
    muxTimersOperate(&mark);
    return holder.confirmed && (holder.confirmed->flags & WIN_VISIBLE) ? message(holder.confirmed) : "";
  }

 private:
  static std::string message(win_t* win) {
    const winStep_t* msg = winFindStep(win, "msg");
    return msg ? (msg->buf[0] ? msg->buf : msg->text) : "";
  }
  BoardIpmiOpen ipmi_;
  uint8_t edition_;
  const winOutput_t* previous_ = nullptr;
  screen_t* s_ = nullptr;
  vncClient_t vc_{};
};

// The board's kernel log from byte `from` on.
std::string boardLogFrom(testsupport::Board& b, size_t from) {
  const std::string log = testsupport::readFile(b.path("/var/log/boardsim.log"));
  return from < log.size() ? log.substr(from) : "";
}

TEST_F(DialogsBoard, MainMenuPowerCycleTurnsTheHostOffAndOnThroughTheIpmiService) {
  start(USB);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(ctl({"ipmi", "power"}), "\n");
  ASSERT_EQ(hostPower(), "on");
  HostControlMenu menu(board->root());
  size_t mark = testsupport::readFile(board->path("/var/log/boardsim.log")).size();
  ASSERT_TRUE(menu.powerCycle());
  EXPECT_EQ(menu.confirmed(), "Power cycle started.");
  EXPECT_EQ(ctl({"ipmi", "power"}), "c\n");
  const std::regex offThenOn("host power off\n(.*\n)*.*host power on\n");
  std::string log;
  EXPECT_TRUE(testsupport::waitFor([&] { return std::regex_search(log = boardLogFrom(*board, mark), offThenOn); }, 10))
      << log;
  EXPECT_TRUE(testsupport::waitFor([&] { return hostPower() == "on"; }, 10)) << "the host did not start again: " << hostPower();

  // A cycle the service does not acknowledge: 5 s later the menu powers the
  // host on again. Here the host is off and the service answers wrongly to
  // the cycle, then properly again.
  ASSERT_TRUE(board->ok({"power", "off"}));
  ASSERT_TRUE(testsupport::waitFor([&] { return hostPower() == "off"; }, 10)) << hostPower();
  ASSERT_TRUE(board->ok({"ipmi", "wrong"}));
  mark = testsupport::readFile(board->path("/var/log/boardsim.log")).size();
  ASSERT_TRUE(menu.powerCycle());
  EXPECT_EQ(menu.confirmed(), "Power cycle started.");
  EXPECT_EQ(hostPower(), "off") << "an unacknowledged cycle switched the host";
  ASSERT_TRUE(board->ok({"ipmi", "normal"}));
  std::string said;
  EXPECT_TRUE(testsupport::waitFor([&] { return (said = menu.confirmed()) == "Restoring power."; }, 10)) << said;
  EXPECT_TRUE(testsupport::waitFor([&] { return hostPower() == "on"; }, 10)) << hostPower();
  EXPECT_NE(boardLogFrom(*board, mark).find("host power on"), std::string::npos);
  EXPECT_EQ(ctl({"ipmi", "power"}), "c1\n");

  // The same with the notice dismissed at once: the host still comes back.
  ASSERT_TRUE(board->ok({"power", "off"}));
  ASSERT_TRUE(testsupport::waitFor([&] { return hostPower() == "off"; }, 10)) << hostPower();
  ASSERT_TRUE(board->ok({"ipmi", "wrong"}));
  ASSERT_TRUE(menu.powerCycle());
  ASSERT_TRUE(menu.dismiss());
  EXPECT_EQ(menu.confirmed(), "");
  ASSERT_TRUE(board->ok({"ipmi", "normal"}));
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        menu.confirmed();  // runs the due timers
        return hostPower() == "on";
      },
      15))
      << "a dismissed power cycle left the host " << hostPower();
}

}  // namespace

}  // namespace dialogs_board_test
