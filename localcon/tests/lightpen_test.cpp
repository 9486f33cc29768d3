// The lightpen adapter as the local console drives it, against the adapter
// model behind a usbfs node served in this process: finding it, the
// messages and their answers, unplugging at any moment, the virtual pen and
// the calibration arithmetic.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/mux.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "devfs/devfs.h"
#include "lightpen.h"
#include "lightpenmodel/lightpenmodel.h"
#include "testsupport/logcapture.h"
#include "testsupport/namespace.h"
#include "testsupport/skip.h"
#include "testsupport/wait.h"

namespace lightpen_test {

namespace {

// The model's status words by name.
struct adapterStatus {
  int plugged = -1, remote = -2, penX = -2, penY = -2, pressed = -1, moves = -1, polls = -1, hStart = -2, vStart = -2;
  std::string node;
};

class Lightpen : public ::testing::Test {
 protected:
  void SetUp() override {
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    std::filesystem::create_directories(UNIT_TEST_OUTPUT);
    std::string tmpl = std::string(UNIT_TEST_OUTPUT) + "/lightpen-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/dev");
    std::filesystem::create_directories(root_ + "/var");
    std::string err;
    ASSERT_TRUE(lightpenModelLoad(root_, &err)) << err;
    fs_ = devfsStart(root_ + "/dev", err);
    ASSERT_TRUE(fs_) << err;
    unitRootSet(root_);
    cfgResetAll();
    muxSetup();
    lpiDisconnect();
    lpiCal = lpiCal_t{};
    vmode_t mode{};
    mode.width = 1024;
    mode.height = 768;
    lpiSetVMode(mode);
  }
  void TearDown() override {
    lpiDisconnect();
    lpiEnabled = 0;
    fs_.reset();
    lightpenModelUnload();
    unitRootSet("");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string ctl(const std::vector<std::string>& words) {
    std::string out;
    EXPECT_TRUE(lightpenCommand(words, out)) << out;
    return out;
  }
  adapterStatus status() {
    std::istringstream in(ctl({"status"}));
    adapterStatus s;
    std::string word;
    while (in >> word) {
      if (word == "plugged") in >> s.plugged;
      else if (word == "node") in >> s.node;
      else if (word == "remote") in >> s.remote;
      else if (word == "pen") in >> s.penX >> s.penY;
      else if (word == "pressed") in >> s.pressed;
      else if (word == "moves") in >> s.moves;
      else if (word == "polls") in >> s.polls;
      else if (word == "hstart") in >> s.hStart;
      else if (word == "vstart") in >> s.vStart;
    }
    return s;
  }
  // Enabled with a calibration that matches the model exactly.
  void start(const char* cal = nullptr) {
    char exact[80];
    std::snprintf(exact, sizeof exact, "%d,%d, %d,%d, %d,%d", LP_H0 + 30, LP_V0, LP_SCALE_X, 100, LP_LEN_H, LP_LEN_V);
    cfgSet("lightpenCal", cal ? cal : exact);
    lpiSetup();
  }
  // One poll through the adapter: its reading, or false.
  bool poll(lpiReading_t* r) {
    lpcMsg_t m{};
    m.len = 2;
    m.cmd = 'o';
    uint8_t answer[LPC_READING_LEN];
    int len = sizeof answer;
    if (sendReceiveX(&m, lpiFd, answer, &len) != 0 || len != LPC_READING_LEN) return false;
    *r = lpiParseReading(answer + 2);
    return true;
  }

  std::string root_;
  devfsPtr fs_;
};

TEST_F(Lightpen, FoundTalkedToAndToldWhoHasControl) {
  testsupport::LogCapture log;
  ctl({"plug"});
  start();
  ASSERT_GE(lpiFd, 0);
  EXPECT_EQ(lpiPath, root_ + "/proc/bus/usb/" + status().node.substr(8));
  EXPECT_TRUE(log.has(LOG_PRIO_LOCAL0_NOTICE, "Lightpen low-level interface enabled."));
  EXPECT_TRUE(log.has(LOG_PRIO_LOCAL0_NOTICE, "LPI: Adapter detected: fpga 3, rev B, software 0x00010203"));
  EXPECT_EQ(status().remote, 0);
  lpiSetRemote(1, 1);
  EXPECT_EQ(status().remote, 1);
  // The acknowledgement of the flag was taken: the next poll gets a reading,
  // not a left-over answer.
  ctl({"point", "100", "50"});
  lpiReading_t r;
  ASSERT_TRUE(poll(&r));
  EXPECT_EQ(r.hStart, LP_H0 + 100 * LP_SCALE_X / 100 + LP_LAG_H);
  EXPECT_EQ(r.vStart, LP_V0 + 50 + LP_LAG_V);
  // A second scan leaves the adapter in use alone.
  const std::string path = lpiPath;
  lpiScan();
  EXPECT_EQ(lpiPath, path);
  EXPECT_FALSE(log.mentions("Disconnecting old instance"));
}

TEST_F(Lightpen, StoredCalibration) {
  struct calCase {
    const char* stored;  // nullptr: not set
    bool good;
    lpiCal_t cal;
    const char* logged;  // besides the bad-values line, or ""
  };
  const calCase cases[] = {
      {"1,2, 3,4, 5,6, 7,-8", true, {1, 2, 3, 4, 5, 6, 7, -8}, ""},
      {"1,2,3,4,5,6", true, {1, 2, 3, 4, 5, 6, 0, 0}, ""},
      {"1,2,3", false, {}, ""},
      {"", false, {}, "Please calibrate the light pen using the OSD menu!"},
  };
  for (const calCase& c : cases) {
    testsupport::LogCapture log;
    lpiCal = lpiCal_t{};
    // No stored value: the adapter was seen once (lpiDetected).
    if (*c.stored) {
      cfgSet("lightpenCal", c.stored);
    } else {
      cfgDelete("lightpenCal");
      cfgSet("lpiDetected", "1");
    }
    lpiSetup();
    EXPECT_EQ(lpiEnabled, 1);
    const lpiCal_t& k = lpiCal;
    EXPECT_EQ((std::vector<int>{k.offX, k.offY, k.scaleX, k.scaleY, k.lenX, k.lenY, k.fineX, k.fineY}),
              (std::vector<int>{c.cal.offX, c.cal.offY, c.cal.scaleX, c.cal.scaleY, c.cal.lenX, c.cal.lenY,
                                c.cal.fineX, c.cal.fineY}))
        << c.stored;
    const std::string bad = std::string("Bad lightpen calibration values: '") + (*c.stored ? c.stored : "NONE") + "'";
    EXPECT_EQ(log.has(LOG_PRIO_LOCAL0_ERR, bad), !c.good) << c.stored;
    if (*c.logged) {
      EXPECT_TRUE(log.has(LOG_PRIO_LOCAL0_ERR, c.logged));
    }
    muxSetup();  // forget the scan timer
  }
  cfgDelete("lpiDetected");
  lpiSetup();
  EXPECT_EQ(lpiEnabled, 0);
}

TEST_F(Lightpen, VirtualPenLandsWhereTheRemotePointerIsWithItsJitter) {
  ctl({"plug"});
  start();
  ASSERT_GE(lpiFd, 0);
  lpiSetVirtualPen(500, 300, 1);
  const adapterStatus a = status();
  lpiSetVirtualPen(500, 300, 0);
  const adapterStatus b = status();
  EXPECT_EQ(b.moves, a.moves + 1);
  EXPECT_EQ(a.pressed, 1);
  EXPECT_EQ(b.pressed, 0);
  // Two positions at the same point are 6 pixels apart (the jitter).
  EXPECT_EQ(a.hStart - b.hStart, 6 * LP_SCALE_X / 100);
  // (The host's pixel is the counts scaled back: within one pixel.)
  EXPECT_NEAR(a.penX, 503, 1);
  EXPECT_NEAR(b.penX, 497, 1);
  EXPECT_EQ(a.penY, 300);
  // The fine corrections move it by whole pixels.
  lpiCal.fineX = 10;
  lpiCal.fineY = -4;
  lpiSetVirtualPen(500, 300, 0);
  EXPECT_NEAR(status().penX, 513, 1);
  EXPECT_EQ(status().penY, 296);
}

TEST_F(Lightpen, UnpluggedAtAnyMomentAndFoundAgain) {
  struct unplugCase {
    const char* name;
    std::vector<std::vector<std::string>> faults;  // before the first scan
    bool taken;                                    // by the first scan
  };
  const unplugCase cases[] = {
      {"ReadErrorWhileDraining", {{"fault", "stale", "3"}, {"fault", "read-error", "1"}}, false},
      {"StaleAnswersAreDrained", {{"fault", "stale", "3"}}, true},
      {"Silent", {{"fault", "silent", "on"}}, false},
  };
  for (const unplugCase& c : cases) {
    SCOPED_TRACE(c.name);
    lpiDisconnect();
    ctl({"unplug"});
    ctl({"plug"});
    for (const auto& f : c.faults) ctl(f);
    start();
    // Not taken (and this process goes on), or taken with the stale answers gone.
    EXPECT_EQ(lpiFd >= 0, c.taken);
    lpiReading_t r;
    if (c.taken) {
      EXPECT_TRUE(poll(&r));
    }
    lpiDisconnect();
    ctl({"fault", "silent", "off"});
    lpiScan();
    ASSERT_GE(lpiFd, 0);
    muxSetup();
  }

  // Pulled out while in use: the pen fails, the adapter is let go, and it
  // is found again on its new address.
  const std::string before = lpiPath;
  ctl({"unplug"});
  lpiSetVirtualPen(10, 10, 0);
  EXPECT_EQ(lpiFd, -1);
  lpiScan();
  EXPECT_EQ(lpiFd, -1);
  ctl({"plug"});
  lpiScan();
  ASSERT_GE(lpiFd, 0);
  EXPECT_NE(lpiPath, before);
  const int moves = status().moves;
  lpiSetVirtualPen(200, 100, 0);
  EXPECT_EQ(status().moves, moves + 1);
}

TEST_F(Lightpen, SilentAdapterFailsTheCall) {
  ctl({"plug"});
  start();
  ASSERT_GE(lpiFd, 0);
  ctl({"fault", "silent", "on"});
  lpiReading_t r;
  EXPECT_FALSE(poll(&r));
  EXPECT_GE(lpiFd, 0);  // still plugged in: kept
  ctl({"fault", "silent", "off"});
  EXPECT_TRUE(poll(&r));
}

// Readings of the model's real pen at a screen pixel.
lpiReading_t at(int x, int y, int clicks = 0) {
  lpiReading_t r;
  r.hStart = LP_H0 + x * LP_SCALE_X / 100 + LP_LAG_H;
  r.hEnd = r.hStart + LP_LEN_H;
  r.vStart = LP_V0 + y + LP_LAG_V;
  r.vEnd = r.vStart + LP_LEN_V;
  r.clicks = clicks;
  return r;
}

TEST_F(Lightpen, RubbingTheTopCornersCalibrates) {
  lpiCalState_t st;
  st.method = 'l';
  EXPECT_STREQ(lpiCompute(st, 1024, 768, &lpiCal), "Bad X values.");
  for (int x : {0, 3, 1, 2}) lpiTakeReading(&st, at(x, x % 2));
  EXPECT_STREQ(lpiCompute(st, 1024, 768, &lpiCal), "Rub more, better!");
  lpiReading_t low = at(0, 0);
  low.hStart = 50;  // below 100: not a beam reading
  lpiTakeReading(&st, low);
  for (int x : {1023, 1021, 1022}) lpiTakeReading(&st, at(x, x % 2));
  EXPECT_STREQ(lpiCompute(st, 0, 0, &lpiCal), "No video mode known.");
  lpiCal_t cal;
  cal.fineX = 2;
  ASSERT_EQ(lpiCompute(st, 1024, 768, &cal), nullptr);
  EXPECT_EQ(cal.offX, LP_H0 + LP_LAG_H);
  EXPECT_EQ(cal.offY, LP_V0);
  EXPECT_EQ(cal.scaleX, (1023 * LP_SCALE_X / 100) * 100 / 1024);
  EXPECT_EQ(cal.scaleY, 100);
  EXPECT_EQ(cal.lenX, LP_LEN_H);
  EXPECT_EQ(cal.lenY, LP_LEN_V);
  EXPECT_EQ(cal.fineX, 2);
  EXPECT_EQ(lpiCalText(cal), "230,30, 149,100, 40,3, 2,0");
}

TEST_F(Lightpen, ClickedPointsCalibrate) {
  lpiCalState_t st;
  st.method = 'p';
  // The centres of the pattern's squares on a 1024x768 screen.
  const int ax = (1024 - 500) / 2 + 10, by = (768 - 250) / 2 + 10;
  EXPECT_EQ(lpiTakeReading(&st, at(ax, by, 0)), "");  // no click: no point
  EXPECT_EQ(lpiTakeReading(&st, at(ax, by, 1)), "Got 1st point.");
  // 300 counts on: the same point again, replaced.
  EXPECT_EQ(lpiTakeReading(&st, at(ax + 200, by, 1)), "Got 1st point.");
  EXPECT_EQ(st.count, 1);
  EXPECT_EQ(st.points[0].hStart, at(ax + 200, by).hStart);
  EXPECT_STREQ(lpiCompute(st, 1024, 768, &lpiCal), "Need 2 points");
  st.points[0] = at(ax, by, 1);
  EXPECT_EQ(lpiTakeReading(&st, at(ax + 480, by + 230, 1)), "Got 2nd pt.");
  ASSERT_EQ(st.count, 2);
  lpiCal_t cal;
  ASSERT_EQ(lpiCompute(st, 1024, 768, &cal), nullptr);
  EXPECT_EQ(cal.scaleX, (480 * LP_SCALE_X / 100) * 100 / 480);
  EXPECT_EQ(cal.scaleY, 100);
  EXPECT_EQ(cal.offY, at(ax, by).vStart - by);
  EXPECT_EQ(cal.offX, at(ax, by).hStart - ax * 100 / cal.scaleX - 200);
  // The order of the clicks does not matter.
  std::swap(st.points[0], st.points[1]);
  lpiCal_t swapped;
  ASSERT_EQ(lpiCompute(st, 1024, 768, &swapped), nullptr);
  EXPECT_EQ(lpiCalText(swapped), lpiCalText(cal));

  struct refusal {
    lpiReading_t a, b;
    const char* message;
  };
  const refusal refusals[] = {
      {at(ax, by, 1), at(ax, by + 300, 1), "Bad X values."},
      {at(ax, by, 1), at(ax + 300, by + 300, 1), "X diff too small"},
      {at(ax, by, 1), at(ax + 480, by + 50, 1), "Y diff too small"},
  };
  for (const refusal& r : refusals) {
    st.points[0] = r.a;
    st.points[1] = r.b;
    EXPECT_STREQ(lpiCompute(st, 1024, 768, &cal), r.message);
  }
}

// Calibrated from the model's own readings, the virtual pen lands where the
// remote pointer is (within the jitter and the scale's rounding).
TEST_F(Lightpen, CalibratedPenFollowsTheRemotePointer) {
  ctl({"plug"});
  start("1,1,100,100,1,1");
  ASSERT_GE(lpiFd, 0);
  lpiCalState_t st;
  st.method = 'l';
  for (int x : {0, 2, 1021, 1023}) {
    ctl({"point", std::to_string(x), "0"});
    lpiReading_t r;
    ASSERT_TRUE(poll(&r));
    lpiTakeReading(&st, r);
  }
  ASSERT_EQ(lpiCompute(st, 1024, 768, &lpiCal), nullptr);
  for (auto [x, y] : {std::pair{0, 0}, {512, 384}, {1000, 700}}) {
    lpiSetVirtualPen(x, y, 0);
    const adapterStatus s = status();
    EXPECT_NEAR(s.penX, x, 3 + x / 100) << x;
    EXPECT_EQ(s.penY, y);
  }
}

}  // namespace

}  // namespace lightpen_test
