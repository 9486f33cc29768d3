// The host computer as an operating system runs it: its PS/2 drivers set up
// the keyboard and mouse by themselves after power-on, and its pointer lives
// on a screen the size of the video mode it drives (unless fixed by hand).
#include "fpga/fpga_model.h"
#include "ps2_fixture.h"

#include <functional>

namespace {
struct Ps2HostOs : Ps2Test {
  ps2ModelConfig config() override {
    ps2ModelConfig cfg;
    cfg.hostStartsDrivers = true;
    return cfg;
  }
  std::string state() {
    std::string reply;
    EXPECT_EQ(ps2Control("ps2 state", &reply), 0) << reply;
    return reply;
  }
  // A local mouse move as the control tool makes it; the host's last log line.
  std::string moveLocalMouse(int dx, int dy) {
    std::string reply;
    EXPECT_EQ(ps2Control("local-mouse " + std::to_string(dx) + " " + std::to_string(dy) + " 0", &reply), 0) << reply;
    runMs(50);
    const std::vector<std::string> lines = hostLines();
    return lines.empty() ? "" : lines.back();
  }
};

TEST_F(Ps2HostOs, TheHostEnablesItsMouseAfterPowerOnWithoutBeingTold) {
  runMs(1500);
  EXPECT_NE(state().find("host-mouse-streaming 1"), std::string::npos) << state();
  EXPECT_NE(state().find("host-mouse-id 3"), std::string::npos) << "the wheel knock: " << state();
  hostLines();
  EXPECT_EQ(moveLocalMouse(10, 5), "pointer 522 389 0 ps2");

  fpgaPower(fpga, fpgaPowerAction::Off);
  runMs(100);
  EXPECT_NE(state().find("host-mouse-streaming 0"), std::string::npos) << state();
  fpgaPower(fpga, fpgaPowerAction::On);
  runMs(1500);
  EXPECT_NE(state().find("host-mouse-streaming 1"), std::string::npos) << "set up again after power-on: " << state();
  hostLines();
  EXPECT_EQ(moveLocalMouse(-20, 0), "pointer 502 389 0 ps2");
}

TEST_F(Ps2HostOs, NothingIsSetUpBeforeTheHostHasBooted) {
  fpgaPower(fpga, fpgaPowerAction::Cycle);
  runMs(500);
  EXPECT_NE(state().find("host-mouse-streaming 0"), std::string::npos) << state();
  runMs(1000);
  EXPECT_NE(state().find("host-mouse-streaming 1"), std::string::npos) << state();
}

TEST_F(Ps2HostOs, ThePointerLivesOnTheScreenOfTheHostsVideoMode) {
  runMs(1500);
  struct step {
    const char* what;
    std::function<void()> change;
    const char* corner;  // after far moves right and down
  };
  const step steps[] = {
      {"1024x768", [] {}, "pointer 1023 767 0 ps2"},
      {"the host switches to 800x600", [&] { ASSERT_EQ(fpgaSetMode(fpga, "800x600@60"), 0); }, "pointer 799 599 0 ps2"},
      {"fixed by hand", [&] { ps2SetHostScreen(m, 1280, 1024); }, "pointer 1279 1023 0 ps2"},
      {"following the mode again", [&] { ps2SetHostScreen(m, 0, 0); }, "pointer 799 599 0 ps2"},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    for (int i = 0; i < 12; i++) moveLocalMouse(-200, -200);
    EXPECT_EQ(ps2HostMouse(m).x, 0);
    EXPECT_EQ(ps2HostMouse(m).y, 0);
    std::string last;
    for (int i = 0; i < 12; i++)
      if (std::string line = moveLocalMouse(200, 200); !line.empty()) last = line;
    EXPECT_EQ(last, s.corner);
  }
}
}  // namespace
