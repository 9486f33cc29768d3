// The in-view login window in process, on the viewer model and the virtual
// clock: the ways out that end the session (Escape, the close box, no input
// for two minutes), Return before a password is typed, which names go to
// RADIUS, and the server's reply message shown in the window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "keymap/keysyms.h"
#include "rfbs/inview.h"
#include "testsupport/freeradius.h"
#include "testsupport/skip.h"
#include "testsupport/wait.h"
#include "win_testutil.h"

namespace {

constexpr const char* CANCELLED = "Login prompt cancelled by user or timeout.";

struct LoginWindowTest : WinTest {
  std::string root, previousRoot;
  std::unique_ptr<MappedScreen> mapped;

  void SetUp() override {
    previousRoot = unitRoot();
    char tmpl[] = "/tmp/rfbs-login-window-XXXXXX";
    root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/var");
    unitRootSet(root);
    WinTest::SetUp();
    tbDiscard();
    mapped = std::make_unique<MappedScreen>();
    vc->slot = 0;
    vc->fd = -1;
  }
  void TearDown() override {
    cfgSet("radiusEnable", "0");
    WinTest::TearDown();
    tbDiscard();
    mapped.reset();
    unitRootSet(previousRoot);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  // A new login window, as a new session gets it.
  void openAnew() {
    winResetAll();
    tbDiscard();
    lgStartWindow(vc);
    ASSERT_NE(login(), nullptr);
  }
  static win_t* login() { return winNumVisible() ? winVisibleAt(0) : nullptr; }
  static winStep_t* field(const char* var) { return winFindStep(login(), var); }
  static bool focused(const char* var) { return (field(var)->flags & STEP_FOCUS) != 0; }
  void type(const std::string& text) {
    for (char ch : text) key(static_cast<uint8_t>(ch));
  }
  // The window's log lines go to stderr, where a death test looks for them.
  static void logToStderr() {
    logSetSink([](int, std::string_view m) { fprintf(stderr, "%.*s\n", static_cast<int>(m.size()), m.data()); });
  }
};

using LoginWindowDeathTest = LoginWindowTest;

// Each way out ends the session with the same line; nothing ends it before
// the two minutes are up.
TEST_F(LoginWindowDeathTest, EscapeTheCloseBoxAndTheTimeOutEndTheSession) {
  struct Case {
    const char* what;
    void (*act)(LoginWindowTest*);
    const char* logged;  // what stderr shows, in order
  } cases[] = {
      {"Escape", [](LoginWindowTest* t) { t->key(KEYSYM_ESCAPE); }, CANCELLED},
      {"close box",
       [](LoginWindowTest* t) {
         const win_t* w = login();
         const winObj_t* box = w->closeObj;
         t->click(w->x + box->x + box->w / 2, w->y + box->y + box->h / 2);
       },
       CANCELLED},
      {"time-out",
       [](LoginWindowTest* t) {
         t->type("al");
         t->advance(LG_TIMEOUT_MS - 2000);
         fprintf(stderr, "still open\n");
         t->advance(4000);
       },
       "still open\nLogin prompt cancelled by user or timeout[.]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          logToStderr();
          lgStartWindow(vc);
          c.act(this);
          fprintf(stderr, "the session goes on\n");
          fflush(stderr);
          _exit(3);
        },
        ::testing::ExitedWithCode(0), c.logged);
  }
}

// Return with no password moves the focus instead of trying a login.
TEST_F(LoginWindowTest, ReturnWithoutAPasswordOnlyMovesTheFocus) {
  struct Case {
    const char* what;
    const char* user;
    bool tabFirst;
    const char* focusAfter;
  } cases[] = {
      {"in the user field, empty", "", false, "pass"},
      {"in the user field, named", "alice", false, "pass"},
      {"in the password field, no name", "", true, "user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(openAnew());
    const std::string before = field("msg")->buf;
    type(c.user);
    if (c.tabFirst) key(KEYSYM_TAB);
    key(KEYSYM_RETURN);
    EXPECT_TRUE(focused(c.focusAfter));
    EXPECT_EQ(std::string(field("msg")->buf), before) << "a login was tried";
    EXPECT_STREQ(field("user")->buf, c.user);
  }
}

// With RADIUS on, only a name ending in exactly ".local" is checked here;
// every other name is the server's, and a rejection shows its reply.
TEST_F(LoginWindowTest, NamesGoToRadiusUnlessTheyEndInDotLocal) {
  MACHINE_CANNOT_IF(testsupport::freeradiusBinary() ? "" : "freeradius is not installed");
  testsupport::FreeRadius radius;
  ASSERT_EQ(radius.error, "");
  cfgSet("radiusEnable", "1");
  cfgSet("radiusServer1", "2130706433");
  cfgSet("radiusPort1", std::to_string(radius.port).c_str());
  cfgSet("radiusSecret1", testsupport::FreeRadius::SECRET);
  cfgSet("radiusRetries", "1");
  cfgSet("radiusTimeout", "3");
  struct Case {
    const char* user;
    const char* password;
    const char* asked;  // the name the server got; null: none asked
    const char* shown;  // the window's message afterwards
  } cases[] = {
      {"jdoe.localx", "pw", "jdoe.localx", "Invalid username and/or password."},
      {"local", "pw", "local", "Invalid username and/or password."},
      {"jdoe.local", "pw", nullptr, "Invalid username and/or password."},
      {"bob", "wrong", "bob", "Bad luck try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    ASSERT_NO_FATAL_FAILURE(openAnew());
    const size_t asked = radius.requests().size();
    type(c.user);
    key(KEYSYM_TAB);
    type(c.password);
    key(KEYSYM_RETURN);
    // The answer came back before Return was done; the server's own record
    // of the request may come a little later.
    if (c.asked) {
      ASSERT_TRUE(testsupport::waitFor([&] { return radius.requests().size() > asked; }, 10));
      EXPECT_EQ(radius.requests().back()["User-Name"], c.asked);
    } else {
      EXPECT_EQ(radius.requests().size(), asked) << "a .local name went to RADIUS";
    }
    EXPECT_STREQ(field("msg")->buf, c.shown);
    // A rejection, like a failed local check, empties both fields.
    EXPECT_STREQ(field("user")->buf, "");
    EXPECT_STREQ(field("pass")->buf, "");
    EXPECT_TRUE(focused("user"));
  }
}

}  // namespace
