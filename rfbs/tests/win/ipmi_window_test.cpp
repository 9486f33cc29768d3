// The IPMI sensor window and the power commands against the simulator's
// management controller: the window's lines, its refresh, a rebuild when the
// sensor count changes, bounded texts, and services that fail, hang or go.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "gfx_testutil.h"
#include "common/tf.h"
#include "hw/ipsh.h"
#include "ipmimodel/ipmimodel.h"
#include "rfbs/inview.h"
#include "rfbs/ipmi.h"
#include "testsupport/wait.h"
#include "win_testutil.h"

namespace {

struct IpmiWindowTest : WinTest {
  std::string power;
  bool hostOn = true;
  void SetUp() override {
    WinTest::SetUp();
    gfxTestRoot();  // fonts, and the unit root the pipe lives under
    ipmiModelHooks hooks;
    hooks.power = [this](char r) { power += r; hostOn = r != '0'; };
    hooks.hostOn = [this] { return hostOn; };
    std::string err;
    ASSERT_TRUE(ipmiModelLoad(gfxTestRoot(), hooks, &err)) << err;
  }
  void TearDown() override {
    ipmiDiscard();
    ipmiModelUnload();
    WinTest::TearDown();
  }
  void ctl(std::vector<std::string> words) {
    std::string out;
    ASSERT_TRUE(ipmiModelCommand(words, out)) << out;
  }
  std::string text(const char* var) {
    winStep_t* s = winFindStep(ipmiWindow(), var);
    return s ? std::string(s->buf[0] ? s->buf : (s->text ? s->text : "")) : std::string("<none>");
  }
  // The ops that end each sensor's line in the window's table.
  std::vector<int> lineEnds() {
    std::vector<int> ends;
    win_t* w = ipmiWindow();
    for (int i = 0; i + 1 < w->numSteps; i++)
      if (w->steps[i].varname && w->steps[i].varname[0] == 'v') ends.push_back(w->steps[i + 1].op);
    return ends;
  }
  int sensorsShown() { return static_cast<int>(lineEnds().size()); }
  bool visible() { return ipmiWindow() && (ipmiWindow()->flags & WIN_VISIBLE); }
};

TEST_F(IpmiWindowTest, ShowsTheControllersSensorsTwoShortNamesToALine) {
  ipmiSetup();
  ASSERT_EQ(ipmiAvailable(), 1);
  ipmiStartWindow(vc);
  ASSERT_TRUE(visible());
  EXPECT_EQ(mismatches(), 0);
  EXPECT_EQ(text("status"), "OK");
  EXPECT_NE(text("time"), "00:00:00 AM");
  EXPECT_EQ(text("b0"), "CPU Temp: ");
  EXPECT_EQ(text("b7"), "+5V Standby: ");
  EXPECT_NE(text("v0").find(" degrees C"), std::string::npos);
  EXPECT_EQ(text("v7").substr(text("v7").size() - 6), " Volts");
  // Eight short names: four lines of two columns.
  EXPECT_EQ(lineEnds(), (std::vector<int>{wsSetX, wsNewline, wsSetX, wsNewline, wsSetX, wsNewline, wsSetX, wsNewline}));
}

TEST_F(IpmiWindowTest, ALongNameAfterAShortOneStartsANewLine) {
  ctl({"sensors", "4"});
  ctl({"name", "1", "Processor Module Temperature"});  // 30 characters with ": "
  ipmiSetup();
  ipmiStartWindow(vc);
  ASSERT_TRUE(visible());
  // 0 short (opens a pair) · 1 long (closes the pair early) · 2 and 3 share a line.
  EXPECT_EQ(lineEnds(), (std::vector<int>{wsNewline, wsNewline, wsSetX, wsNewline}));
}

TEST_F(IpmiWindowTest, AnOddLastSensorEndsItsLineAndLinesAreBounded) {
  ctl({"sensors", "64"});
  for (int i = 0; i < 64; i++) ctl({"name", std::to_string(i), "A rather long sensor name " + std::to_string(i)});
  ipmiSetup();
  ipmiStartWindow(vc);
  ASSERT_TRUE(visible());
  const std::vector<int> ends = lineEnds();
  EXPECT_EQ(static_cast<int>(ends.size()), IPMI_MAX_LINES + 1);  // the sensor that brings it above 40 is the last
  EXPECT_EQ(ends.back(), wsNewline);
}

TEST_F(IpmiWindowTest, RefreshRereadsValuesAndTheTimerDoesToo) {
  ipmiSetup();
  ipmiStartWindow(vc);
  ASSERT_TRUE(visible());
  ASSERT_NE(text("v2"), "0 RPM");
  ASSERT_EQ(ipmiCommand('f'), 0);  // host off: the fans stop
  EXPECT_EQ(power, "0");
  ipmiRefresh(nullptr, nullptr);
  EXPECT_EQ(text("v2"), "0 RPM");
  EXPECT_EQ(mismatches(), 0) << "the new values reach the viewer";
  ASSERT_EQ(ipmiCommand('o'), 0);
  advance(IPMI_REFRESH_MS + 20);
  EXPECT_NE(text("v2"), "0 RPM");
  EXPECT_EQ(mismatches(), 0);
  EXPECT_EQ(power, "01");
}

TEST_F(IpmiWindowTest, AFailedStatusShowsItsTextAndLeavesTheValues) {
  ipmiSetup();
  ipmiStartWindow(vc);
  const std::string before = text("v2");
  ASSERT_EQ(ipmiCommand('f'), 0);
  ctl({"fail", "Controller", "busy"});
  ipmiRefresh(nullptr, nullptr);
  EXPECT_EQ(text("status"), "Controller busy");
  EXPECT_EQ(text("v2"), before);
}

TEST_F(IpmiWindowTest, ASensorCountChangeRebuildsTheWindow) {
  ipmiSetup();
  ipmiStartWindow(vc);
  ASSERT_EQ(sensorsShown(), 8);
  ctl({"sensors", "11"});
  ipmiRefresh(nullptr, nullptr);
  advance(20);  // the rebuild runs from the main loop
  ASSERT_TRUE(visible());
  EXPECT_EQ(sensorsShown(), 11);
  EXPECT_EQ(mismatches(), 0) << "the viewer shows the new window only";
  EXPECT_NE(text("v10"), "<none>");
  ctl({"sensors", "3"});
  advance(IPMI_REFRESH_MS + 40);
  ASSERT_TRUE(visible());
  EXPECT_EQ(sensorsShown(), 3);
}

TEST_F(IpmiWindowTest, LongTextsAreCutToWhatAnItemHolds) {
  ctl({"sensors", "2"});
  ctl({"name", "0", std::string(79, 'N')});
  ctl({"value", "0", std::string(79, '9')});
  ipmiSetup();
  ipmiStartWindow(vc);
  ASSERT_TRUE(visible());
  EXPECT_EQ(text("b0"), std::string(STEP_TEXT_MAX, 'N'));
  EXPECT_EQ(text("v0"), std::string(STEP_TEXT_MAX, '9'));
  ctl({"wrong"});  // the status text arrives with no end
  ipmiRefresh(nullptr, nullptr);
  EXPECT_LE(text("status").size(), static_cast<size_t>(STEP_TEXT_MAX));
  EXPECT_EQ(text("status"), "Internal error #2");  // and the check byte is wrong
}

TEST_F(IpmiWindowTest, WithoutAServiceNothingOpensAndPowerCommandsFail) {
  ctl({"absent"});
  ASSERT_TRUE(testsupport::waitFor([] { return ipshClientSetup(0) < 0; }, 10));
  ipmiSetup();
  EXPECT_EQ(ipmiAvailable(), 0);
  ipmiStartWindow(vc);
  EXPECT_EQ(ipmiWindow(), nullptr);
  for (int c : {'o', 'f', 'c', 'r'}) EXPECT_EQ(ipmiCommand(c), -1) << static_cast<char>(c);
  EXPECT_EQ(power, "");
}

// With the service open the toolbar offers its window and host power, and
// gives up the buttons that make room for them (even with a KVM switch set).
TEST_F(IpmiWindowTest, WithTheServiceTheToolbarOffersItsWindowAndHostPower) {
  ipmiSetup();
  ASSERT_EQ(ipmiAvailable(), 1);
  cfgSet("externalKvm", "1");
  tbDiscard();
  tbSetup(vc);
  cfgSet("externalKvm", "0");
  win_t* bar = tbWindow();
  auto shown = [&](const char* text) {
    for (int i = 0; i < bar->numSteps; i++)
      if (bar->steps[i].text && strcmp(bar->steps[i].text, text) == 0) return bar->steps[i].op != wsHidden;
    ADD_FAILURE() << "no item " << text;
    return false;
  };
  for (const char* text : {"IPMI", "Reset", "On/Off"}) EXPECT_TRUE(shown(text)) << text;
  for (const char* text : {"KVM", "Alt-F4", "\xF7" "4"}) EXPECT_FALSE(shown(text)) << text;
  EXPECT_EQ(winFindStep(bar, "ipmi")->op, wsButton);
  winInvokeAction(bar, ipmiStartWindow);
  EXPECT_TRUE(visible()) << "the toolbar's IPMI button opens no window";
  tbDiscard();
}

TEST_F(IpmiWindowTest, AServiceThatGoesOrHangsGivesAMessageNotAHang) {
  ipmiSetup();
  ipmiStartWindow(vc);
  ctl({"slow", std::to_string(IPSH_TIMEOUT_MS * 4)});
  const auto start = std::chrono::steady_clock::now();
  ipmiRefresh(nullptr, nullptr);
  EXPECT_EQ(text("status"), "Internal error #1");
  EXPECT_EQ(ipmiCommand('r'), -1);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), IPSH_TIMEOUT_MS * 3 / 1000.0);
  // Back to normal: the next requests connect anew and are in step.
  ctl({"slow", "0"});
  ctl({"absent"});
  ASSERT_TRUE(testsupport::waitFor([] { return ipshClientSetup(0) < 0; }, 10));
  EXPECT_EQ(ipmiCommand('r'), -1);
  ctl({"normal"});
  ASSERT_TRUE(testsupport::waitFor([] { return ipmiCommand('c') == 0; }, 10));
  ipmiRefresh(nullptr, nullptr);
  EXPECT_EQ(text("status"), "OK");
  EXPECT_EQ(power.back(), 'c');
}

TEST_F(IpmiWindowTest, EachSessionProcessHasItsOwnConnection) {
  ipmiSetup();
  std::string out;
  ipmiModelCommand({"status"}, out);
  ASSERT_NE(out.find("accepted 1\n"), std::string::npos) << out;
  // A session forked from the server does not use the server's connection.
  const pid_t child = fork();
  if (child == 0) {
    _exit(ipmiCommand('r') == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(power, "r");
  ipmiModelCommand({"status"}, out);
  EXPECT_NE(out.find("accepted 2\n"), std::string::npos) << out;
  // The server's own connection is still in step and still its own.
  EXPECT_EQ(ipmiCommand('c'), 0);
  EXPECT_EQ(power, "rc");
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return ipmiModelCommand({"status"}, out) && out.find("connections 1\n") != std::string::npos; }, 10))
      << out;
  ipmiModelCommand({"status"}, out);
  EXPECT_NE(out.find("accepted 2\n"), std::string::npos) << out;
}

}  // namespace
