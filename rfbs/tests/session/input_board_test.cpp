// Keys and pointer from libvncclient viewers through a real rfbs to the
// simulated host computer on the board simulator, over USB and over PS/2:
// what the host's keyboard and mouse drivers received for typed text in
// several keyboard layouts (AltGr emulation, dead keys, the viewer's own
// modifiers), pointer positions up to and beyond the screen's edges, the
// host's lock LEDs coming back into the input state, control between
// viewers, keys left held when a viewer goes, and a powered-off host.
// Needs root (or user namespaces), /dev/fuse and the built boardsim.
#include <cstdio>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <rfb/rfbclient.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>
#include <iterator>

#include "menus/menus.h"
#include "rfbs/inview.h"
#include "rfbs/screen.h"
#include "ipmi_testutil.h"
#include "testsupport/e2e.h"
#include "testsupport/files.h"
#include "testsupport/viewer.h"
#include "welcome_testutil.h"
#include "win_testutil.h"

namespace {
constexpr double START_SECONDS = 30;
// The screen status file is rewritten every 15 ticks of the server.
constexpr double STATUS_SECONDS = 45;
constexpr const char* LAN_IP = "10.77.0.1";
constexpr int LAN_PORT = 5800;
constexpr int WIDTH = 1024, HEIGHT = 768;

constexpr uint32_t SHIFT_L = 0xFFE1, SHIFT_R = 0xFFE2, CAPS_LOCK = 0xFFE5, F7 = 0xFFC4;

// The shared threaded viewer: it asks for the next update after each one,
// as an interactive viewer does.
using testsupport::Viewer;
using ViewerPtr = std::unique_ptr<Viewer>;

// One key transition as the viewer sends it.
struct Ev {
  uint32_t keysym;
  bool down;
};
using Evs = std::vector<Ev>;

Evs tap(uint32_t k) { return {{k, true}, {k, false}}; }
Evs operator+(Evs a, const Evs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A viewer with a US keyboard: Shift held around the characters it needs it for.
Evs usTyping(const std::string& text) {
  static const std::string shifted = "~!@#$%^&*()_+{}|:\"<>?";
  Evs out;
  for (char ch : text) {
    const auto k = static_cast<uint32_t>(static_cast<unsigned char>(ch));
    const bool shift = (ch >= 'A' && ch <= 'Z') || shifted.find(ch) != std::string::npos;
    if (shift) out.push_back({SHIFT_L, true});
    out = out + tap(k);
    if (shift) out.push_back({SHIFT_L, false});
  }
  return out;
}
// Keysyms pressed and released bare, as an on-screen keyboard sends them.
Evs bare(const std::vector<uint32_t>& keysyms) {
  Evs out;
  for (uint32_t k : keysyms) out = out + tap(k);
  return out;
}

// What the host's keyboard driver reports, by key name ("A", "LEFTSHIFT").
using Keys = std::vector<std::string>;
Keys operator+(Keys a, const Keys& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Lines of the host's input log ("key down A usb", "pointer 10 20 1 ps2").
using Lines = std::vector<std::string>;

Keys hit(const std::string& key) { return {"+" + key, "-" + key}; }
Keys hits(const std::vector<std::string>& keys) {
  Keys out;
  for (const std::string& k : keys) out = out + hit(k);
  return out;
}
Keys withShift(const Keys& k) { return Keys{"+LEFTSHIFT"} + k + Keys{"-LEFTSHIFT"}; }
// A character that needs AltGr, typed with no modifier held: the session
// presses Control_L and Alt_R around it and releases them after the key.
Keys altGr(const std::string& key) {
  return {"+LEFTCTRL", "+RIGHTALT", "+" + key, "-" + key, "-LEFTCTRL", "-RIGHTALT"};
}

std::vector<pid_t> sessionProcesses(pid_t server);

// Where the centre of the toolbar's item `var` lies in the 1024x800 frame of
// a 1024x768 host: the band is laid out here by the same code as in rfbs,
// with the IPMI service of the board under `root` answering.
std::pair<int, int> toolbarItem(const std::string& root, const char* var) {
  const ModelLayout layout(WIDTH, HEIGHT + 32);
  {
    const BoardIpmiOpen ipmiOpen(root);
    tbSetup(layout.vc());
  }
  winScreenResized(layout.vc(), 0, WIDTH, HEIGHT + 32);
  const win_t* bar = tbWindow();
  const winStep_t* item = winFindStep(tbWindow(), var);
  return {bar->x + item->posX + item->sizeW / 2, bar->y + item->posY + item->sizeH / 2};
}

struct Transport {
  const char* name;
  const char* config;  // added to the unit's configuration
};

class InputBoard : public ::testing::TestWithParam<Transport> {
 protected:
  std::unique_ptr<testsupport::Board> board;
  std::string root;
  pid_t server = 0;

  // The board and rfbs with this configuration added; a PS/2 host that reset
  // and enabled its keyboard and mouse, a 1024x768 picture.
  void start(const std::string& extraConfig) {
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    board = std::make_unique<testsupport::Board>("rfbs-input");
    board->addServerFiles();
    root = board->root();
    board->write("/etc/default-config.cfg", "passwd=inputpw1\nvncPort=" + std::to_string(LAN_PORT) + "\n" +
                                                GetParam().config + extraConfig);
    ASSERT_EQ(board->start(START_SECONDS), "");
    ASSERT_TRUE(ok({"mode", "1024x768@60"}));
    // The host starts after the unit: the emulated mouse's start-up
    // announcement (AA 00) has reached it before it resets and enables the mouse.
    ASSERT_TRUE(
        testsupport::waitFor([&] { return ctl({"ps2", "wire", "mouse"}).find("aa@") != std::string::npos; }, START_SECONDS));
    hostSetsUpPs2();

    // Its own network namespace: loopback, and an eth0 whose address the LAN port binds.
    ASSERT_EQ(board->startServer(LAN_IP), "");
    server = board->serverPid();
  }

  void hostSetsUpPs2() {
    ASSERT_TRUE(ok({"ps2", "host", "reset"}));
    ASSERT_TRUE(ok({"ps2", "host", "enable"}));
  }

  void TearDown() override {
    if (HasFailure() && board) {
      std::cerr << "rfbs output:\n" << board->serverOutput() << "\n";
      std::cerr << "boardsim output:\n" << board->output() << "\n";
    }
    board.reset();
    root.clear();
    server = 0;
  }

  std::string ctl(const std::vector<std::string>& words) { return board->ctl(words); }
  bool ok(const std::vector<std::string>& words) { return board->ok(words); }

  // A viewer on the LAN port (or a scaled port) inside rfbs's network
  // namespace, once the server listens there; the administrator's password
  // unless another is given.
  ViewerPtr viewer(int port = LAN_PORT, const std::string& password = "inputpw1") {
    ViewerPtr v;
    testsupport::waitFor(
        [&] {
          v = Viewer::connect(board->connectInServerNet(LAN_IP, port), {.password = password});
          return v != nullptr;
        },
        START_SECONDS);
    // A full-size view greets the viewer with the welcome window over the
    // middle of the picture: the viewer clicks it away, as a user does.
    if (v && port == LAN_PORT) {
      const auto at = welcomeClickPoint(WIDTH, HEIGHT + 32);
      v->click(at.first, at.second);
    }
    return v;
  }

  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string via() const { return GetParam().name; }
  std::string keyLine(const std::string& k) const {
    return std::string("key ") + (k[0] == '+' ? "down " : "up ") + k.substr(1) + " " + via();
  }
  std::vector<std::string> keyLines(const Keys& keys) const {
    std::vector<std::string> out;
    for (const std::string& k : keys) out.push_back(keyLine(k));
    return out;
  }
  static std::vector<std::string> only(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  // Waits (bounded) until the unit's automatic phase search for the mode is
  // over: its "Please wait" window takes the pointer and keys from the
  // windows below it while it shows, as it does for a person. The search
  // ends with the sampling phase within one step of where the board's host
  // is sharp; a search that gives up leaves it elsewhere, and the wait then
  // runs out without failing the test.
  void waitPhaseSearchOver() {
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> sharpSince;
    testsupport::waitFor(
        [&] {
          int phase = -1, best = -1;
          std::istringstream in(ctl({"adc", "status"}));
          for (std::string line; std::getline(in, line);)
            if (sscanf(line.c_str(), "sampling phase %d best %d", &phase, &best) == 2) break;
          const int d = (phase - best + 32) % 32;
          if (phase < 0 || std::min(d, 32 - d) > 1) {
            sharpSince.reset();
            return false;
          }
          if (!sharpSince) sharpSince = clock::now();
          return clock::now() - *sharpSince >= std::chrono::seconds(1);  // not a search passing by
        },
        60);
  }

  // Waits until the host takes the viewer's keys through this test's
  // transport (the USB host must have configured the device and the server
  // noticed), then forgets what the host logged so far.
  void waitInputReady(Viewer& v) {
    const std::string want = "key up LEFTSHIFT " + via();
    bool ready = false;
    for (int attempt = 0; attempt < 30 && !ready; attempt++) {
      v.tap(SHIFT_L);
      ready = has(board->hostInputUntil([&](const auto& l) { return has(l, want); }, 2), want);
    }
    ASSERT_TRUE(ready) << "the host never received keys over " << via();
    // Taps of earlier attempts may still be on their way: one more key, sent
    // after them all, arrives after them all.
    const std::string last = "key up RIGHTSHIFT " + via();
    v.tap(SHIFT_R);
    ASSERT_TRUE(has(board->hostInputUntil([&](const auto& l) { return has(l, last); }), last));
    ctl({"host-input"});
  }

  // A viewer whose keys stay held on the host while it holds them, ready as
  // waitInputReady leaves it. A session whose version exchange took over
  // 0.1 s (as on a loaded machine) turns on the slow-link key filter, which
  // sends every key as press and release at once: such a viewer is
  // replaced by another (bounded).
  ViewerPtr viewerHoldingKeys() {
    constexpr uint32_t SPACE = 0x20;  // the same key in every layout
    for (int attempt = 0; attempt < 10; attempt++) {
      ViewerPtr v = viewer();
      if (!v) return nullptr;
      waitInputReady(*v);
      if (HasFatalFailure()) return nullptr;
      v->key(SPACE, true);
      v->tap(SHIFT_R);  // reaches the host after whatever the press did
      const auto lines = board->hostInputUntil([&](const auto& l) { return has(l, keyLine("-RIGHTSHIFT")); });
      v->key(SPACE, false);
      if (has(lines, keyLine("+SPACE")) && !has(lines, keyLine("-SPACE"))) {
        waitInputReady(*v);  // the release is through and forgotten
        if (HasFatalFailure()) return nullptr;
        return v;
      }
      v->leave();
      if (!testsupport::waitFor([&] { return sessionProcesses(server).empty(); }, 10)) return nullptr;
    }
    return nullptr;
  }

  // The PS/2 mouse emulation refuses positions while it resynchronises the
  // host's pointer (the session does that when it starts): a position sent
  // then is dropped. Sends one until the host's pointer got there.
  void waitPointerReady(Viewer& v) {
    const std::string want = "pointer 300 300 0 " + via();
    bool ready = false;
    for (int attempt = 0; attempt < 30 && !ready; attempt++) {
      v.pointer(300, 300, 0);
      const auto p = only(board->hostInputUntil([&](const auto& l) { return has(l, want); }, 1), "pointer ");
      ready = !p.empty() && p.back() == want;
    }
    ASSERT_TRUE(ready) << "the host's pointer never followed over " << via();
    ctl({"host-input"});
  }

  // The input state as the server last published it in the screen status file.
  bool status(indevState_t* out) {
    std::ifstream in(root + "/var/screen.bin", std::ios::binary);
    char bytes[offsetof(screen_t, indev) + sizeof(indevState_t)];
    if (!in.read(bytes, sizeof bytes)) return false;
    memcpy(out, bytes + offsetof(screen_t, indev), sizeof *out);
    return true;
  }
  bool statusUntil(const std::function<bool(const indevState_t&)>& cond, indevState_t* last) {
    return testsupport::waitFor([&] { return status(last) && cond(*last); }, STATUS_SECONDS);
  }

  // ---- the paste tests' unit and viewer, one per case ----
  std::pair<int, int> pasteButton{-1, -1};
  // The unit with this keyboard layout, where its toolbar's paste button
  // lies, and a viewer whose keys the host takes; null when the test was
  // skipped or failed on the way.
  ViewerPtr startPasting(int locale) {
    start("kbdLocale=" + std::to_string(locale) + "\n");
    if (IsSkipped() || HasFatalFailure()) return nullptr;
    pasteButton = toolbarItem(root, "paste");
    ViewerPtr v = viewer();
    if (!v) {
      ADD_FAILURE() << "no viewer session";
      return nullptr;
    }
    waitInputReady(*v);
    return HasFatalFailure() ? nullptr : std::move(v);
  }
  // Clicks the paste button until the host's lines show that typing began
  // (the cut text and the click travel on one connection in order; a click
  // taken before the toolbar was up does nothing). The host's lines so far.
  Lines clickPasteUntil(Viewer& v, const std::function<bool(const Lines&)>& started, double seconds) {
    Lines lines;
    for (int attempt = 0; attempt < 5 && !started(lines); attempt++) {
      v.click(pasteButton.first, pasteButton.second);
      const Lines got = board->hostInputUntil(started, seconds);
      lines.insert(lines.end(), got.begin(), got.end());
    }
    return lines;
  }

  void type(Viewer& v, const Evs& evs) {
    for (const Ev& e : evs) v.key(e.keysym, e.down);
  }
  // Types and waits for the host to have received as many key lines as expected.
  std::vector<std::string> typeAndRead(Viewer& v, const Evs& evs, size_t expected) {
    type(v, evs);
    return only(board->hostInputUntil([&](const auto& l) { return only(l, "key ").size() >= expected; }), "key ");
  }
};

// ---- keys ----

struct KeyCase {
  const char* what;
  Evs typed;
  Keys host;
};
struct LocaleCases {
  int locale;
  const char* name;
  std::vector<KeyCase> cases;
};

const Keys HELLO_WORLD_US = withShift(hit("H")) + hits({"E", "L", "L", "O", "COMMA", "SPACE"}) + withShift(hit("W")) +
                            hits({"O", "R", "L", "D"}) + withShift(hit("1"));

const LocaleCases LOCALES[] = {
    {0, "US", {
        {"Hello, World!", usTyping("Hello, World!"), HELLO_WORLD_US},
        {"the held menu key goes before the next key", tap(F7) + tap('a'), hits({"F7", "A"})},
        {"Shift held by the viewer stays held", Evs{{SHIFT_L, true}} + bare({'a', 'b'}) + Evs{{SHIFT_L, false}},
         withShift(hits({"A", "B"}))},
    }},
    {2, "German", {
        {"Hello, World!", usTyping("Hello, World!"), HELLO_WORLD_US},
        {"y and z change places", bare({'y', 'z', 'Y'}), hits({"Z", "Y", "Z"})},
        {"@ is AltGr+Q", bare({'@'}), altGr("Q")},
        {"{ is AltGr+7", bare({'{'}), altGr("7")},
        {"euro sign is AltGr+E", bare({0x20AC}), altGr("E")},
        {"sharp s and less-than", bare({0xDF, '<'}), hits({"MINUS", "102ND"})},
        {"AltGr character under the viewer's Shift", Evs{{SHIFT_L, true}} + bare({'@'}) + Evs{{SHIFT_L, false}},
         withShift(altGr("Q"))},
        {"two overlapping AltGr characters are both typed", Evs{{'@', true}, {'{', true}, {'{', false}, {'@', false}},
         {"+LEFTCTRL", "+RIGHTALT", "+Q", "+7", "-7", "-Q", "-LEFTCTRL", "-RIGHTALT"}},
    }},
    {3, "French", {
        {"Hello, World!", usTyping("Hello, World!"),
         withShift(hit("H")) + hits({"E", "L", "L", "O", "M", "SPACE"}) + withShift(hit("Z")) +
             hits({"O", "R", "L", "D"}) + withShift(hit("SLASH"))},
        {"! is unshifted", bare({'!'}), hit("SLASH")},
        {"a, q, z, w and m move", bare({'a', 'q', 'z', 'w', 'm'}), hits({"Q", "A", "W", "Z", "SEMICOLON"})},
        {"@ is AltGr+0", bare({'@'}), altGr("0")},
        {"{ is AltGr+4", bare({'{'}), altGr("4")},
        {"euro sign is AltGr+E", bare({0x20AC}), altGr("E")},
        {"dead circumflex then e", bare({0xFE52, 'e'}), hits({"LEFTBRACE", "E"})},
        {"e acute is the 2 key", bare({0xE9}), hit("2")},
    }},
    {4, "Spanish", {
        {"dead acute then a", bare({0xFE51, 'a'}), hits({"APOSTROPHE", "A"})},
        {"dead grave", bare({0xFE50}), hit("LEFTBRACE")},
        {"dead tilde is AltGr+4", bare({0xFE53}), altGr("4")},
        {"n tilde", bare({0xF1}), hit("SEMICOLON")},
        {"@ is AltGr+2", bare({'@'}), altGr("2")},
    }},
    {7, "Norwegian", {
        {"dead diaeresis then u", bare({0xFE57, 'u'}), hits({"RIGHTBRACE", "U"})},
        {"dead acute is AltGr on the key left of Backspace", bare({0xFE51}), altGr("EQUAL")},
        {"a ring, o slash, ae", bare({0xE5, 0xF8, 0xE6}), hits({"LEFTBRACE", "SEMICOLON", "APOSTROPHE"})},
        {"@ is AltGr+2", bare({'@'}), altGr("2")},
        {"{ is AltGr+7", bare({'{'}), altGr("7")},
    }},
};

TEST_P(InputBoard, TypedKeysArriveAsTheKeysOfEachLayout) {
  for (const LocaleCases& group : LOCALES) {
    SCOPED_TRACE(group.name);
    start("kbdLocale=" + std::to_string(group.locale) + "\n");
    if (IsSkipped() || HasFatalFailure()) return;
    {
      ViewerPtr v = viewerHoldingKeys();  // overlapping keys are held
      ASSERT_TRUE(v) << "no viewer session kept a key held on the host";
      if (HasFatalFailure()) return;
      for (const KeyCase& c : group.cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(typeAndRead(*v, c.typed, c.host.size()), keyLines(c.host));
      }
    }
    TearDown();
  }
}

// ---- pointer ----

struct PointerCase {
  const char* what;
  int x, y, buttons;   // what the viewer sends
  int hx, hy, hbuttons;  // where the host's pointer is then
};
const PointerCase POINTER[] = {
    {"top-left corner", 0, 0, 0, 0, 0, 0},
    {"bottom-right corner", WIDTH - 1, HEIGHT - 1, 0, WIDTH - 1, HEIGHT - 1, 0},
    {"inside", 512, 300, 0, 512, 300, 0},
    {"beyond the edges: held to the last pixel", 5000, 3000, 0, WIDTH - 1, HEIGHT - 1, 0},
    {"left button down", 100, 200, 1, 100, 200, 1},
    {"left button up", 100, 200, 0, 100, 200, 0},
    {"right button down at the right edge", WIDTH - 1, 50, 4, WIDTH - 1, 50, 4},
    {"middle and right", WIDTH - 1, 50, 6, WIDTH - 1, 50, 6},
    {"all up at the left edge", 0, HEIGHT - 1, 0, 0, HEIGHT - 1, 0},
};

TEST_P(InputBoard, PointerLandsWhereTheViewerPutItUpToTheEdges) {
  start("");
  ViewerPtr v = viewer();
  ASSERT_TRUE(v) << "no viewer session";
  waitInputReady(*v);
  waitPointerReady(*v);
  const std::string suffix = " " + via();
  for (const PointerCase& c : POINTER) {
    SCOPED_TRACE(c.what);
    v->pointer(c.x, c.y, c.buttons);
    const std::string want = "pointer " + std::to_string(c.hx) + " " + std::to_string(c.hy) + " " +
                             std::to_string(c.hbuttons) + suffix;
    // Over PS/2 the pointer travels there in steps; the last position counts.
    const std::vector<std::string> lines = board->hostInputUntil([&](const auto& l) {
      const auto p = only(l, "pointer ");
      return !p.empty() && p.back() == want;
    });
    const auto p = only(lines, "pointer ");
    ASSERT_FALSE(p.empty()) << "the host's pointer did not move";
    EXPECT_EQ(p.back(), want) << ::testing::PrintToString(p);
  }
}

// ---- LEDs ----

TEST_P(InputBoard, HostCapsLockLedComesBackIntoTheInputState) {
  start("");
  ViewerPtr v = viewer();
  ASSERT_TRUE(v) << "no viewer session";
  waitInputReady(*v);
  constexpr uint8_t HID_CAPS = 0x02;
  indevState_t st{};
  // The host's operating system lights Caps Lock on its own.
  ASSERT_TRUE(ok({"host-leds", "0", "1", "0"}));
  EXPECT_TRUE(statusUntil([&](const indevState_t& s) { return s.leds == HID_CAPS; }, &st))
      << "LEDs in the status file: " << int(st.leds);
  EXPECT_EQ(st.usbActive, via() == "usb" ? 1 : 0);
  EXPECT_EQ(st.notReady, 0);
  EXPECT_EQ(st.hostAlive, 1);
  // The viewer's Caps Lock: the host flips its LED off again.
  v->tap(CAPS_LOCK);
  EXPECT_TRUE(statusUntil([&](const indevState_t& s) { return s.leds == 0; }, &st))
      << "LEDs in the status file: " << int(st.leds) << "\nthe host's log:\n" << ctl({"host-input"});
}

// ---- sharing and control ----

// The session processes of rfbs (their title is "NET").
std::vector<pid_t> sessionProcesses(pid_t server) {
  std::vector<pid_t> found;
  for (const testsupport::childProcess& child : testsupport::childrenOf(server))
    if (child.title == "NET") found.push_back(child.pid);
  return found;
}

TEST_P(InputBoard, ViewOnlyViewerNeverReachesTheHostAndControlPasses) {
  start("");
  ViewerPtr first = viewer();
  ASSERT_TRUE(first);
  waitInputReady(*first);
  ViewerPtr second = viewer();
  ASSERT_TRUE(second);
  // The second is view-only while the first has control. Its session reads
  // what it sends while that holds, however late a loaded machine runs it.
  type(*second, bare({'b'}));
  second->pointer(10, 10, 1);
  second->pointer(10, 10, 0);
  ASSERT_TRUE(testsupport::waitFor([&] { return board->serverReadAll(LAN_PORT); }, START_SECONDS));
  type(*first, bare({'a'}));
  EXPECT_EQ(only(board->hostInputUntil([&](const auto& l) { return has(l, keyLine("-A")); }), "key "), keyLines(hit("A")));
  // The first goes: control passes to the second at the server's next check.
  // Its events before that were dropped, never queued for later.
  first.reset();
  std::vector<std::string> lines = board->hostInputUntil(
      [&](const auto& l) {
        if (has(l, keyLine("-C"))) return true;
        type(*second, bare({'c'}));
        return false;
      },
      START_SECONDS);
  ASSERT_TRUE(has(lines, keyLine("-C"))) << "control never passed";
  // The second viewer's 'b' and click at 10,10 never arrive. The PS/2 mouse
  // emulation may still be moving the host's pointer into place for the
  // second session (button-less steps): that is not the viewer's input.
  for (const std::string& line : lines) {
    if (line.rfind("pointer ", 0) == 0) {
      int x = 0, y = 0, b = -1;
      EXPECT_EQ(std::sscanf(line.c_str(), "pointer %d %d %d", &x, &y, &b), 3) << line;
      EXPECT_FALSE(x == 10 && y == 10) << "from the view-only time: " << line;
      EXPECT_EQ(b, 0) << "from the view-only time: " << line;
      continue;
    }
    EXPECT_TRUE(line == keyLine("+C") || line == keyLine("-C")) << "from the view-only time: " << line;
  }
}

// A user of the view-only class, logged in with the password, watches:
// what it types and clicks never reaches the host, also when nobody else is
// connected. An ordinary user in the same place types and points as usual.
TEST_P(InputBoard, AViewOnlyClassUsersKeysAndPointerReachNothing) {
  start("numusers=2\nuser_0_name=watcher\nuser_0_pass=watchpw1\nuser_0_class=1\n"
        "user_1_name=worker\nuser_1_pass=workpw12\nuser_1_class=0\n");
  {
    // The host takes keys and pointer over this transport; then the
    // administrator's session ends and nobody holds control.
    ViewerPtr admin = viewer();
    ASSERT_TRUE(admin);
    waitInputReady(*admin);
    waitPointerReady(*admin);
    waitPhaseSearchOver();
    admin->leave();
  }
  ASSERT_TRUE(testsupport::waitFor([&] { return sessionProcesses(server).empty(); }, 10));
  struct {
    const char* user;
    const char* password;
    bool reaches;
  } rows[] = {{"watcher", "watchpw1", false}, {"worker", "workpw12", true}};
  const std::string pressed = "pointer 200 600 1 " + via(), released = "pointer 200 600 0 " + via();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.user);
    ctl({"host-input"});
    ViewerPtr v = viewer(LAN_PORT, r.password);
    ASSERT_TRUE(v) << "no session for " << r.user;
    // Sent again at each look at the host until it arrived (a session may
    // resynchronise the host's pointer as it starts, dropping positions),
    // for a short while when it must not arrive.
    Lines lines;
    const auto drive = [&](const std::function<void()>& send, const std::function<bool(const Lines&)>& arrived) {
      const Lines got = board->hostInputUntil(
          [&](const Lines& l) {
            if (arrived(l)) return true;
            send();
            return false;
          },
          r.reaches ? 20 : 3);
      lines.insert(lines.end(), got.begin(), got.end());
    };
    const auto typed = [&](const Lines& l) { return has(l, keyLine("-B")) && has(l, keyLine("-T")); };
    const auto clicked = [&](const Lines& l) { return has(l, pressed) && has(l, released); };
    drive([&] { type(*v, bare({'b', 't'})); }, typed);
    drive(
        [&] {
          v->pointer(200, 600, 1);
          v->pointer(200, 600, 0);
        },
        clicked);
    // Whatever the session still read goes before it ends.
    v->leave();
    ASSERT_TRUE(testsupport::waitFor([&] { return sessionProcesses(server).empty(); }, 10));
    const Lines after = board->hostInputUntil([](const Lines&) { return true; }, 0);
    lines.insert(lines.end(), after.begin(), after.end());
    if (!r.reaches) {
      EXPECT_EQ(lines, Lines{});
      continue;
    }
    EXPECT_TRUE(typed(lines) && clicked(lines)) << ::testing::PrintToString(lines);
    for (const std::string& line : only(lines, "key "))
      EXPECT_TRUE(line == keyLine("+B") || line == keyLine("-B") || line == keyLine("+T") || line == keyLine("-T"))
          << line;
  }
}

TEST_P(InputBoard, ScaledViewSendsNothingToTheHost) {
  start("vncSizes=1\n");  // LAN port + 1 shows the picture halved
  // The scaled viewer comes first and holds control.
  ViewerPtr scaled = viewer(LAN_PORT + 1);
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->width(), WIDTH / 2);
  ViewerPtr full = viewer();
  ASSERT_TRUE(full);
  type(*scaled, bare({'a'}));
  scaled->pointer(100, 100, 1);
  scaled->pointer(100, 100, 0);
  scaled.reset();  // control passes to the full-size viewer after these were read
  std::vector<std::string> lines = board->hostInputUntil(
      [&](const auto& l) {
        for (const std::string& line : l)
          if (line.rfind("key up C ", 0) == 0) return true;
        type(*full, bare({'c'}));
        return false;
      },
      START_SECONDS);
  ASSERT_FALSE(only(lines, "key up C ").empty()) << "control never passed";
  // The session's start-up resynchronisation may move the pointer; no key
  // and no button of the scaled viewer reaches the host.
  for (const std::string& line : only(lines, "key "))
    EXPECT_TRUE(line.rfind("key down C ", 0) == 0 || line.rfind("key up C ", 0) == 0) << line;
  for (const std::string& line : only(lines, "pointer ")) {
    std::istringstream in(line.substr(8));
    int x = 0, y = 0, buttons = -1;
    in >> x >> y >> buttons;
    EXPECT_EQ(buttons, 0) << line;
  }
}

// ---- keys left held ----

// A viewer that goes while it holds keys, by closing its connection or by
// its session being ended with SIGTERM (what a forced take-over or the
// server's end does; the idle logout's SIGINT takes the same path).
TEST_P(InputBoard, KeysHeldByAViewerThatGoesAreReleasedOnTheHost) {
  start("kbdLocale=2\n");
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "session ended by SIGTERM" : "viewer closed its connection");
    ViewerPtr v = viewerHoldingKeys();
    ASSERT_TRUE(v) << "no viewer session kept a key held on the host";
    // '@' pressed under emulated AltGr, and a plain key, both still down.
    v->key('@', true);
    v->key('x', true);
    EXPECT_EQ(only(board->hostInputUntil([&](const auto& l) { return has(l, keyLine("+X")); }), "key "),
              keyLines({"+LEFTCTRL", "+RIGHTALT", "+Q", "+X"}));
    if (killed) {
      const std::vector<pid_t> sessions = sessionProcesses(server);
      ASSERT_EQ(sessions.size(), 1u);
      kill(sessions[0], SIGTERM);
    }
    v->leave();
    const std::vector<std::string> lines = board->hostInputUntil([&](const auto& l) {
      return has(l, keyLine("-Q")) && has(l, keyLine("-X")) && has(l, keyLine("-LEFTCTRL")) &&
             has(l, keyLine("-RIGHTALT"));
    });
    auto released = only(lines, "key ");
    std::sort(released.begin(), released.end());
    std::vector<std::string> want = keyLines({"-LEFTCTRL", "-Q", "-RIGHTALT", "-X"});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(released, want);
    // The session is gone before the next viewer comes.
    ASSERT_TRUE(testsupport::waitFor([&] { return sessionProcesses(server).empty(); }, 10));
  }
}

// ---- a powered-off host ----

TEST_P(InputBoard, PoweredOffHostIsNotReadyAndComesBack) {
  start("");
  ViewerPtr v = viewer();
  ASSERT_TRUE(v);
  waitInputReady(*v);
  indevState_t st{};
  ASSERT_TRUE(statusUntil([](const indevState_t& s) { return s.notReady == 0 && s.hostAlive == 1; }, &st));
  ASSERT_TRUE(ok({"power", "off"}));
  EXPECT_TRUE(statusUntil([](const indevState_t& s) { return s.notReady == 1 && s.usbActive == 0 && s.hostAlive == 0; },
                          &st))
      << "not ready " << int(st.notReady) << ", USB active " << int(st.usbActive) << ", host alive "
      << int(st.hostAlive);
  // Switched on, the host sets its devices up again and takes keys.
  ASSERT_TRUE(ok({"power", "on"}));
  hostSetsUpPs2();
  waitInputReady(*v);
}

// ---- paste ----

struct PasteCase {
  int locale;
  const char* text;  // ISO 8859-1, as the viewer's cut text carries it
  Keys host;
};
const Keys HELLO_123 = HELLO_WORLD_US + hits({"SPACE", "1", "2", "3"});
const PasteCase PASTES[] = {
    {0, "Hello, World! 123", HELLO_123},
    {0, "a\tb\n", hits({"A", "TAB", "B", "ENTER"})},
    {2, "Hello, World! 123", HELLO_123},
    // Shift and AltGr change only between characters that need a change.
    {2, "\xE4\xD6\xDF@{x", hit("APOSTROPHE") + withShift(hit("SEMICOLON")) + hit("MINUS") +
                               Keys{"+RIGHTALT", "+Q", "-Q", "+7", "-7", "-RIGHTALT"} + hit("X")},
    {2, "yz", hits({"Z", "Y"})},
};

TEST_P(InputBoard, PastedCutTextIsTypedOnTheHost) {
  for (const PasteCase& c : PASTES) {
    SCOPED_TRACE(std::string("locale ") + std::to_string(c.locale) + ": " + c.text);
    {
      ViewerPtr v = startPasting(c.locale);
      if (!v) return;
      v->cut(c.text);
      const Lines want = keyLines(c.host);
      Lines got = only(clickPasteUntil(*v, [](const Lines& l) { return !only(l, "key ").empty(); }, 10), "key ");
      // Typing started: the rest follows at the paste's pace, which a loaded machine slows down.
      if (!got.empty() && got.size() < want.size()) {
        const auto rest = only(
            board->hostInputUntil([&](const Lines& l) { return got.size() + only(l, "key ").size() >= want.size(); }, 30), "key ");
        got.insert(got.end(), rest.begin(), rest.end());
      }
      EXPECT_EQ(got, want);
    }
    TearDown();
  }
}

TEST_P(InputBoard, ViewOnlyViewersPasteReachesNothing) {
  start("");
  const auto paste = toolbarItem(root, "paste");
  ViewerPtr first = viewer();
  ASSERT_TRUE(first);
  waitInputReady(*first);
  ViewerPtr second = viewer();
  ASSERT_TRUE(second);
  second->cut("view only");
  second->click(paste.first, paste.second);
  // A paste types its first key within tens of milliseconds of the click.
  EXPECT_EQ(only(board->hostInputUntil([](const auto& l) { return !only(l, "key ").empty(); }, 2), "key "),
            std::vector<std::string>{});
  // The viewer with control still reaches the host.
  type(*first, bare({'a'}));
  EXPECT_EQ(only(board->hostInputUntil([&](const auto& l) { return has(l, keyLine("-A")); }), "key "), keyLines(hit("A")));
}

// A long paste stopped by new cut text after it began: what it held for the
// characters (Shift for capitals, AltGr in the German layout) goes up with it.
TEST_P(InputBoard, NewCutTextStopsAPasteAndReleasesWhatItHeld) {
  struct Case {
    int locale;
    char ch;
    const char* key;   // what the character types on the host
    const char* held;  // and the modifier the paste holds for it
  } cases[] = {{0, 'A', "A", "LEFTSHIFT"}, {2, '@', "Q", "RIGHTALT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("locale ") + std::to_string(c.locale) + ": " + c.ch);
    {
      ViewerPtr v = startPasting(c.locale);
      if (!v) return;
      const std::string pressed = keyLine(std::string("+") + c.key), released = keyLine(std::string("-") + c.held);
      v->cut(std::string(200, c.ch));
      Lines lines = clickPasteUntil(*v, [&](const Lines& l) { return has(l, pressed); }, 5);
      ASSERT_TRUE(has(lines, pressed)) << "the paste never started";
      v->cut("b");
      // After the stop nothing stays pressed: every key down has its key up, and
      // the paste types no further character.
      const auto balance = [](const Lines& l) {
        std::map<std::string, int> down;
        for (const std::string& line : only(l, "key "))
          down[line.substr(line.find(' ', 4) + 1)] += line[4] == 'd' ? 1 : -1;
        return down;
      };
      const auto more = board->hostInputUntil([&](const Lines& l) {
        Lines all = lines;
        all.insert(all.end(), l.begin(), l.end());
        for (const auto& [key, n] : balance(all))
          if (n != 0) return false;
        return has(all, released);
      });
      lines.insert(lines.end(), more.begin(), more.end());
      for (const auto& [key, n] : balance(lines)) EXPECT_EQ(n, 0) << key << " left " << (n > 0 ? "down" : "up");
      EXPECT_TRUE(has(lines, released));
      EXPECT_LT(std::count(lines.begin(), lines.end(), pressed), 200) << "the paste went on";
    }
    TearDown();
  }
}

// ---- the in-view menu ----

// Where the centre of the advanced tuning window's item with this step code
// lies for a 1024x800 frame, laid out here by the same code as in rfbs.
std::pair<int, int> advancedTuningStep(int code) {
  const ModelLayout layout(WIDTH, HEIGHT + 32);
  vctrlMainMenu(layout.vc());
  winInvokeAction(holder.main, diVideoTuning);
  winInvokeAction(holder.tuning, diAdvancedTuning);
  const win_t* w = holder.advTune;
  std::pair<int, int> at{-1, -1};
  for (int i = 0; i < w->numSteps; i++)
    if (w->steps[i].doit == vctrlAdcStep && w->steps[i].arg == code)
      at = {w->x + w->steps[i].posX + w->steps[i].sizeW / 2, w->y + w->steps[i].posY + w->steps[i].sizeH / 2};
  return at;
}

// ADC register reg as the board reports it.
int adcRegister(const std::string& status, int reg) {
  const size_t at = status.find("registers ");
  if (at == std::string::npos) return -1;
  return static_cast<int>(std::strtol(status.c_str() + at + 10 + 3 * reg, nullptr, 16));
}

TEST_P(InputBoard, F7TwiceOpensTheMenuAndItsTuningStepsReachTheAdc) {
  start("");
  const auto gainMax = advancedTuningStep(16 + 6);
  ASSERT_GE(gainMax.first, 0);
  ViewerPtr v = viewer();
  ASSERT_TRUE(v);
  waitInputReady(*v);
  // The middle of the picture, once the viewer shows it steadily.
  constexpr int BX = WIDTH / 2 - 32, BY = HEIGHT / 2 - 32, BS = 64;
  std::vector<uint32_t> picture;
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        std::vector<uint32_t> now = v->block(BX, BY, BS, BS);
        const bool steady = now == picture && std::any_of(now.begin(), now.end(), [](uint32_t p) { return p != 0; });
        picture = std::move(now);
        return steady;
      },
      START_SECONDS));
  waitPhaseSearchOver();
  v->tap(F7);
  v->tap(F7);
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        const std::vector<uint32_t> now = v->block(BX, BY, BS, BS);
        int changed = 0;
        for (size_t i = 0; i < now.size(); i++) changed += now[i] != picture[i];
        return changed > BS * BS / 4;
      },
      START_SECONDS))
      << "the menu never covered the middle of the picture";
  // The menu's shortcuts (keys go to the window under the pointer): video
  // tuning, then advanced tuning; its gain step.
  v->pointer(WIDTH / 2, HEIGHT / 2, 0);
  v->tap('t');
  v->tap('a');
  std::string status;
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        v->click(gainMax.first, gainMax.second);
        status = ctl({"adc", "status"});
        return adcRegister(status, 8) == 0xFF;  // red gain
      },
      15))
      << status;
  // Neither F7 nor the shortcuts reached the host.
  EXPECT_EQ(only(board->hostInputUntil([](const auto& l) { return !only(l, "key ").empty(); }, 1), "key "),
            std::vector<std::string>{});
}

size_t count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) n++;
  return n;
}

// USB Replug (over USB) and PS/2 Reset (over PS/2) from the menu, confirmed
// with Yes: the host sees its device come anew and then takes keys again.
// The menu stays open after either action and takes the keys typed while the
// pointer rests on it, so the viewer moves the pointer off it first, as a
// user who goes back to typing on the host does.
TEST_P(InputBoard, MenuResetsTheDeviceTheHostTypesOn) {
  start("");
  ViewerPtr v = viewer();
  ASSERT_TRUE(v);
  waitInputReady(*v);
  const bool usb = via() == "usb";
  const std::string before = ctl({"ps2", "wire", "mouse"});
  waitPhaseSearchOver();
  v->tap(F7);
  v->tap(F7);
  v->pointer(WIDTH / 2, HEIGHT / 2, 0);
  v->tap(usb ? 'u' : 'p');
  v->tap('y');
  std::string after;
  if (usb) {
    // Unplugged for 10 s, then attached and configured by the host again.
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return (after = ctl({"host-enum"})).find("attached no") != std::string::npos; }, 15))
        << after;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
          after = ctl({"host-enum"});
          return after.find("attached yes") != std::string::npos && after.find("configured yes") != std::string::npos;
        },
        40))
        << after;
  } else {
    // The restarted mouse announces itself to the host again.
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return count(after = ctl({"ps2", "wire", "mouse"}), "aa@") > count(before, "aa@"); }, 40))
        << "before:\n" << before << "after:\n" << after;
  }
  if (!usb) hostSetsUpPs2();
  // The bottom-left corner of the picture: the menus are centred and the
  // toolbar is the top band.
  v->pointer(4, HEIGHT - 4, 0);
  waitInputReady(*v);
}

// Where the centre of the item with this text lies in the virtual keys
// window of a 1024x800 frame, laid out here by the same code as in rfbs.
std::pair<int, int> virtualKey(const char* text) {
  std::vector<winStep_t> table(VIRT_KEYS_ITEMS);  // outlives the window, which points into it
  const ModelLayout layout(WIDTH, HEIGHT + 32);
  const win_t* w = winCreateFancy(layout.vc(), table.data(), virtKeysBuildTable(table.data()));
  std::pair<int, int> at{-1, -1};
  for (const winStep_t& item : table)
    if (item.text && strcmp(item.text, text) == 0 && item.op != wsHidden)
      at = {w->x + item.posX + item.sizeW / 2, w->y + item.posY + item.sizeH / 2};
  return at;
}

TEST_P(InputBoard, VirtualKeysTypeTheirCombinationsAndToggles) {
  start("");
  const auto ctrlAltDel = virtualKey("Ctrl-Alt-Del"), lCtrl = virtualKey("L-Ctrl"), f4 = virtualKey("F4");
  ASSERT_GE(ctrlAltDel.first, 0);
  ViewerPtr v = viewer();
  ASSERT_TRUE(v);
  waitInputReady(*v);
  waitPhaseSearchOver();
  v->tap(F7);
  v->tap(F7);
  v->pointer(WIDTH / 2, HEIGHT / 2, 0);
  v->tap('v');
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> clicks;
    Keys host;
  } cases[] = {
      {"Ctrl-Alt-Del", {ctrlAltDel}, {"+LEFTCTRL", "+LEFTALT", "+DELETE", "-DELETE", "-LEFTALT", "-LEFTCTRL"}},
      {"L-Ctrl latched, then F4", {lCtrl, f4}, {"+LEFTCTRL", "+F4", "-F4", "-LEFTCTRL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& at : c.clicks) v->click(at.first, at.second);
    EXPECT_EQ(only(board->hostInputUntil([&](const auto& l) { return only(l, "key ").size() >= c.host.size(); }), "key "),
              keyLines(c.host));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, InputBoard,
                         ::testing::Values(Transport{"usb", ""}, Transport{"ps2", "ukmDisable=1\nusbMSDisable=1\n"}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
