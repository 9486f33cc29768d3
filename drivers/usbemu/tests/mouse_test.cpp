// The HID mouse as the host sees it: absolute reports scaled to the screen,
// relative reports in steps of at most 126, clicks that are never lost, and
// the screen size the absolute reports divide by.
#include <unistd.h>

#include <atomic>

#include "usb_fixture.h"

namespace usbtest {
namespace {

class Mouse : public usbemuTest {
 protected:
  void SetUp() override {
    usbemuTest::SetUp();
    ASSERT_TRUE(host.enumerate(usbSpeed_t::HIGH));
    host.drain(1);
  }
  std::vector<std::string> reports() {
    std::vector<std::string> all;
    for (const bytes& r : host.drain(2)) all.push_back(hex(r));
    return all;
  }
  int setScreen(int w, int h) {
    mouseEvent_t ev{w, h, 0, 0, 0, {}};
    return request(USBEMU_SET_VMODE, &ev);
  }
  // Relative reports through boot protocol, starting with the pointer at x 0, y 0.
  void relativeFromOrigin() {
    ASSERT_EQ(host.control(0x21, 0x0B, 0, 1, 0).result, outcome::OK);  // SET_PROTOCOL boot
    EXPECT_EQ(status() & USBEMU_STATUS_MOUSE_ABSOLUTE, 0);
    ASSERT_EQ(moveAbs(0, 0), 0);
    reports();
  }
};

TEST_F(Mouse, AbsoluteReportsScaleToTheScreen) {
  const struct {
    int screenW, screenH;
    int x, y, wheel, buttons;
    const char* report;
  } cases[] = {
      {1024, 768, 1023, 767, 0, 0, "00 00 f0 3f ea 3f 00 00"},
      {1024, 768, 0, 0, 0, MOUSE_LEFT, "01 00 00 00 00 00 00 00"},
      {1024, 768, 512, 384, 0, 0, "00 00 00 20 00 20 00 00"},
      {1024, 768, 512, 384, -1, 0, "00 01 00 20 00 20 00 00"},   // wheel up is positive on the wire
      {1024, 768, 512, 384, 2, MOUSE_RIGHT | MOUSE_MIDDLE, "06 fe 00 20 00 20 00 00"},
      {1024, 768, 5000, 9000, 0, 0, "00 00 f0 3f ea 3f 00 00"},  // beyond the screen: its last pixel
      {1024, 768, -20, -1, 0, 0, "00 00 00 00 00 00 00 00"},     // left of and above it: 0
      {1280, 1024, 1279, 1023, 0, 0, "00 00 f3 3f f0 3f 00 00"},
      {1, 1, 0, 0, 0, 0, "00 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    ASSERT_EQ(setScreen(c.screenW, c.screenH), 0);
    ASSERT_EQ(moveAbs(c.x, c.y, c.wheel, c.buttons), 0);
    std::vector<std::string> r = reports();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back(), c.report);
  }
  // The same position, wheel and buttons again sends nothing.
  ASSERT_EQ(moveAbs(0, 0), 0);
  EXPECT_TRUE(reports().empty());
}

TEST_F(Mouse, ScreenSizeBelowOneIsRefused) {
  const struct {
    int w, h, rc;
  } cases[] = {{0, 768, -EINVAL}, {1024, 0, -EINVAL}, {-5, -5, -EINVAL}, {1, 1, 0}, {1920, 1080, 0}};
  for (const auto& c : cases) EXPECT_EQ(setScreen(c.w, c.h), c.rc) << c.w << "x" << c.h;
  ASSERT_EQ(moveAbs(1919, 1079), 0);
  EXPECT_EQ(reports().back(), "00 00 f7 3f f0 3f 00 00") << "the refused sizes were not kept";
}

TEST_F(Mouse, RelativeMovesGoOutInStepsOf126) {
  relativeFromOrigin();
  ASSERT_EQ(moveRel(300, 0), 0);
  EXPECT_EQ(reports(), (std::vector<std::string>{"00 7e 00 00", "00 7e 00 00", "00 30 00 00"}));
  ASSERT_EQ(moveRel(-50, 20, 1), 0);
  EXPECT_EQ(reports(), (std::vector<std::string>{"00 ce 14 ff"}));
  // Moves past the left edge stop at 0: the pointer is believed at x 250.
  ASSERT_EQ(moveRel(-1000, 0), 0);
  EXPECT_EQ(reports(), (std::vector<std::string>{"00 82 00 00", "00 84 00 00"}));
}

TEST_F(Mouse, AClickBeforeTheFirstPacketIsStillAClick) {
  // Fill both halves of the endpoint's buffer so nothing can go out.
  ASSERT_EQ(moveAbs(10, 10), 0);
  ASSERT_EQ(moveAbs(20, 20), 0);
  ASSERT_EQ(moveAbs(20, 20, 0, MOUSE_LEFT), 0);
  ASSERT_EQ(moveAbs(20, 20, 0, 0), 0);
  std::vector<std::string> r = reports();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[2].substr(0, 2), "01") << "the press";
  EXPECT_EQ(r[3].substr(0, 2), "00") << "then the release";
}

TEST_F(Mouse, RequestsNeedAConfiguredDevice) {
  ASSERT_EQ(host.control(0x00, 9, 0, 0, 0).result, outcome::OK);
  EXPECT_EQ(moveAbs(1, 1), -EAGAIN);
  EXPECT_EQ(moveRel(1, 1), -EAGAIN);
  EXPECT_EQ(key(0x61, true), -EAGAIN);
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(status(), 0);
}

TEST_F(Mouse, ResyncPinsTheRelativePointer) {
  relativeFromOrigin();
  ASSERT_EQ(moveRel(100, 100), 0);
  reports();
  // The request sleeps 10 ticks at a time between its moves; while it sleeps
  // the host polls and the clock moves on, one sleep at a time.
  kTask caller(getpid(), getuid());
  std::atomic<int> rc{1};
  std::thread thread([&] {
    kCurrentScope as(&caller);
    int onlyWhenIdle = 1;
    rc = request(USBEMU_RESYNC_MOUSE, &onlyWhenIdle);
  });
  // Every wait of the request is bounded (in sleeps), so moving the clock on
  // whenever it sleeps always brings it to an end.
  std::vector<std::string> seen;
  while (rc == 1) {
    while (!caller.asleep.load() && rc == 1) std::this_thread::yield();
    for (const std::string& r : reports()) seen.push_back(r);
    ksvcAdvanceJiffies(10);
  }
  thread.join();
  for (const std::string& r : reports()) seen.push_back(r);
  EXPECT_EQ(rc, 0);
  // To (0, 0), to (1023, 767), back to (100, 100): the sums of the steps.
  int x = 100, y = 100, minX = x, maxX = x, maxY = y;
  for (const std::string& r : seen) {
    x += static_cast<int8_t>(std::stoi(r.substr(3, 2), nullptr, 16));
    y += static_cast<int8_t>(std::stoi(r.substr(6, 2), nullptr, 16));
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    maxY = std::max(maxY, y);
  }
  EXPECT_EQ(minX, 0);
  EXPECT_EQ(maxX, 1023);
  EXPECT_EQ(maxY, 767);
  EXPECT_EQ(x, 100);
  EXPECT_EQ(y, 100);
}

}  // namespace
}  // namespace usbtest
