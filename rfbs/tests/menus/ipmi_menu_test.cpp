// The IPMI sensor window end to end: a libvncclient viewer on a real rfbs
// opens the main menu (F7 twice), clicks its IPMI button and sees the board's
// management controller's sensors in its picture; a value changed in the
// controller shows up in the viewer at the window's next refresh.
// The expected picture is the same window laid out here, by the same code,
// against a controller model holding the same sensors.
// Needs root (or user namespaces), /dev/fuse and the built boardsim.
#include <gtest/gtest.h>
#include <rfb/rfbclient.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "ipmimodel/ipmimodel.h"
#include "menus/menus.h"
#include "rfbs/inview.h"
#include "rfbs/ipmi.h"
#include "testsupport/e2e.h"
#include "win_testutil.h"

namespace ipmi_menu_test {

namespace {
constexpr double START_SECONDS = 30;
constexpr const char* LAN_IP = "10.77.2.1";
constexpr int LAN_PORT = 5800;
constexpr int WIDTH = 1024, HEIGHT = 768;
constexpr uint32_t F7 = 0xFFC4;

void quiet(const char*, ...) {}
char* password(rfbClient*) { return strdup("ipmimenu1"); }

// A viewer that reads on a thread of its own and asks for the next update
// after each one; its frame is read under the same lock.
class Viewer {
 public:
  // Takes a connected socket; false when the RFB set-up fails.
  bool start(int fd) {
    rfbClientLog = rfbClientErr = quiet;
    c_ = rfbGetClient(8, 3, 4);
    c_->sock = fd;
    c_->listenSpecified = TRUE;
    c_->GetPassword = password;
    c_->FinishedFrameBufferUpdate = [](rfbClient* cl) { SendIncrementalFramebufferUpdateRequest(cl); };
    if (!InitialiseRFBConnection(c_)) return false;
    c_->width = c_->si.framebufferWidth;
    c_->height = c_->si.framebufferHeight;
    if (!c_->MallocFrameBuffer(c_) || !SetFormatAndEncodings(c_) ||
        !SendFramebufferUpdateRequest(c_, 0, 0, c_->width, c_->height, FALSE))
      return false;
    pump_ = std::thread([this] {
      while (!stop_) {
        const int n = c_->buffered > 0 ? 1 : WaitForMessage(c_, 20000);
        if (n < 0) return;
        if (n == 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        if (!HandleRFBServerMessage(c_)) return;
      }
    });
    return true;
  }
  ~Viewer() {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    if (!c_) return;
    free(c_->frameBuffer);  // the application's, with libvncclient's default allocator
    c_->frameBuffer = nullptr;
    rfbClientCleanup(c_);
  }

  void tap(uint32_t keysym) { SendKeyEvent(c_, keysym, TRUE), SendKeyEvent(c_, keysym, FALSE); }
  void pointer(int x, int y, int buttons) { SendPointerEvent(c_, x, y, buttons); }
  void click(int x, int y) { pointer(x, y, 0), pointer(x, y, 1), pointer(x, y, 0); }

  // The frame's pixel reduced to the toolkit's BGR233 colours (the top bits
  // of each channel, which any expansion of those colours keeps).
  uint8_t bgr233(int x, int y) {
    std::lock_guard<std::mutex> lock(mu_);
    return pixel(x, y);
  }
  // The top-left w x h of the frame in BGR233.
  std::vector<uint8_t> frame(int w, int h) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) out.push_back(pixel(x, y));
    return out;
  }
  bool painted() {
    std::lock_guard<std::mutex> lock(mu_);
    const auto* fb = reinterpret_cast<const uint32_t*>(c_->frameBuffer);
    for (int i = 0; i < c_->width * HEIGHT; i += 97)
      if (fb[i] != 0) return true;
    return false;
  }

 private:
  uint8_t pixel(int x, int y) const {
    if (x >= c_->width || y >= c_->height) return 0;
    uint32_t p;
    memcpy(&p, c_->frameBuffer + (static_cast<size_t>(y) * c_->width + x) * 4, 4);
    const uint32_t r = (p >> c_->format.redShift) & 0xFF, g = (p >> c_->format.greenShift) & 0xFF,
                   b = (p >> c_->format.blueShift) & 0xFF;
    return static_cast<uint8_t>((b >> 6) << 6 | (g >> 5) << 3 | r >> 5);
  }

  rfbClient* c_ = nullptr;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

// A window's picture as laid out here: its place and its BGR233 pixels.
struct Shot {
  int x = 0, y = 0, w = 0, h = 0;
  std::vector<uint8_t> pixels;
  std::vector<std::pair<int, int>> skipRows;  // bands that differ by time (the clock line)
  uint8_t at(int i, int j) const { return pixels[static_cast<size_t>(j) * w + i]; }
};

Shot shoot(const win_t* w, std::initializer_list<const char*> varying) {
  Shot s{w->x, w->y, w->w, w->h, std::vector<uint8_t>(w->contents->pixels, w->contents->pixels + w->w * w->h), {}};
  for (int i = 0; i < w->numSteps; i++)
    for (const char* v : varying)
      if (w->steps[i].varname && strcmp(w->steps[i].varname, v) == 0)
        s.skipRows.emplace_back(w->steps[i].posY, w->steps[i].posY + w->steps[i].sizeH);
  return s;
}

// One item of a window (its place on the frame as laid out here).
Shot shootItem(const win_t* w, const winStep_t& item) {
  Shot s{w->x + item.posX, w->y + item.posY, item.sizeW, item.sizeH, {}, {}};
  for (int j = 0; j < item.sizeH; j++)
    for (int i = 0; i < item.sizeW; i++)
      s.pixels.push_back(w->contents->pixels[static_cast<size_t>(item.posY + j) * w->w + item.posX + i]);
  return s;
}

// The sensors both controllers hold: four, each with a value that never moves.
const std::vector<std::vector<std::string>> SENSOR_SETUP = {
    {"sensors", "4"}, {"value", "0", "41"}, {"value", "1", "33"}, {"value", "2", "3216"}, {"value", "3", "2700"}};

class IpmiMenu : public WinTest {
 protected:
  std::unique_ptr<testsupport::Board> board;
  bool modelLoaded = false;

  void SetUp() override {
    WinTest::SetUp();
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    ipmiModelHooks hooks;
    hooks.power = [](char) {};
    hooks.hostOn = [] { return true; };
    std::string err;
    ASSERT_TRUE(ipmiModelLoad(gfxTestRoot(), hooks, &err)) << err;
    modelLoaded = true;
    board = std::make_unique<testsupport::Board>("rfbs-ipmi-menu");
    board->addServerFiles();
    board->write("/etc/default-config.cfg", "passwd=ipmimenu1\nvncPort=" + std::to_string(LAN_PORT) + "\n");
    ASSERT_EQ(board->start(START_SECONDS), "");
    ASSERT_TRUE(board->ok({"mode", "1024x768@60"}));
    for (const auto& words : SENSOR_SETUP) both(words);
    ASSERT_EQ(board->startServer(LAN_IP), "");
  }
  void TearDown() override {
    if (HasFailure() && board) std::cerr << "rfbs output:\n" << board->serverOutput() << "\n";
    board.reset();
    ipmiDiscard();
    menusDiscard();
    if (modelLoaded) ipmiModelUnload();
    WinTest::TearDown();
  }

  // The same control command to the board's controller and to the one here.
  void both(std::vector<std::string> words) {
    std::vector<std::string> ctl{"ipmi"};
    ctl.insert(ctl.end(), words.begin(), words.end());
    ASSERT_TRUE(board->ok(ctl)) << board->ctl(ctl);
    std::string out;
    ASSERT_TRUE(ipmiModelCommand(words, out)) << out;
  }

  std::unique_ptr<Viewer> connect() {
    auto v = std::make_unique<Viewer>();
    int fd = -1;
    testsupport::waitFor([&] { return (fd = board->connectInServerNet(LAN_IP, LAN_PORT)) >= 0; }, START_SECONDS);
    if (fd < 0 || !v->start(fd)) return nullptr;
    return v;
  }

  // Pixels where the viewer differs from the shot (outside its skipped bands).
  // Where the viewer shows the shot's picture (its own place ignored), or -1,-1.
  static std::pair<int, int> search(Viewer& v, const Shot& s) {
    const std::vector<uint8_t> frame = v.frame(WIDTH, HEIGHT + 32);
    for (int y = 0; y + s.h <= HEIGHT + 32; y++)
      for (int x = 0; x + s.w <= WIDTH; x++) {
        bool same = true;
        for (int j = 0; j < s.h && same; j++)
          same = std::memcmp(&frame[static_cast<size_t>(y + j) * WIDTH + x], &s.pixels[static_cast<size_t>(j) * s.w], s.w) == 0;
        if (same) return {x, y};
      }
    return {-1, -1};
  }
  static int differences(Viewer& v, const Shot& s) {
    int bad = 0;
    for (int j = 0; j < s.h; j++) {
      bool skip = false;
      for (const auto& [top, bottom] : s.skipRows) skip |= j >= top && j < bottom;
      if (skip) continue;
      for (int i = 0; i < s.w; i++) bad += v.bgr233(s.x + i, s.y + j) != s.at(i, j);
    }
    return bad;
  }
};

TEST_F(IpmiMenu, TheMenusIpmiButtonShowsTheControllersSensorsAndTheirChanges) {
  // Here: the main menu and its IPMI button, then the IPMI window as the
  // button opens it; then the window after a value changed.
  viewer().reset(WIDTH, HEIGHT + 32);
  vc->maxScreenW = WIDTH;
  vc->maxScreenH = HEIGHT + 32;
  ipmiSetup();
  ASSERT_EQ(ipmiAvailable(), 1);
  vctrlMainMenu(vc);
  ASSERT_TRUE(holder.main);
  const winStep_t* button = winFindStep(holder.main, "ipmi");
  ASSERT_TRUE(button && button->op != wsHidden);
  const Shot buttonShot = shootItem(holder.main, *button);
  ipmiStartWindow(vc);
  ASSERT_TRUE(ipmiWindow());
  const Shot before = shoot(ipmiWindow(), {"status", "time"});
  both({"value", "2", "987"});
  ipmiRefresh(nullptr, nullptr);
  const Shot after = shoot(ipmiWindow(), {"status", "time"});
  const winStep_t* changed = winFindStep(ipmiWindow(), "v2");
  ASSERT_TRUE(changed);
  EXPECT_EQ(std::string(changed->buf), "987 RPM");
  ASSERT_EQ(before.x, after.x);
  ASSERT_EQ(before.h, after.h);
  both({"value", "2", "3216"});  // both controllers as they were

  // There: a viewer sees the picture, opens the menu and clicks the button.
  std::unique_ptr<Viewer> v = connect();
  ASSERT_TRUE(v);
  ASSERT_TRUE(testsupport::waitFor([&] { return v->painted(); }, START_SECONDS));
  v->pointer(2, 2, 0);
  v->tap(F7);
  v->tap(F7);
  // The menu's layout depends on the board; its IPMI button looks the same on every one.
  std::pair<int, int> at{-1, -1};
  ASSERT_TRUE(testsupport::waitFor([&] { return (at = search(*v, buttonShot)).first >= 0; }, START_SECONDS))
      << "the menu's IPMI button never showed";
  // A loaded server may merge the press into the pointer's motion: the button
  // is clicked again while it is still there (the window replaces the menu).
  int bad = -1;
  const auto buttonThere = [&] { return search(*v, buttonShot) == at; };
  bool shown = false;
  for (int attempt = 0; attempt < 6 && !shown; attempt++) {
    if (buttonThere()) {
      v->click(at.first + buttonShot.w / 2, at.second + buttonShot.h / 2);
      v->pointer(2, 2, 0);  // nothing of the window highlighted under the pointer
    }
    shown = testsupport::waitFor([&] { return (bad = differences(*v, before)) == 0; }, 5);
  }
  EXPECT_TRUE(shown) << bad << " pixels of the IPMI window differ from its sensors";
  ASSERT_NE(differences(*v, after), 0) << "the changed value would not show";

  // The controller's value changes: the window's refresh shows it.
  ASSERT_TRUE(board->ok({"ipmi", "value", "2", "987"}));
  EXPECT_TRUE(testsupport::waitFor([&] { return (bad = differences(*v, after)) == 0; }, 3 * IPMI_REFRESH_MS / 1000.0))
      << bad << " pixels differ from the window with the new value";
}

}  // namespace

}  // namespace ipmi_menu_test
