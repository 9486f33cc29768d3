// The power unit on serial line 0 against the board simulator's model: state
// read, outlet switching, every way an exchange can fail, and the group.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/log.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "testsupport/board.h"
#include "testsupport/logcapture.h"
#include "testsupport/namespace.h"
#include "testsupport/skip.h"
#include "web/pwrctrl.h"
#include "web/render.h"

namespace {
// Drives the power control code against a simulated unit and checks its results, its log messages
// and the page text. One simulator is created on first use and shared by the fixture's tests, so
// SetUp returns it to a known state each time: attached, no fault, 2.7 amps, all eight outlets on
// and untroubled. Tests then inject a fault or change an outlet through board commands, call the
// code, and read back either its result or the simulator's own status. The last test needs no
// simulator, since it hands reply text straight to the parser.
testsupport::Board& board() {
  static testsupport::Board b("pwrctrl");
  return b;
}

// open_memstream makes buf and size dependable only after a flush or close, so the stream is
// closed before they are read. The buffer is then the caller's to free.
std::string render(const std::string& text) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buf, &size);
  renRenderText(text, out);
  std::fclose(out);
  std::string s(buf, size);
  std::free(buf);
  return s;
}

class PowerUnit : public ::testing::Test {
 protected:
  // The namespace check comes first so that a machine that can't provide one skips before a
  // simulator is started. The simulator is started only when it isn't running, and the
  // configuration is reset before pwrDevice is set, or the reset would wipe it.
  void SetUp() override {
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    if (board().pid() <= 0) {
      ASSERT_EQ(board().start(), "");
    }
    unitRootSet(board().root());
    // The first element spells out its type because the list takes its element type from it; bare
    // braces alone could not supply one.
    for (const std::vector<std::string>& c :
         {std::vector<std::string>{"pwrunit", "attach"}, {"pwrunit", "fault", "none"}, {"pwrunit", "current", "27"}})
      ASSERT_TRUE(board().ok(c)) << board().ctl(c);
    for (int i = 1; i <= 8; i++) {
      ASSERT_TRUE(board().ok({"pwrunit", "outlet", std::to_string(i), "on"}));
      ASSERT_TRUE(board().ok({"pwrunit", "trouble", std::to_string(i), "off"}));
    }
    cfgResetAll();
    cfgSetN("pwrDevice", 1);
    renReset();
  }
  // For calls that take the state directly and so need the kind filled in by hand; the rest is
  // zero.
  static pwrState_t kindOne() {
    pwrState_t s{};
    s.kind = 1;
    return s;
  }
  std::string status() { return board().ctl({"pwrunit", "status"}); }
};

TEST_F(PowerUnit, ReadsTheState) {
  // The simulator numbers outlets from 1 and the state array from 0, so outlet 2 is index 1 and
  // outlet 4 is index 3 below.
  ASSERT_TRUE(board().ok({"pwrunit", "outlet", "2", "off"}));
  ASSERT_TRUE(board().ok({"pwrunit", "trouble", "4", "on"}));
  pwrState_t s = kindOne();
  ASSERT_EQ(pwrGetState(&s), 0);
  EXPECT_EQ(s.current, 27);
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(s.outlets[i].on, i != 1) << i;
    EXPECT_EQ(s.outlets[i].trouble, i == 3) << i;
  }
}

// The number in each row is part of the expected log text and tells the stopping points apart;
// silent and nocurrent share one. A change to the numbers that pwrGetState reports must be carried
// over here.
TEST_F(PowerUnit, EachFailedStateReadIsReportedWhereItStopped) {
  struct failCase {
    const char* fault;
    int where;
  };
  const failCase cases[] = {
      {"silent", 237},    // no reply at all: a time-out, not a state
      {"nocurrent", 237}, {"noequals", 260}, {"short", 267}, {"garble", 270}, {"jump", 272},
  };
  for (const failCase& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(board().ok({"pwrunit", "fault", c.fault}));
    // A new capture for each fault, so a message from an earlier row can't satisfy this one.
    testsupport::LogCapture log;
    pwrState_t s = kindOne();
    EXPECT_EQ(pwrGetState(&s), -1);
    EXPECT_TRUE(log.has(LOG_PRIO_LOCAL0_ERR, "Trouble w/ pwr-ctrl (pwrGetState:" + std::to_string(c.where) + ")"))
        << ::testing::PrintToString(log.messages());
  }
  // With the unit detached the device can't be opened, so the failure is logged with different
  // text. SetUp attaches it again for the next test.
  ASSERT_TRUE(board().ok({"pwrunit", "detach"}));
  testsupport::LogCapture log;
  pwrState_t s = kindOne();
  EXPECT_EQ(pwrGetState(&s), -1);
  EXPECT_TRUE(log.mentions("Error opening /dev/tts/0: ")) << ::testing::PrintToString(log.messages());
}

// In a name such as p3c0, the digit after p is the outlet from 1 and the digit after c the
// command: 0 off, 1 on, 2 off with a timer that switches it on again after 15 seconds. Results are
// checked in the simulator's status, which also shows the command lines it received.
TEST_F(PowerUnit, SwitchesOutlets) {
  ASSERT_EQ(pwrCtrlByName("p3c0"), 0);
  EXPECT_NE(status().find("outlet 3 off\n"), std::string::npos) << status();
  ASSERT_EQ(pwrCtrlByName("p3c1"), 0);
  EXPECT_NE(status().find("outlet 3 on\n"), std::string::npos) << status();
  ASSERT_EQ(pwrCtrlByName("p1c2"), 0);
  const std::string st = status();
  EXPECT_NE(st.find("outlet 1 off timer\n"), std::string::npos) << st;
  EXPECT_NE(st.find("OF 01 01\ntf 01 01 ON 00:00:15\n"), std::string::npos) << st;
  pwrState_t s = kindOne();
  // The direct call counts outlets from 0, so 4 appears as 05 on the line. It accepts 7 as on,
  // whereas the named form below refuses even 3.
  ASSERT_EQ(pwrCtrlCommandDoit(&s, 4, 7), 0) << "a command above 2 switches on";
  EXPECT_NE(status().find("ON 01 05\n"), std::string::npos) << status();

  // Outlets 9 and 0 and commands 3 and -1 are out of range; the rest are malformed, including a
  // valid name with a trailing letter.
  for (const char* refused : {"p9c1", "p0c1", "p1c3", "p1c-1", "x", "p1c1x", ""}) {
    EXPECT_EQ(pwrCtrlByName(refused), -1) << refused;
  }
  cfgSetN("pwrDevice", 2);
  EXPECT_EQ(pwrCtrlByName("p1c1"), -1) << "another kind of unit";
}

TEST_F(PowerUnit, EachFailedSwitchIsReported) {
  struct failCase {
    const char* fault;
    int command;
    int where;
  };
  // A missing prompt and a missing acknowledgement stop at different points. The acknowledgement
  // fault runs with all three commands so that off, on and timed off each report it.
  const failCase cases[] = {
      {"silent", 1, 466}, {"noprompt", 1, 466}, {"noack", 0, 484}, {"noack", 1, 484}, {"noack", 2, 484},
  };
  for (const failCase& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " " + std::to_string(c.command));
    ASSERT_TRUE(board().ok({"pwrunit", "fault", c.fault}));
    testsupport::LogCapture log;
    pwrState_t s = kindOne();
    EXPECT_EQ(pwrCtrlCommandDoit(&s, 0, c.command), -1);
    EXPECT_TRUE(log.has(LOG_PRIO_LOCAL0_ERR, "Trouble w/ pwr-ctrl (pwrCtrlCommandDoit:" + std::to_string(c.where) + ")"))
        << ::testing::PrintToString(log.messages());
  }
}

TEST_F(PowerUnit, GroupListsTheOutlets) {
  ASSERT_TRUE(board().ok({"pwrunit", "outlet", "2", "off"}));
  ASSERT_TRUE(board().ok({"pwrunit", "trouble", "3", "on"}));
  // The alt word is the opposite state and alt2 the command digit that leads to it: an outlet that
  // is on gives ON/OFF/0, one that is off gives OFF/ON/1. The raw current of 27 prints as 2.7
  // Amps.
  const std::string page =
      "^pwrctrl.tota^|^pwrctrl.numc^|^pwrctrl.warn^|^*pwrctrl^^pwrctrl.num^=^pwrctrl.on^/^pwrctrl.alt^/"
      "^pwrctrl.alt2^/^pwrctrl.trou^/^pwrctrl.name^;^.pwrctrl^";
  EXPECT_EQ(render(page),
            "2.7 Amps|8||1=ON/OFF/0/&nbsp;/name here;2=OFF/ON/1/&nbsp;/name here;3=ON/OFF/0/ERROR/name here;"
            "4=ON/OFF/0/&nbsp;/name here;5=ON/OFF/0/&nbsp;/name here;6=ON/OFF/0/&nbsp;/name here;"
            "7=ON/OFF/0/&nbsp;/name here;8=ON/OFF/0/&nbsp;/name here;");

  const std::string warning = "<p><em>ERROR: Unable to communicate with power control device.</em>";
  struct pageCase {
    const char* what;
    int device;
    const char* fault;
  };
  // Both rows must give the same page: no total, a count of zero, the warning, and no pass through
  // the loop. The second fails on the device kind alone, as the simulator has no fault set.
  const pageCase cases[] = {{"a unit that does not answer", 1, "silent"}, {"another kind of unit", 2, "none"}};
  for (const pageCase& c : cases) {
    renReset();
    cfgSetN("pwrDevice", c.device);
    ASSERT_TRUE(board().ok({"pwrunit", "fault", c.fault}));
    EXPECT_EQ(render("^pwrctrl.tota^|^pwrctrl.numc^|^pwrctrl.warn^|^*pwrctrl^x^.pwrctrl^"), "|0|" + warning + "|")
        << c.what;
  }
  renReset();
  cfgSetN("pwrDevice", 0);
  EXPECT_EQ(render("^pwrctrl.warn^^?pwrctrl.yes^configured^/pwrctrl.yes^"), "") << "no unit: no warning";
}
}  // namespace

// The status reply alone, as the line delivers it after "current:".
TEST(PowerUnitReply, TotalsThatDoNotFitTheRecordAreRefused) {
  const std::string table = "====\n\r 1 ON  OK\n\r 2 OFF OK\n\r 3 ON  ERR\n\r 4 ON OK\n\r 5 ON OK\n\r 6 ON OK\n\r"
                            " 7 ON OK\n\r 8 OFF OK\n\r>";
  struct row {
    const char* total;
    int problem;
    int32_t current;
  };
  // The total is stored in tenths in 32 bits, so 4.2 becomes 42 and 214748363.0 becomes
  // 2147483630. The accepted range ends a little before the type's limit: 214748364.7 would be
  // exactly 2147483647 and is still refused. A refused total leaves current at 0.
  for (const row& r : {row{" 4.2 A\r\n", 0, 42}, row{" 214748363.0 A\r\n", 0, 2147483630},
                       row{" 214748364.7 A\r\n", 237, 0}, row{" 4999999999999999.2 A\r\n", 237, 0},
                       row{" -214748364.8 A\r\n", 237, 0}}) {
    pwrState_t state{};
    EXPECT_EQ(pwrParseState(r.total + table, &state), r.problem) << r.total;
    EXPECT_EQ(state.current, r.current) << r.total;
  }
}
