// The lightpen adapter with the real local console on a simulated board:
// remote pointer positions move the virtual pen where the calibration says,
// both calibration methods run on the OSD from the adapter's readings, and
// the adapter can be pulled out at any moment.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unitroot.h"
#include "indev/lcpipe.h"
#include "lightpenmodel/lightpenmodel.h"
#include "testsupport/e2e.h"
#include "testsupport/files.h"
#include "localcon_unit.h"

namespace {
using testsupport::readFile;
constexpr double START_SECONDS = 30, WAIT_SECONDS = 15;
constexpr const char* PASSWORD = "s3cret";

class LightpenUnit : public lctest::LocalconUnit {
 protected:
  LightpenUnit() : LocalconUnit("lightpen") {}

  void SetUp() override {
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    board.addServerFiles();
    board.write("/etc/default-config.cfg", std::string("passwd=") + PASSWORD +
                                               "\nhostname=pen-unit\nip=3232235777\nsetupKey=1\nnetmask=4294967040\n"
                                               "gateway=0\ndhcpEnable=0\nkickable=0\nlocalLockout=0\n"
                                               "lightpenCal=230,30, 150,100, 40,3, 0,0\n");
    ASSERT_EQ(board.start(START_SECONDS, true), "");
    ASSERT_TRUE(board.ok({"lightpen", "plug"}));
    ASSERT_EQ(board.startServer(), "");  // the screen status the console reads the video mode from
    ASSERT_NO_FATAL_FAILURE(startLocalcon({"-d", "-w"}));
    ASSERT_TRUE(logged("LPI: Adapter detected: fpga 3, rev B, software 0x00010203")) << log() << console();
    ASSERT_TRUE(logged("OSD: Started.")) << log() << console();  // its pipe listens
    // The host's mode, as the server tells the console (the calibration
    // needs the screen's width).
    vmode_t mode{};
    mode.width = 1024;
    mode.height = 768;
    mode.refresh = 60;
    send(localconVideoMode(mode, 0));
  }
  bool logged(const std::string& text) {
    return testsupport::waitFor([&] { return log().find(text) != std::string::npos; }, WAIT_SECONDS);
  }
  bool alive() { return kill(localcon, 0) == 0; }
  void key(const std::string& name) { ASSERT_TRUE(board.ok({"local-key", name})) << name; }
  void type(const std::string& text) {
    for (char c : text) key(std::string(1, static_cast<char>(std::toupper(c))));
  }
  // A message from a server process.
  void send(const localconMsg_t& m) { sendPipe(m); }
  // The remote pointer, as the server processes relay it.
  void point(int x, int y, int buttons = 0) { send(localconLightpen(x, y, buttons)); }
  // Where the host sees the virtual pen.
  std::pair<int, int> pen() {
    std::istringstream in(board.ctl({"lightpen", "status"}));
    std::string word;
    int x = -1, y = -1;
    while (in >> word)
      if (word == "pen") in >> x >> y;
    return {x, y};
  }
  // Points until the host sees the pen within `slack` pixels of x, y.
  bool penReaches(int x, int y, int slack, double seconds = WAIT_SECONDS) {
    return testsupport::waitFor([&] {
      point(x, y);
      const auto [px, py] = pen();
      return std::abs(px - x) <= slack && std::abs(py - y) <= slack;
    }, seconds);
  }
  int polls() {
    std::istringstream in(board.ctl({"lightpen", "status"}));
    std::string word;
    int n = -1;
    while (in >> word)
      if (word == "polls") in >> n;
    return n;
  }
  void openCalibration() {
    ASSERT_TRUE(testsupport::waitFor([&] {
      key("SCROLLLOCK");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // two presses apart, as a person types them
      key("SCROLLLOCK");
      return shows("Network Settings", 2);
    }, START_SECONDS)) << osd();
    key("ENTER");
    ASSERT_TRUE(shows("Username: admin")) << osd();
    type(PASSWORD);
    key("ENTER");
    // The settings' password is also the factory one: keep it.
    ASSERT_TRUE(shows("Password Warning")) << osd();
    key("DOWN");
    key("ENTER");
    ASSERT_TRUE(shows("Calibrate Lightpen")) << osd();
    key("ENTER");
    ASSERT_TRUE(shows("Press Enter to start.")) << osd();
    key("ENTER");
    ASSERT_TRUE(shows("1-Rub pen over top left")) << osd();
  }
  // Queues readings and waits until the calibration polled them all.
  void readings(const std::vector<std::vector<std::string>>& rs) {
    const int before = polls();
    for (const auto& r : rs) {
      std::vector<std::string> words{"lightpen", "reading"};
      words.insert(words.end(), r.begin(), r.end());
      ASSERT_TRUE(board.ok(words));
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return polls() >= before + static_cast<int>(rs.size()); }, WAIT_SECONDS));
  }
  std::string storedCal() {
    const std::string cfg = readFile(board.path("/var/cur-config.txt"));
    const size_t at = cfg.find("lightpenCal=");
    std::string value = at == std::string::npos ? "" : cfg.substr(at + 12, cfg.find('\n', at) - at - 12);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  // Waits until the saved settings hold this calibration.
  bool stored(const std::string& cal) {
    return testsupport::waitFor([&] { return storedCal() == cal; }, WAIT_SECONDS);
  }
};

// Raw adapter counts of the model's real pen at a screen pixel.
std::vector<std::string> at(int x, int y, int clicks = 0) {
  const int h = LP_H0 + x * LP_SCALE_X / 100 + LP_LAG_H, v = LP_V0 + y + LP_LAG_V;
  return {std::to_string(h), std::to_string(h + LP_LEN_H), std::to_string(v), std::to_string(v + LP_LEN_V),
          std::to_string(clicks)};
}

TEST_F(LightpenUnit, BothCalibrationsOnTheOsdThenThePenFollowsTheRemotePointer) {
  openCalibration();
  readings({at(0, 0), at(2, 1), at(1023, 0), at(1021, 1)});
  key("SPACE");
  ASSERT_TRUE(shows("Done calibration. Saved.")) << osd() << log();
  EXPECT_TRUE(stored("230,30, 149,100, 40,3, 0,0")) << storedCal();
  EXPECT_TRUE(logged("Lightpen calibrated: 230,30, 149,100, 40,3, 0,0"));

  // Fine adjustment: one step right, saved once when leaving.
  key("RIGHT");
  ASSERT_TRUE(shows("+1")) << osd() << console();
  key("ESC");
  ASSERT_TRUE(logged("Lightpen fine adjust saved: 1,0")) << log();
  EXPECT_TRUE(stored("230,30, 149,100, 40,3, 1,0")) << storedCal();
  ASSERT_TRUE(testsupport::waitFor([&] { return osd().find("Rub pen") == std::string::npos; }, WAIT_SECONDS));
  EXPECT_TRUE(penReaches(512, 384, 6)) << board.ctl({"lightpen", "status"});
  EXPECT_TRUE(penReaches(100, 700, 6)) << board.ctl({"lightpen", "status"});

  // The test-pattern method: two clicked squares.
  openCalibration();
  key("P");
  ASSERT_TRUE(shows("1-Load test pattern")) << osd();
  const int ax = (1024 - 500) / 2 + 10, by = (768 - 250) / 2 + 10;
  readings({at(ax, by, 1)});
  ASSERT_TRUE(shows("Got 1st point.")) << osd();
  readings({at(ax + 480, by + 230, 1)});
  ASSERT_TRUE(shows("Done calibration. Saved.")) << osd() << log();
  // Scales 150 and 100; the offsets from the first square, the fine step kept.
  const int offX = LP_H0 + ax * LP_SCALE_X / 100 + LP_LAG_H - ax * 100 / 150 - 200, offY = LP_V0 + LP_LAG_V;
  EXPECT_TRUE(stored(std::to_string(offX) + "," + std::to_string(offY) + ", 150,100, 40,3, 1,0")) << storedCal();
  EXPECT_TRUE(alive());
}

TEST_F(LightpenUnit, PulledOutAtAnyMomentAndWorkingAfterReplug) {
  ASSERT_TRUE(penReaches(300, 200, 3)) << board.ctl({"lightpen", "status"});
  // Out while in use, out right after being plugged in (while the console
  // drains it), and a read error while draining.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(board.ok({"lightpen", "unplug"}));
    point(10, 10);
    ASSERT_TRUE(board.ok({"lightpen", "plug"}));
    if (round == 1) {
      ASSERT_TRUE(board.ok({"lightpen", "unplug"}));
    }
    if (round == 2) {
      ASSERT_TRUE(board.ok({"lightpen", "fault", "stale", "4"}));
      ASSERT_TRUE(board.ok({"lightpen", "fault", "read-error", "1"}));
    }
    if (round == 1) {
      ASSERT_TRUE(board.ok({"lightpen", "plug"}));
    }
    ASSERT_TRUE(penReaches(400 + round, 300, 3)) << round << board.ctl({"lightpen", "status"}) << console();
    ASSERT_TRUE(alive());
  }
}

}  // namespace
