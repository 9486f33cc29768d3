// The connect tool in a terminal (tmux): connecting, typing, the unit's
// echo, the Ctrl-_ menu and its keys reaching the unit, leaving, and the
// SSH login mode.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/unitroot.h"
#include "daemon_fixture.h"

namespace {
// Drives connect and sermux in a detached tmux session and checks both ends of the line: the text
// in the pane, and the bytes and control values that reached the simulated unit. SetUp adds one
// unit before the daemon starts and waits for its record, so a test can connect at once. A test
// then calls start(), waits with shows() until the program is ready, sends keys, and asks the unit
// with unitGot(). Keys sent without that wait could arrive before the program reads them.
constexpr uint64_t SERIAL = 0xc0ffee01;

class Connect : public sermuxtest::Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(testsupport::installed("tmux")) << "tools/packages.txt installs it";
    ctl({"tavlo", "add", hex(SERIAL)});
    startDaemon();
    ASSERT_NE(present(SERIAL), nullptr);
    // Set last, so it stays empty when setup stops early and TearDown then leaves tmux alone.
    socket_ = board_->path("/tmux.sock");
  }
  void TearDown() override {
    std::string out;
    // Calls run() and not tmux(), because a test that started no session has no server to kill and
    // that is no failure. It comes before the daemon's end, and also ends the sleeping shell of
    // start().
    if (!socket_.empty()) testsupport::run({"/usr/bin/tmux", "-S", socket_, "kill-server"}, &out);
    Daemon::TearDown();
  }

  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", socket_});
    std::string out;
    EXPECT_EQ(testsupport::run(args, &out), 0) << out;
    return out;
  }
  // Runs the program in a terminal; the pane shows its exit code at the end.
  void start(const std::string& name, const std::vector<std::string>& args, const std::string& env = "") {
    std::vector<std::string> argv = inUnit(name, args);
    // Goes right behind /usr/bin/env, which takes it as one more assignment.
    if (!env.empty()) argv.insert(argv.begin() + 1, env);
    std::string command;
    // tmux hands the one string to a shell, so each argument is quoted, while the $? added below
    // stays open for that shell to fill in.
    for (const std::string& a : argv) command += shellQuote(a) + " ";
    // The sleep keeps the pane alive; without it the session would close and take the exit code
    // with it.
    command += "; echo EXIT=$?; sleep 600";
    tmux({"new-session", "-d", "-s", "t", "-x", "120", "-y", "50", command});
  }
  // Reads from 200 lines back in the history, so text that scrolled off is still found; a text
  // shown once keeps matching later.
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "t", "-S", "-200"}); }
  bool shows(const std::string& text, double seconds = 10) {
    return testsupport::waitFor([&] { return screen().find(text) != std::string::npos; }, seconds);
  }
  void keys(const std::vector<std::string>& hexBytes) {
    std::vector<std::string> args{"send-keys", "-t", "t", "-H"};
    args.insert(args.end(), hexBytes.begin(), hexBytes.end());
    tmux(args);
  }
  // Everything the unit's port sent out and its control bytes, collected
  // until `enough` holds.
  bool unitGot(const std::function<bool(const std::string& sent, const std::string& controls)>& enough) {
    std::string sent, controls;
    const bool got = testsupport::waitFor([&] {
      const std::string o = ctl({"tavlo", "output", hex(SERIAL)});
      // For "sent dir\ncontrols 16\n" c is 8: the sent part is the 3 characters from 5, the
      // controls are " 16" from 17, without the last newline.
      const size_t c = o.find("\ncontrols");
      sent += o.substr(5, c - 5);
      controls += o.substr(c + 9, o.size() - c - 10);
      return enough(sent, controls);
    }, 10);
    if (!got) ADD_FAILURE() << "the unit got \"" << sent << "\" and controls \"" << controls << "\"";
    return got;
  }

  std::string socket_;
};

TEST_F(Connect, TypingReachesTheUnitItsEchoShowsAndCtrlUnderscoreQLeaves) {
  start("connect", {"1"});
  ASSERT_TRUE(shows("Connected to #1: (none)... (Press Ctrl-Shift-_ for menu).")) << screen();
  EXPECT_NE(screen().find("Baud rate: 115200 bps, 8N1"), std::string::npos);

  // With -l tmux types the letters as they are and does not look for a key of that name.
  tmux({"send-keys", "-t", "t", "-l", "dir"});
  EXPECT_TRUE(unitGot([](const std::string& sent, const std::string&) { return sent == "dir"; }));
  // The test plays the device's echo. The tool receives C:\\> with its backslash escaped, and the
  // pane shows C:\>.
  ctl({"tavlo", "type", hex(SERIAL), "dir\\r\\nC:\\\\>"});
  EXPECT_TRUE(shows("C:\\>")) << screen();

  keys({"1f", "71"});  // Ctrl-_ q in one burst
  EXPECT_TRUE(shows("EXIT=0")) << screen();
  EXPECT_NE(screen().find("Disconnected."), std::string::npos);
  EXPECT_EQ(screen().find("RS-232 menu"), std::string::npos) << "a quick key shows no menu";
}

TEST_F(Connect, TheMenuSendsBreakHangUpAndCtrlUnderscore) {
  start("connect", {hex(SERIAL)});
  ASSERT_TRUE(shows("Connected to")) << screen();

  keys({"1f"});
  ASSERT_TRUE(shows("RS-232 menu (#1: (none), 115200 bps, 8N1)")) << screen();
  EXPECT_TRUE(shows("Press key ->")) << "the prompt (tmux drops trailing blanks)";
  keys({"23"});  // #
  EXPECT_TRUE(shows("<break>")) << screen();
  EXPECT_TRUE(unitGot([](const std::string&, const std::string& controls) { return controls.find('4') != std::string::npos; }))
      << "the break bit reached the unit";

  keys({"1f", "48"});  // Ctrl-_ H
  EXPECT_TRUE(shows("<hangup>")) << screen();
  EXPECT_TRUE(unitGot([](const std::string&, const std::string& controls) { return controls.find('8') != std::string::npos; }));

  keys({"61", "62", "1f", "65"});  // a b Ctrl-_ e: the keys before it and one Ctrl-_
  EXPECT_TRUE(unitGot([](const std::string& sent, const std::string&) { return sent == R"(ab\x1f)"; })) << "shown escaped";

  ctl({"tavlo", "type", hex(SERIAL), "ready\\r\\n"});
  // The text must have come through before the log is asked for.
  ASSERT_TRUE(shows("ready"));
  keys({"1f", "6c"});  // Ctrl-_ l: the log
  EXPECT_TRUE(shows("<complete log>")) << screen();
  EXPECT_TRUE(shows("<log ends>")) << screen();

  keys({"1f", "1b"});  // Ctrl-_ Esc
  EXPECT_TRUE(shows("EXIT=0")) << screen();
}

TEST_F(Connect, LoginModeTakesTheUnitFromTheTerminalType) {
  // Replaces the TERM that tmux sets in the pane; the part after the colon names the unit, here
  // channel 1.
  start("sermux", {"-I"}, "TERM=jta-ssh:1");
  ASSERT_TRUE(shows("Connected to #1: (none)")) << screen();
  keys({"1f", "51"});  // Ctrl-_ Q
  EXPECT_TRUE(shows("EXIT=0")) << screen();
}

TEST_F(Connect, AnUnknownUnitIsReportedAndEndsWithZero) {
  start("connect", {"42"});
  EXPECT_TRUE(shows("Bad unit identifier: 42")) << screen();
  EXPECT_TRUE(shows("EXIT=0")) << screen();
}
}  // namespace
