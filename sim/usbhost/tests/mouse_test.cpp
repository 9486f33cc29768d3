// Mouse reports as the host sees them: relative moves summed into a cursor
// clamped to the screen, absolute positions scaled to the screen, buttons in
// the window system's numbering and wheel detents.
#include <gtest/gtest.h>

#include <functional>

#include "host_bench.h"

namespace {
struct move {
  uint8_t buttons;
  int x, y;  // relative: movement; absolute: 0..32767
  int8_t wheel;
};

struct mouseCase {
  const char* name;
  bool absolute;
  std::vector<move> reports;
  const char* log;
};

const mouseCase mouseCases[] = {
    // The host cursor starts at the centre of its 1024x768 screen.
    {"RelativeMovesAreSummed", false, {{0, 10, -4, 0}, {0, -20, 6, 0}},
     "pointer 522 380 0 usb\npointer 502 386 0 usb\n"},
    {"RelativeMovesClampAtTheEdges", false, {{0, 127, 127, 0}, {0, 127, 127, 0}, {0, 127, 127, 0},
                                             {0, 127, 127, 0}, {0, 127, 0, 0}},
     "pointer 639 511 0 usb\npointer 766 638 0 usb\npointer 893 765 0 usb\npointer 1020 767 0 usb\n"
     "pointer 1023 767 0 usb\n"},
    {"ButtonsInWindowSystemOrder", false, {{1, 0, 0, 0}, {3, 0, 0, 0}, {7, 0, 0, 0}, {0, 0, 0, 0}},
     "pointer 512 384 1 usb\npointer 512 384 5 usb\npointer 512 384 7 usb\npointer 512 384 0 usb\n"},
    {"WheelDetentsArePressAndRelease", false, {{0, 0, 0, 1}, {1, 0, 0, -2}},
     "pointer 512 384 8 usb\npointer 512 384 0 usb\npointer 512 384 1 usb\npointer 512 384 17 usb\n"
     "pointer 512 384 1 usb\npointer 512 384 17 usb\npointer 512 384 1 usb\n"},
    {"AbsoluteCornersAndCentre", true, {{0, 0, 0, 0}, {0, 32767, 32767, 0}, {2, 16384, 16384, 0}},
     "pointer 0 0 0 usb\npointer 1023 767 0 usb\npointer 512 384 4 usb\n"},
    {"AbsoluteSamePositionIsNotRepeated", true, {{0, 100, 100, 0}, {0, 100, 100, 0}, {0, 100, 100, 1}},
     "pointer 3 2 0 usb\npointer 3 2 8 usb\npointer 3 2 0 usb\n"},
};

class mouseReports : public testing::TestWithParam<mouseCase> {};

TEST_P(mouseReports, MoveTheHostPointer) {
  const mouseCase& c = GetParam();
  scriptedOptions o;
  o.absoluteMouse = c.absolute;
  hostBench b(o);
  b.poll();
  ASSERT_TRUE(b.result().configured) << b.errors();
  for (const move& m : c.reports) {
    if (c.absolute)
      b.dev.sendAbsolute(m.buttons, static_cast<uint16_t>(m.x), static_cast<uint16_t>(m.y), m.wheel);
    else
      b.dev.sendRelative(m.buttons, static_cast<int8_t>(m.x), static_cast<int8_t>(m.y), m.wheel);
  }
  b.advanceMs(200);
  EXPECT_EQ(b.take(), c.log);
  EXPECT_EQ(b.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Mouse, mouseReports, testing::ValuesIn(mouseCases),
                         [](const testing::TestParamInfo<mouseCase>& i) { return std::string(i.param.name); });

TEST(Mouse, AbsoluteScalesToTheScreenSizeSet) {
  scriptedOptions o;
  o.absoluteMouse = true;
  hostBench b(o);
  usbHostSetScreen(b.host.get(), 1920, 1080);
  b.poll();
  b.dev.sendAbsolute(0, 16384, 16384, 0);
  b.dev.sendAbsolute(0, 32767, 0, 0);
  b.advanceMs(30);
  EXPECT_EQ(b.take(), "pointer 960 540 0 usb\npointer 1919 0 0 usb\n");
}

// The host's screen is its video mode's size: absolute positions scale to
// the mode the host drives now, and a size fixed by hand wins until the host
// is told to follow its mode again.
TEST(Mouse, TheScreenFollowsTheHostsVideoModeUnlessFixed) {
  scriptedOptions o;
  o.absoluteMouse = true;
  struct modeSize {
    int width = 1024, height = 768;
  } mode;
  usbHostConfig config;
  config.powerCtx = &mode;
  config.screenSize = [](void* ctx, int* w, int* h) {
    *w = static_cast<modeSize*>(ctx)->width;
    *h = static_cast<modeSize*>(ctx)->height;
    return true;
  };
  hostBench b(o, config);
  b.poll();
  ASSERT_TRUE(b.result().configured) << b.errors();

  struct step {
    const char* what;
    std::function<void()> change;
    const char* log;  // after the centre, then the bottom-right corner
  };
  const step steps[] = {
      {"1024x768 at start", [] {}, "pointer 512 384 0 usb\npointer 1023 767 0 usb\n"},
      {"the host switches to 800x600", [&] { mode = {800, 600}; }, "pointer 400 300 0 usb\npointer 799 599 0 usb\n"},
      {"fixed by hand", [&] { usbHostSetScreen(b.host.get(), 1920, 1080); },
       "pointer 960 540 0 usb\npointer 1919 1079 0 usb\n"},
      {"a mode change while fixed", [&] { mode = {640, 480}; }, "pointer 960 540 0 usb\npointer 1919 1079 0 usb\n"},
      {"following the mode again", [&] { usbHostFollowScreen(b.host.get()); },
       "pointer 320 240 0 usb\npointer 639 479 0 usb\n"},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    b.dev.sendAbsolute(0, 0, 0, 0);  // to the corner first, so that the centre is a move
    b.advanceMs(30);
    b.take();
    b.dev.sendAbsolute(0, 16384, 16384, 0);
    b.dev.sendAbsolute(0, 32767, 32767, 0);
    b.advanceMs(30);
    EXPECT_EQ(b.take(), s.log);
  }
}

TEST(Mouse, ShortReportIsAnError) {
  hostBench b;
  b.poll();
  b.dev.mouseReports.push_back({0x01, 0x05});
  b.advanceMs(20);
  EXPECT_EQ(b.take(), "");
  EXPECT_NE(b.errors().find("interface 1 input report 0 of 2 bytes; the report descriptor gives 4"), std::string::npos)
      << b.errors();
}
}  // namespace
