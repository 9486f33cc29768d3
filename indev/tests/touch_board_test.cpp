// The touch-screen emulation on the simulated board: the touch screen's
// reports pass through to the host's serial port, and remote pointer
// positions reach the host as touch reports in the configured range.
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "boardio_sim.h"
#include "common/tf.h"
#include "indev/indev.h"
#include "indev/touch.h"
#include "testsupport/e2e.h"

namespace {

struct hostSide {
  int reports = -1, x = -1, y = -1, touched = -1, other = -1;
  std::string screenGot;
};

hostSide touchStatus() {
  std::istringstream in(::hwtest::BoardSim::instance().ctl({"touch", "status"}));
  hostSide h;
  std::string word;
  while (in >> word) {
    if (word == "reports") in >> h.reports;
    else if (word == "last") in >> h.x >> h.y;
    else if (word == "touched") in >> h.touched;
    else if (word == "other") in >> h.other;
    else if (word == "screen-got") in >> h.screenGot;
  }
  return h;
}

class TouchOnTheBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    savedRoot_ = unitRoot();
    for (int fd = 0; fd <= 2; ++fd) savedStdio_[fd] = dup(fd);
  }
  void TearDown() override {
    touchClose();
    HWTEST_CTL({"touch", "detach"});
    for (int fd = 0; fd <= 2; ++fd) {
      dup2(savedStdio_[fd], fd);
      close(savedStdio_[fd]);
    }
    unitRootSet(savedRoot_);
  }
  std::string savedRoot_;
  int savedStdio_[3] = {-1, -1, -1};
};

TEST_F(TouchOnTheBoard, ScreenAndRemotePointerBothReachTheHost) {
  HWTEST_NEED_BOARD();
  HWTEST_CTL({"touch", "attach"});
  cfgResetAll();
  cfgSet("touchCal", "100 200 16000 9000");
  indevState_t state{};
  state.maxX = 1023;
  state.maxY = 767;
  touchSetup(&state);
  ASSERT_EQ(touchEnabled, 1);
  const int before = touchStatus().reports;

  // The touch screen's own report passes through unchanged.
  HWTEST_CTL({"touch", "press", "1234", "5678"});
  ASSERT_TRUE(testsupport::waitFor([&] { return touchStatus().reports == before + 1; }, 10));
  hostSide h = touchStatus();
  EXPECT_EQ(h.x, 1234);
  EXPECT_EQ(h.y, 5678);
  EXPECT_EQ(h.touched, 1);

  // The remote pointer goes to the touch emulation, not to the mice.
  struct pointCase {
    int buttons, x, y;
    int X, Y, touched;
  };
  const pointCase cases[] = {{1, 0, 0, 100, 9000, 1}, {0, 1023, 767, 16000, 200, 0}, {1, 2000, 383, 16000, 4605, 1}};
  for (const pointCase& c : cases) {
    const int n = touchStatus().reports;
    ASSERT_EQ(indevHandleVNCMouse(&state, c.buttons, c.x, c.y), 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return touchStatus().reports == n + 1; }, 10));
    h = touchStatus();
    EXPECT_EQ(h.x, c.X) << c.x;
    EXPECT_EQ(h.y, c.Y) << c.y;
    EXPECT_EQ(h.touched, c.touched);
  }
  EXPECT_EQ(h.other, 0);  // nothing but whole reports reached the host

  // And the host's answers reach the touch screen.
  HWTEST_CTL({"touch", "host-send", "Z1"});
  ASSERT_TRUE(testsupport::waitFor([&] { return touchStatus().screenGot == "Z1"; }, 10)) << touchStatus().screenGot;
}

}  // namespace
