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
