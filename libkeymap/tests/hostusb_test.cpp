// Host-side USB HID input read from hiddev-like nodes under a unit root:
// FIFOs stand in for devices so that the test writes the 8-byte events
// itself; a folder stands for a node that exists but cannot be opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hiddev.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/mux.h"
#include "common/unitroot.h"
#include "keymap/hostusb.h"
#include "testsupport/board.h"
#include "testsupport/namespace.h"
#include "testsupport/skip.h"
#include "testsupport/wait.h"

namespace {
struct call {
  std::string what;
  int a, b, c, d;
  bool operator==(const call&) const = default;
};
std::vector<call> calls;

void onKey(int usage, int down, const ks2knEntry_t* row) {
  calls.push_back({"key", usage, down, row ? static_cast<int>(row->keysym) : -1, 0});
}
void onRel(int dx, int dy, int wheel, uint8_t buttons) { calls.push_back({"rel", dx, dy, wheel, buttons}); }
void onAbs(int x, int y, int wheel, uint8_t buttons) { calls.push_back({"abs", x, y, wheel, buttons}); }

std::ostream& operator<<(std::ostream& o, const call& c) {
  return o << c.what << "(" << c.a << "," << c.b << "," << c.c << "," << c.d << ")";
}

struct hostUsb : ::testing::Test {
  std::string root;
  std::vector<std::string> logged;
  void SetUp() override {
    std::filesystem::create_directories(UNIT_TEST_OUTPUT);
    std::string tmpl = std::string(UNIT_TEST_OUTPUT) + "/hostusb-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    std::filesystem::create_directories(root + "/dev/usb/hid");
    unitRootSet(root);
    logSetSink([this](int, std::string_view m) { logged.emplace_back(m); });
    muxSetup();
    calls.clear();
    hostusbKeyboardEvent = onKey;
    hostusbRelMouseEvent = onRel;
    hostusbAbsMouseEvent = onAbs;
  }
  void TearDown() override {
    logSetSink({});
    unitRootSet("");
    std::filesystem::remove_all(root);
  }
  std::string node(int n) { return root + "/dev/usb/hid/hiddev" + std::to_string(n); }
  // A FIFO at node n and a writer for its events.
  int fifo(int n) {
    EXPECT_EQ(mkfifo(node(n).c_str(), 0600), 0);
    hostusbScan();
    const int w = open(node(n).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(w, 0);
    return w;
  }
  static void send(int w, std::vector<hiddev_event> events) {
    ASSERT_EQ(write(w, events.data(), events.size() * sizeof(hiddev_event)),
              static_cast<ssize_t>(events.size() * sizeof(hiddev_event)));
    muxRunOnce(50);
  }
  int attachedLines() {
    int n = 0;
    for (const std::string& l : logged) n += l.find("attached") != std::string::npos;
    return n;
  }
};

TEST_F(hostUsb, UnopenableNodeIsRetriedButNeverReportedAttached) {
  std::filesystem::create_directories(node(3));  // exists, cannot be opened read-write
  testing::internal::CaptureStderr();
  hostusbScan();
  hostusbScan();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(attachedLines(), 0);
  EXPECT_NE(err.find("/dev/usb/hid/hiddev3"), std::string::npos) << "the failed open is reported: " << err;
}

TEST_F(hostUsb, DeviceOpenedOnDescriptorZeroIsNotOpenedAgain) {
  const int savedStdin = dup(0);
  close(0);  // the daemon's standard input may be closed: the next open gets 0
  testing::internal::CaptureStderr();
  const int w = fifo(4);
  hostusbScan();
  hostusbScan();
  testing::internal::GetCapturedStderr();
  dup2(savedStdin, 0);
  close(savedStdin);
  EXPECT_EQ(attachedLines(), 1);
  close(w);
}

TEST_F(hostUsb, EventsOfOneReadAndButtonsThatFollowMovement) {
  testing::internal::CaptureStderr();
  const int w = fifo(5);
  testing::internal::GetCapturedStderr();
  send(w, {{0x10030, 5}, {0x10031, -2}, {0x10038, 1}});
  send(w, {{0x10030, 3}, {0x90001, 1}, {0x10030, 1}});
  send(w, {{0x90001, 0}});
  const std::vector<call> want{
      {"rel", 5, -2, -1, 0},  // one read, one callback; the wheel is negated
      {"rel", 3, 0, 0, 0},    // movement before a button change comes alone, with the old buttons
      {"rel", 1, 0, 0, 1},
      {"rel", 0, 0, 0, 0},
  };
  EXPECT_EQ(calls, want);
  close(w);
}

TEST_F(hostUsb, ShiftThenKeyReportsBothRows) {
  testing::internal::CaptureStderr();
  const int w = fifo(6);
  testing::internal::GetCapturedStderr();
  send(w, {{0x700E1, 1}, {0x7001E, 1}});
  send(w, {{0x700E1, 0}, {0x7001E, 0}});
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], (call{"key", 0xE1, 1, 0xFFE1, 0}));
  EXPECT_EQ(calls[1], (call{"key", 0x1E, 1, '!', 0}));
  EXPECT_EQ(calls[3], (call{"key", 0x1E, 0, '!', 0})) << "a release reports the row of its press";
  close(w);
}

// A tablet on the simulated board's USB host port: a button change (its
// event follows the position in the same report) and unplugging with the
// button held happen where the pointer is, not at the top-left corner.
TEST_F(hostUsb, TabletButtonsAndUnplugKeepItsPosition) {
  MACHINE_CANNOT_IF(testsupport::privateNamespace());
  testsupport::Board board{"hostusb-tablet"};
  ASSERT_EQ(board.start(), "");
  unitRootSet(board.root());
  ASSERT_EQ(board.ctl({"usb-plug", "tablet"}), "hiddev0\n");
  hostusbScan();
  const auto seen = [&](const call& c) {
    return testsupport::waitFor([&] {
      muxRunOnce(50);
      return !calls.empty() && calls.back() == c;
    }, 20);
  };
  ASSERT_TRUE(board.ok({"usb-move", "0", "100", "200", "0"}));
  ASSERT_TRUE(seen({"abs", 100, 200, 0, 0})) << testing::PrintToString(calls);
  calls.clear();
  ASSERT_TRUE(board.ok({"usb-move", "0", "100", "200", "1"}));
  ASSERT_TRUE(seen({"abs", 100, 200, 0, 1})) << testing::PrintToString(calls);
  ASSERT_TRUE(board.ok({"usb-unplug", "0"}));
  EXPECT_TRUE(seen({"abs", 100, 200, 0, 0})) << "released where it was: " << testing::PrintToString(calls);
  for (const call& c : calls) EXPECT_EQ(std::pair(c.a, c.b), std::pair(100, 200)) << c;
  unitRootSet(root);
  board.stop();
}

TEST(hostUsbReports, RationalizeKeepsTheKeysInOrder) {
  const uint8_t in[6] = {0, 4, 0, 5, 0, 0};
  uint8_t out[7];
  std::fill(out, out + 7, 0xAA);
  hidEventRationalize(in, out);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 5);
  EXPECT_EQ(out[2], 0);
}
}  // namespace
