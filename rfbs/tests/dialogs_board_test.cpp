// The welcome window, the information window and the disk dialog against a
// real rfbs on the simulated board, seen by a libvncclient viewer: the
// welcome window's pixels in the viewer's frame (laid out here by the same
// code, so its text, host name and connection kind are checked), its closing
// by a click that never reaches the host and by its own time; the mouse
// resync's information over PS/2; and an image inserted and ejected from
// Disk Control, read by the simulated host's mass-storage driver.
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
#include "menus/menus.h"
#include "rfbs/client.h"
#include "rfbs/pixel.h"
#include "testsupport/e2e.h"
#include "testsupport/files.h"
#include "testsupport/viewer.h"
#include "win_testutil.h"

namespace {
constexpr double START_SECONDS = 30;
constexpr const char* LAN_IP = "10.77.2.1";
constexpr int LAN_PORT = 5800;
constexpr const char* HOSTNAME = "dialog-test-unit";
constexpr uint32_t F7 = 0xFFC4;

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
};
using ViewerPtr = std::unique_ptr<Viewer>;

// A window laid out here by the same code as in rfbs, for a frame of w x h:
// its place and its pixels.
struct Expected {
  win_t win{};
  std::unique_ptr<blt_t, void (*)(blt_t*)> contents{nullptr, [](blt_t* b) { bltFree(&b); }};
};
Expected layOut(int w, int h, const std::function<win_t*(vncClient_t*)>& make) {
  winResetAll();
  menusDiscard();
  const winOutput_t* previous = winSetOutput(&modelOutput());
  viewer().reset(w, h);
  auto vc = std::make_unique<vncClient_t>();
  vc->maxScreenW = w;
  vc->maxScreenH = h;
  cfgSet("hostname", HOSTNAME);
  Expected e;
  win_t* made = make(vc.get());
  e.win = *made;
  blt_t* copy = nullptr;
  bltCreate(&copy, made->w, made->h, 0);
  memcpy(copy->pixels, made->contents->pixels, static_cast<size_t>(made->w) * made->h);
  e.contents.reset(copy);
  e.win.contents = copy;
  winResetAll();
  menusDiscard();
  winSetOutput(previous);
  return e;
}

struct Transport {
  const char* name;
  const char* config;
};

constexpr Transport USB{"usb", ""};
constexpr Transport PS2{"ps2", "ukmDisable=1\nusbMSDisable=1\n"};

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
  void TearDown() override {
    if (HasFailure() && board) std::cerr << "rfbs output:\n" << board->serverOutput() << "\n";
    board.reset();
  }
  std::string ctl(const std::vector<std::string>& words) { return board->ctl(words); }
  std::string via() const { return transport.name; }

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

  // What the host received since the last call, until `enough` holds (bounded).
  std::vector<std::string> hostUntil(const std::function<bool(const std::vector<std::string>&)>& enough,
                                     double seconds = 15) {
    std::vector<std::string> lines;
    testsupport::waitFor(
        [&] {
          std::istringstream in(ctl({"host-input"}));
          for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
          return enough(lines);
        },
        seconds);
    return lines;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // The host's pointer follows the viewer's (the session's start-up
  // resynchronisation may drop the first positions). What the host received
  // meanwhile, empty when it never followed.
  std::vector<std::string> waitPointerReady(Viewer& v, int x, int y) {
    const std::string want = "pointer " + std::to_string(x) + " " + std::to_string(y) + " 0 " + via();
    std::vector<std::string> seen;
    for (int attempt = 0; attempt < 30; attempt++) {
      v.pointer(x, y, 0);
      const auto lines = hostUntil([&](const auto& l) { return has(l, want); }, 1);
      seen.insert(seen.end(), lines.begin(), lines.end());
      if (has(lines, want)) return seen;
    }
    return {};
  }

  // The welcome window shown to a new viewer, closed with a click. A loaded
  // unit may not take the first one (its Please wait window takes the input
  // while a phase search runs): click again while the welcome window stays.
  void closeWelcome(Viewer& v) {
    const Expected welcome = layOut(v.width(), v.height(), [](vncClient_t* vc) { return vctrlWelcome(vc); });
    ASSERT_TRUE(shows(v, welcome.win)) << v.differences(welcome.win) << " pixels differ";
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          v.click(welcome.win.x + 20, welcome.win.y + welcome.win.h - 20);
          return gone(v, welcome.win, 5);
        },
        START_SECONDS));
  }
  // The information window with this text, laid out for v's frame.
  static Expected information(Viewer& v, const char* text) {
    return layOut(v.width(), v.height(), [text](vncClient_t* vc) {
      vctrlInfoWindow(vc, text, 3000);
      return vc->infoWin;
    });
  }

  bool shows(Viewer& v, const win_t& w, double seconds = START_SECONDS) {
    return testsupport::waitFor([&] { return v.differences(w) == 0; }, seconds);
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
    const Expected welcome = layOut(v->width(), v->height(), [](vncClient_t* vc) { return vctrlWelcome(vc); });
    EXPECT_TRUE(shows(*v, welcome.win)) << v->differences(welcome.win) << " pixels differ";
    EXPECT_TRUE(gone(*v, welcome.win)) << "the welcome window stayed";
  }
  ViewerPtr v = viewer();
  ASSERT_TRUE(v);
  const Expected welcome = layOut(v->width(), v->height(), [](vncClient_t* vc) { return vctrlWelcome(vc); });
  ASSERT_TRUE(shows(*v, welcome.win)) << v->differences(welcome.win) << " pixels differ";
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
  start(PS2);
  if (IsSkipped() || HasFatalFailure()) return;
  ViewerPtr v = viewer();
  ASSERT_TRUE(v);
  closeWelcome(*v);
  if (HasFatalFailure()) return;
  const Expected info = information(*v, "Mouse resynchronized.");
  v->tap(F7);
  v->tap(F7);
  v->pointer(v->width() / 2, v->height() / 2, 0);
  v->tap('r');
  EXPECT_TRUE(shows(*v, info.win)) << v->differences(info.win) << " pixels differ";
  EXPECT_TRUE(gone(*v, info.win)) << "the information window stayed";
}

TEST_F(DialogsBoard, DiskControlInsertsAnImageTheHostReadsAndEjectsIt) {
  ASSERT_TRUE(testsupport::installed("mkfs.fat")) << "mkfs.fat is not installed (dosfstools)";
  start(USB, [](const std::string& root) {
    mkdir((root + "/var").c_str(), 0755);
    const std::string image = root + "/var/disk-image";
    // mkfs.fat lives in an sbin folder, which a test's PATH may lack.
    std::string mkfs, out;
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
      if (mkfs.empty() && access((std::string(dir) + "mkfs.fat").c_str(), X_OK) == 0) mkfs = std::string(dir) + "mkfs.fat";
    ASSERT_EQ(testsupport::run({mkfs, "-C", "-n", "MENUDISK", image, "1440"}, &out), 0) << out;
  });
  if (IsSkipped() || HasFatalFailure()) return;
  ViewerPtr v = viewer();
  ASSERT_TRUE(v);
  closeWelcome(*v);
  if (HasFatalFailure()) return;
  EXPECT_NE(ctl({"host-disk", "status"}).find("medium absent"), std::string::npos) << ctl({"host-disk", "status"});

  // Disk Control from the menu; its buttons' keys while the pointer is on it.
  v->tap(F7);
  v->tap(F7);
  v->pointer(v->width() / 2, v->height() / 2, 0);
  v->tap('d');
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
    v->tap(step.key);
    EXPECT_TRUE(shows(*v, info.win)) << v->differences(info.win) << " pixels differ";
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

// The centre of each visible item of the virtual keys window in the frame
// of a w x h view, by its text, laid out here by the same code as in rfbs.
std::map<std::string, std::pair<int, int>> virtualKeyPlaces(int w, int h) {
  winResetAll();
  const winOutput_t* previous = winSetOutput(&modelOutput());
  viewer().reset(w, h);
  auto vc = std::make_unique<vncClient_t>();
  vc->maxScreenW = w;
  vc->maxScreenH = h;
  std::vector<winStep_t> table(VIRT_KEYS_ITEMS);
  const win_t* win = winCreateFancy(vc.get(), table.data(), virtKeysBuildTable(table.data()));
  std::map<std::string, std::pair<int, int>> at;
  for (const winStep_t& item : table)
    if (item.text && item.op != wsHidden && item.doit)
      at[item.text] = {win->x + item.posX + item.sizeW / 2, win->y + item.posY + item.sizeH / 2};
  winResetAll();
  winSetOutput(previous);
  return at;
}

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

TEST_F(DialogsBoard, EveryVirtualKeyReachesTheHostAsItsKeys) {
  start(USB);
  if (IsSkipped() || HasFatalFailure()) return;
  ViewerPtr v = viewer();
  ASSERT_TRUE(v);
  closeWelcome(*v);
  if (HasFatalFailure()) return;
  const auto places = virtualKeyPlaces(v->width(), v->height());
  // The host takes keys over USB once it configured the device.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        v->tap(0xFFE1);
        return has(hostUntil([&](const auto& l) { return has(l, "key up LEFTSHIFT usb"); }, 1),
                   "key up LEFTSHIFT usb");
      },
      START_SECONDS));
  // Taps of earlier attempts may still be on their way: one more key, sent
  // after them all, arrives after them all.
  v->tap(0xFFE2);
  ASSERT_TRUE(has(hostUntil([&](const auto& l) { return has(l, "key up RIGHTSHIFT usb"); }), "key up RIGHTSHIFT usb"));
  // The virtual keys window from the menu (its shortcut while the pointer is on the menu).
  std::vector<winStep_t> table(VIRT_KEYS_ITEMS);
  const Expected keys = layOut(v->width(), v->height(), [&table](vncClient_t* vc) {
    return winCreateFancy(vc, table.data(), virtKeysBuildTable(table.data()));
  });
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        v->tap(F7);
        v->tap(F7);
        v->pointer(v->width() / 2, v->height() / 2, 0);
        v->tap('v');
        v->pointer(4, 4, 0);  // off the window: no button shows its hover look
        return shows(*v, keys.win, 3);
      },
      START_SECONDS))
      << v->differences(keys.win) << " pixels differ";
  for (const VirtKeyCase& c : VIRT_KEYS) {
    SCOPED_TRACE(c.clicks.front());
    for (const char* button : c.clicks) {
      ASSERT_EQ(places.count(button), 1u) << button;
      v->click(places.at(button).first, places.at(button).second);
    }
    const std::vector<std::string> want = keyLines(c.host, "usb");
    std::vector<std::string> got;
    for (const std::string& line : hostUntil([&](const auto& l) {
           size_t n = 0;
           for (const std::string& x : l) n += x.rfind("key ", 0) == 0;
           return n >= want.size();
         }))
      if (line.rfind("key ", 0) == 0) got.push_back(line);
    EXPECT_EQ(got, want);
  }
}

}  // namespace

// ---- host power and reset from a viewer, seen in the power model ----

#include <regex>

#include "hw/oem.h"
#include "rfbs/inview.h"

namespace {

// A toolbar button as the viewer must show it, laid out here by the same
// code as in rfbs: its place in the frame and its pixels.
struct BarButton {
  win_t win{};
  std::unique_ptr<blt_t, void (*)(blt_t*)> pixels{nullptr, [](blt_t* b) { bltFree(&b); }};
  std::pair<int, int> centre() const { return {win.x + win.w / 2, win.y + win.h / 2}; }
};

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
        if (s.op == wsButton && s.text && t == s.text) {
          BarButton& b = out[t];
          b.win.x = bar->x + s.posX, b.win.y = bar->y + s.posY, b.win.w = s.sizeW, b.win.h = s.sizeH;
          blt_t* copy = nullptr;
          bltCreateSub(&copy, bar->contents, s.posX, s.posY, s.sizeW, s.sizeH);
          b.pixels.reset(copy);
          b.win.contents = copy;
        }
    }
    return bar;
  });
  tbDiscard();
  return out;
}

TEST_F(DialogsBoard, ToolbarPowerAndResetSwitchTheHostThroughTheIpmiService) {
  start(USB);
  if (IsSkipped() || HasFatalFailure()) return;
  ViewerPtr v = viewer();
  ASSERT_TRUE(v);
  closeWelcome(*v);
  if (HasFatalFailure()) return;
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

  auto power = [&] {
    const std::string s = ctl({"status"});
    const size_t at = s.find("power ");
    return at == std::string::npos ? s : s.substr(at + 6, s.find('\n', at) - at - 6);
  };
  // Each press asks first; Yes (its key, the pointer on the question) does it.
  auto pressAndConfirm = [&](const BarButton& b) {
    v->click(b.centre().first, b.centre().second);
    v->pointer(v->width() / 2, v->height() / 2, 0);
    v->tap('y');
  };
  ASSERT_NE(power(), "off");
  pressAndConfirm(bar.at("On/Off"));
  EXPECT_TRUE(testsupport::waitFor([&] { return power() == "off"; }, 20)) << power();
  // Once the unit sees the host dead, the same button switches it on.
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        pressAndConfirm(bar.at("On/Off"));
        return power() != "off";
      },
      40))
      << ctl({"ipmi", "power"});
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
  start(USB);
  if (IsSkipped() || HasFatalFailure()) return;
  ViewerPtr v = viewer();
  ASSERT_TRUE(v);
  closeWelcome(*v);
  if (HasFatalFailure()) return;
  const AdvancedPlaces at = advancedPlaces(v->width(), v->height());
  ASSERT_EQ(at.byStep.count(16 + 4), 1u);
  ASSERT_EQ(at.byText.count("Save->Preset"), 1u);
  ASSERT_EQ(at.byText.count("3 "), 1u);
  auto redGain = [&] { return adcRegisterOf(ctl({"adc", "status"}), 8); };
  auto click = [&](std::pair<int, int> p) { v->click(p.first, p.second); };
  // The window, from the menu's shortcuts with the pointer on each window;
  // the red gain one up from where it is shows that it took the clicks.
  const int start = redGain();
  ASSERT_GE(start, 0);
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        v->tap(F7);
        v->tap(F7);
        v->pointer(v->width() / 2, v->height() / 2, 0);
        v->tap('t');
        v->tap('a');
        click(at.byStep.at(16 + 4));
        return testsupport::waitFor([&] { return redGain() != start; }, 2);
      },
      START_SECONDS))
      << "the red gain's \"+\" never landed";
  const int kept = redGain();
  click(at.byText.at("Save->Preset"));
  click(at.byText.at("3 "));
  // Saved, it says over the window; a click takes the note away.
  const Expected saved = information(*v, "Values saved.");
  ASSERT_TRUE(shows(*v, saved.win, 10)) << v->differences(saved.win) << " pixels differ";
  v->click(saved.win.x + saved.win.w / 2, saved.win.y + saved.win.h / 2);
  ASSERT_TRUE(gone(*v, saved.win, 10));
  // The next step changes the gain again, and preset 3 brings it back.
  click(at.byStep.at(16 + 0));
  EXPECT_TRUE(testsupport::waitFor([&] { return redGain() == 0; }, 10)) << redGain();
  click(at.byText.at("3 "));
  EXPECT_TRUE(testsupport::waitFor([&] { return redGain() == kept; }, 10)) << redGain() << " not " << kept;
  const Expected restored = information(*v, "Values restored from preset.");
  EXPECT_TRUE(shows(*v, restored.win, 10)) << v->differences(restored.win) << " pixels differ";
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
      {"externalKvm=3\n", {"+SCROLLLOCK", "-SCROLLLOCK", "+SCROLLLOCK", "-SCROLLLOCK", "+SPACE", "-SPACE"}},
      {"externalKvm=4\n", {"+LEFTCTRL", "-LEFTCTRL", "+LEFTCTRL", "-LEFTCTRL", "+LEFTCTRL", "-LEFTCTRL"}},
      {"externalKvm=7\n", {"+SYSRQ", "-SYSRQ"}},
  };
  for (const KvmCase& c : cases) {
    SCOPED_TRACE(c.config);
    start(Transport{"usb", c.config});
    if (IsSkipped() || HasFatalFailure()) return;
    {
      ViewerPtr v = viewer();
      ASSERT_TRUE(v);
      closeWelcome(*v);
      if (HasFatalFailure()) return;
      // The host takes keys over USB once it configured the device.
      ASSERT_TRUE(testsupport::waitFor(
          [&] {
            v->tap(0xFFE1);
            return has(hostUntil([&](const auto& l) { return has(l, "key up LEFTSHIFT usb"); }, 1),
                       "key up LEFTSHIFT usb");
          },
          START_SECONDS));
      v->tap(0xFFE2);
      ASSERT_TRUE(has(hostUntil([&](const auto& l) { return has(l, "key up RIGHTSHIFT usb"); }), "key up RIGHTSHIFT usb"));
      // The menu's "KVM Menu" by its key, the pointer on the menu. The
      // phase search's window takes keys while it shows: again until the
      // host got something.
      const std::vector<std::string> want = keyLines(c.host, "usb");
      std::vector<std::string> got;
      for (int attempt = 0; attempt < 10 && got.empty(); attempt++) {
        v->tap(F7);
        v->tap(F7);
        v->pointer(v->width() / 2, v->height() / 2, 0);
        v->tap('k');
        for (const std::string& line : hostUntil(
                 [&](const auto& l) {
                   size_t n = 0;
                   for (const std::string& x : l) n += x.rfind("key ", 0) == 0;
                   return n >= want.size();
                 },
                 5))
          if (line.rfind("key ", 0) == 0) got.push_back(line);
      }
      // Typing started: the rest follows, later on a loaded machine.
      if (!got.empty() && got.size() < want.size())
        for (const std::string& line : hostUntil([&](const auto& l) {
               size_t n = got.size();
               for (const std::string& x : l) n += x.rfind("key ", 0) == 0;
               return n >= want.size();
             }))
          if (line.rfind("key ", 0) == 0) got.push_back(line);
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
  start(USB, [](const std::string& root) {
    mkdir((root + "/var").c_str(), 0755);
    std::string mkfs, out;
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
      if (mkfs.empty() && access((std::string(dir) + "mkfs.fat").c_str(), X_OK) == 0) mkfs = std::string(dir) + "mkfs.fat";
    ASSERT_EQ(testsupport::run({mkfs, "-C", "-n", "FORCED", root + "/var/disk-image", "1440"}, &out), 0) << out;
  });
  if (IsSkipped() || HasFatalFailure()) return;
  ViewerPtr v = viewer();
  ASSERT_TRUE(v);
  closeWelcome(*v);
  if (HasFatalFailure()) return;
  v->tap(F7);
  v->tap(F7);
  v->pointer(v->width() / 2, v->height() / 2, 0);
  v->tap('d');
  const Expected inserted = information(*v, "Disk inserted, so host may now use it.");
  v->tap('i');
  ASSERT_TRUE(shows(*v, inserted.win)) << v->differences(inserted.win) << " pixels differ";
  std::string status;
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return (status = ctl({"host-disk", "status"})).find("capacity 2880 blocks") != std::string::npos; }, 20))
      << status;
  ASSERT_TRUE(gone(*v, inserted.win));
  v->tap('F');
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return (status = ctl({"host-disk", "status"})).find("medium absent") != std::string::npos; }, 20))
      << status;
}

}  // namespace

// ---- logout from the main menu ----

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ipmi_testutil.h"

namespace {

// The centre of the main menu's button with this text in a w x h frame of a
// viewer that takes new frame sizes, laid out here by the same code as in
// rfbs on this board: its edition (oemSetup marks every board so), and the
// board's IPMI service answering.
std::pair<int, int> mainMenuButton(const std::string& root, int w, int h, const char* text) {
  std::pair<int, int> at{-1, -1};
  const BoardIpmiOpen ipmiOpen(root);
  const uint8_t edition = vexa_ebox;
  vexa_ebox = 1;
  layOut(w, h, [&](vncClient_t* vc) {
    vc->rfbSupport = FB_RESIZE;
    vctrlMainMenu(vc);
    for (int i = 0; i < holder.main->numSteps; i++) {
      const winStep_t& s = holder.main->steps[i];
      if (s.op == wsButton && s.text && strcmp(s.text, text) == 0)
        at = {holder.main->x + s.posX + s.sizeW / 2, holder.main->y + s.posY + s.sizeH / 2};
    }
    return holder.main;
  });
  vexa_ebox = edition;
  return at;
}

// The session processes of rfbs (children titled "NET").
int sessions(pid_t server) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = testsupport::readFile((entry.path() / "stat").string());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string title;
    std::getline(cmdline, title, '\0');
    n += parent == server && title == "NET";
  }
  return n;
}

TEST_F(DialogsBoard, MainMenuLogoutEndsTheSession) {
  start(USB);
  if (IsSkipped() || HasFatalFailure()) return;
  ViewerPtr v = viewer();
  ASSERT_TRUE(v);
  closeWelcome(*v);
  if (HasFatalFailure()) return;
  const auto logout = mainMenuButton(board->root(), v->width(), v->height(), "Logout");
  ASSERT_GE(logout.first, 0);
  ASSERT_TRUE(testsupport::waitFor([&] { return sessions(board->serverPid()) == 1; }, START_SECONDS));
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        v->tap(F7);
        v->tap(F7);
        v->click(logout.first, logout.second);
        return testsupport::waitFor([&] { return sessions(board->serverPid()) == 0; }, 3);
      },
      START_SECONDS))
      << "the session did not end";
}

}  // namespace
