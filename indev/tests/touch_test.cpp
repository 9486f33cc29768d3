// The touch-screen emulation between a touch screen and the host's serial
// line (both pseudo-terminals here, as on the simulated board), and the
// lightpen relay to the local console.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "common/mux.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "console_end.h"
#include "indev/indev.h"
#include "indev/lcpipe.h"
#include "indev/touch.h"
#include "testsupport/logcapture.h"

namespace {
using namespace indevtest;

// Limits each single poll, so a passing test never waits this long; only missing bytes cost the
// full five seconds.
constexpr int WAIT_MS = 5000;

// The far end of one serial line: a pseudo-terminal's master, linked from
// the unit root as the unit's line N.
struct lineEnd {
  int fd = -1;
  void open(const std::string& root, int n) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
    fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(grantpt(fd), 0);
    ASSERT_EQ(unlockpt(fd), 0);
    // The slave side gets its name only here, so root/dev-tts must already exist; SetUp creates it
    // before opening either line.
    std::filesystem::create_symlink(ptsname(fd), root + "/dev-tts/" + std::to_string(n));
  }
  ~lineEnd() {
    if (fd >= 0) close(fd);
  }
  // Exactly n bytes, or fewer when they do not come within the deadline.
  std::vector<uint8_t> read(size_t n) const {
    std::vector<uint8_t> out;
    // A terminal may hand over a report in pieces, so this collects until n bytes are there. Each
    // piece starts a new WAIT_MS, and the request is capped at what is still missing, which leaves
    // the bytes of a following report unread.
    while (out.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, WAIT_MS) <= 0) break;
      uint8_t buf[64];
      const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  void write(const std::vector<uint8_t>& bytes) const {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

class Touch : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/touch-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/dev-tts");
    std::filesystem::create_directories(root_ + "/var");
    savedRoot_ = unitRoot();
    unitRootSet(root_);
    cfgResetAll();
    muxSetup();
    // touchSetup points descriptors 0 to 2 at /dev/null, so duplicates are kept for TearDown to
    // put back.
    for (int fd = 0; fd <= 2; ++fd) savedStdio_[fd] = dup(fd);
    touchScreen.open(root_, 0);
    host.open(root_, 1);
    state = indevState_t{};
  }
  // The relays are closed while the unit root still exists; then the standard streams come back,
  // so that later tests can print again.
  void TearDown() override {
    touchClose();
    simpipeClose(&localconPipe);
    for (int fd = 0; fd <= 2; ++fd) {
      dup2(savedStdio_[fd], fd);
      close(savedStdio_[fd]);
    }
    unitRootSet(savedRoot_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // touchCal has to be set before touchSetup, which leaves the emulation off without it. maxX and
  // maxY are the largest coordinates, not the sizes: 1023 for a screen 1024 wide.
  void start(const char* cal, int maxX = 1023, int maxY = 767) {
    cfgSet("touchCal", cal);
    state.maxX = maxX;
    state.maxY = maxY;
    touchSetup(&state);
    ASSERT_EQ(touchEnabled, 1);
  }

  std::string root_, savedRoot_;
  int savedStdio_[3] = {-1, -1, -1};
  lineEnd touchScreen, host;
  indevState_t state{};
};

// Sensor coordinates back from a report.
std::pair<int, int> decode(const std::vector<uint8_t>& r) { return {r[1] | r[2] << 7, r[3] | r[4] << 7}; }

// One row: calibration text, buttons and screen position go in; the report's first byte and the
// sensor position X, Y are expected out.
struct reportCase {
  const char* name;
  const char* cal;
  int buttons, x, y;
  uint8_t first;
  int X, Y;
};

class TouchReports : public Touch, public ::testing::WithParamInterface<reportCase> {};

TEST_P(TouchReports, ReachTheHostsLineScaledToTheSensor) {
  const reportCase& c = GetParam();
  start(c.cal);
  touchMouseXY(&state, c.buttons, c.x, c.y);
  const std::vector<uint8_t> r = host.read(5);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0], c.first);
  // Each coordinate travels as two 7-bit halves, low half first: 4000 is 31 * 128 + 32, sent as
  // 0x20 0x1F. The sensor's vertical axis runs upwards, so screen y 0 gives 4000 and y 767 gives
  // 0.
  EXPECT_EQ(decode(r), std::make_pair(c.X, c.Y));
  // The remembered position is the clamped one: x 5000 is stored as 1023, and later relative
  // motion starts from there.
  EXPECT_EQ(state.lastX, std::min(c.x, 1023));
  EXPECT_EQ(state.lastY, std::min(c.y, 767));
}

// Button value 1 turns the first byte from 0x80 into 0xC0, while 4 leaves it alone. In the
// inverted range the right edge would scale to -500, which is reported as 0.
INSTANTIATE_TEST_SUITE_P(
    Table, TouchReports,
    ::testing::Values(reportCase{"TopLeft", "4000 4000", 0, 0, 0, 0x80, 0, 4000},
                      reportCase{"BottomRight", "4000 4000", 0, 1023, 767, 0x80, 4000, 0},
                      reportCase{"BeyondTheRightEdge", "4000 4000", 0, 5000, 767, 0x80, 4000, 0},
                      reportCase{"ButtonHeld", "4000 4000", 1, 0, 0, 0xC0, 0, 4000},
                      reportCase{"RightButtonIsNoTouch", "4000 4000", 4, 0, 0, 0x80, 0, 4000},
                      reportCase{"MiddleOfARange", "100 200 16000 9000", 0, 1023, 0, 0x80, 16000, 9000},
                      reportCase{"InvertedRangeClampsAtZero", "0 0 -500 4000", 0, 1023, 767, 0x80, 0, 0}),
    [](const ::testing::TestParamInfo<reportCase>& i) { return std::string(i.param.name); });

// Two numbers set only the upper ends, with the lower ends 0; four set both. The rows depend on
// their order, because the bad texts must leave the second row's range in place.
TEST_F(Touch, RangeFromTheConfiguration) {
  struct calCase {
    const char* text;
    bool good;
    std::array<int32_t, 4> range;
  };
  const calCase cases[] = {
      {"4000 4000", true, {0, 0, 4000, 4000}},
      {"10 20 3000 4000", true, {10, 20, 3000, 4000}},
      {"1 2 3", false, {10, 20, 3000, 4000}},  // the previous range stays
      {"", false, {10, 20, 3000, 4000}},
  };
  for (const calCase& c : cases) {
    // A fresh capture for each row keeps one row's error message from satisfying the next.
    testsupport::LogCapture log;
    EXPECT_EQ(touchParseCal(c.text), c.good) << c.text;
    EXPECT_EQ((std::array<int32_t, 4>{loX, loY, hiX, hiY}), c.range) << c.text;
    EXPECT_EQ(log.has(LOG_PRIO_LOCAL0_ERR, std::string("Touch cal data bad: '") + c.text + "'"), !c.good);
  }
}

TEST_F(Touch, StandardStreamsGoToNullNotToTheHostsLine) {
  testsupport::LogCapture log;
  start("4000 4000");
  // st_rdev tells which device a node stands for, so equal values mean the descriptor really is
  // the null device.
  struct stat null {}, s {};
  ASSERT_EQ(stat("/dev/null", &null), 0);
  for (int fd = 0; fd <= 2; ++fd) {
    ASSERT_EQ(fstat(fd, &s), 0) << fd;
    EXPECT_EQ(s.st_rdev, null.st_rdev) << fd;
  }
  // Output now goes nowhere: nothing of it reaches the host.
  ASSERT_EQ(write(1, "VMODE: 1024x768\n", 16), 16);
  // Had either text leaked to the host's line, it would arrive ahead of the report and spoil the
  // five bytes compared below.
  ASSERT_EQ(write(2, "perror\n", 7), 7);
  touchMouseXY(&state, 0, 0, 767);
  EXPECT_EQ(host.read(5), (std::vector<uint8_t>{0x80, 0, 0, 0, 0}));
  EXPECT_TRUE(log.has(LOG_PRIO_LOCAL0_NOTICE, "Touch screen pass-thru + abs. events enabled"));
  EXPECT_TRUE(log.has(LOG_PRIO_LOCAL0_ERR, "Touch sensor range in use: (0,0)-(4000,4000)"));
}

TEST_F(Touch, PassThroughCarriesBothDirections) {
  start("4000 4000");
  // 0x11, 0x03 and 0x04 are control characters that a terminal in its usual mode would act on, as
  // it would turn the 0x0D below into a newline; they arrive intact only over raw lines.
  const std::vector<uint8_t> fromScreen = {0xC0, 0x11, 0x22, 0x33, 0x44, 0x80, 0x01, 0x02, 0x03, 0x04};
  touchScreen.write(fromScreen);
  EXPECT_EQ(host.read(fromScreen.size()), fromScreen);
  const std::vector<uint8_t> fromHost = {'Z', '0', 0x0D};
  host.write(fromHost);
  EXPECT_EQ(touchScreen.read(fromHost.size()), fromHost);
}

TEST_F(Touch, NoTouchCalMeansOff) {
  touchSetup(&state);
  EXPECT_EQ(touchEnabled, 0);
  touchMouseRel(&state, 5, 5, 0, 1);
  // A zero timeout looks only at what has already arrived, so the test does not wait.
  pollfd p{host.fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);  // nothing was sent
}

TEST_F(Touch, RelayedLocalMotionMovesFromTheLastPosition) {
  start("4000 4000", 1000, 1000);
  touchMouseXY(&state, 0, 500, 500);
  // Takes the starting position's report off the line, so that the loop's first read gets the
  // first relative motion.
  host.read(5);
  struct relCase {
    int dx, dy, buttons;
    int x, y;  // the clamped position
  };
  // Each row starts from the clamped result of the one before: 600 + 1000 stops at 1000, and 1000
  // - 5000 then stops at 0.
  const relCase cases[] = {{100, -100, 0, 600, 400}, {1000, 0, 1, 1000, 400}, {-5000, 5000, 0, 0, 1000}};
  for (const relCase& c : cases) {
    touchMouseRel(&state, c.dx, c.dy, 0, c.buttons);
    const std::vector<uint8_t> r = host.read(5);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], c.buttons ? 0xC0 : 0x80);
    // A range of 4000 over 1000 screen steps gives a factor of 4: position (600, 400) is reported
    // as (2400, 2400).
    EXPECT_EQ(decode(r), std::make_pair(c.x * 4, (1000 - c.y) * 4));
    EXPECT_EQ(state.lastX, c.x);
    EXPECT_EQ(state.lastY, c.y);
  }
}

TEST_F(Touch, ScreenSizeDefaultsTo800x600) {
  // A zero size counts as not set, and touchSetup writes the defaults into the state.
  start("4000 4000", 0, 0);
  EXPECT_EQ(state.maxX, 800);
  EXPECT_EQ(state.maxY, 600);
}

TEST_F(Touch, LightpenPositionsGoToTheLocalConsole) {
  consoleEnd console;
  ASSERT_TRUE(console.listening());
  cfgSet("lightpenCal", "1,2, 3,4, 5,6, 0,0");
  lightpenSetup(&state);
  ASSERT_EQ(lightpenEnabled, 1);
  // touchSetup is not called here, so lightpenSetup fills in the default size by itself.
  EXPECT_EQ(state.maxX, 800);
  lightpenMouseXY(&state, 1, 900, 300);  // clamped to the screen
  localconMsg_t m{};
  std::vector<uint8_t> bytes = console.readMessage();
  // The size is checked before the copy, so a short message ends the test instead of being read
  // past its end.
  ASSERT_EQ(bytes.size(), sizeof m);
  std::memcpy(&m, bytes.data(), sizeof m);
  EXPECT_EQ(m.type, LOCALCON_MSG_LIGHTPEN);
  EXPECT_EQ(m.lightpen.x, 800);
  EXPECT_EQ(m.lightpen.y, 300);
  EXPECT_EQ(m.lightpen.buttons, 1);
  // Starts from the clamped 800, not 900: 800 - 1000 stops at 0, and 300 + 20 gives 320.
  lightpenMouseRel(&state, -1000, 20, 0, 0);
  bytes = console.readMessage();
  ASSERT_EQ(bytes.size(), sizeof m);
  std::memcpy(&m, bytes.data(), sizeof m);
  EXPECT_EQ(m.lightpen.x, 0);
  EXPECT_EQ(m.lightpen.y, 320);
  EXPECT_EQ(m.lightpen.buttons, 0);
  cfgDelete("lightpenCal");
  // Setup reads the configuration anew on each call, so running it without lightpenCal switches
  // the relay off.
  lightpenSetup(&state);
  EXPECT_EQ(lightpenEnabled, 0);
}

}  // namespace
