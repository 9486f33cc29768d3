// The in-view login against a real rfbs on the simulated board: a
// libvncclient viewer connects without an RFB password, sees no picture,
// types its name and password into the login window and gets the rights of
// its user; wrong passwords are counted and end the connection at the
// limit; nothing typed before the login reaches the host.
// Needs root (or user namespaces), /dev/fuse and the built boardsim.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/sessions.h"
#include "common/unitroot.h"
#include "keymap/keysyms.h"
#include "testsupport/e2e.h"
#include "testsupport/freeradius.h"
#include "vnc_client_util.h"

namespace inview_login_e2e_test {

namespace {

constexpr double START_SECONDS = 30;
constexpr const char* LAN_IP = "10.77.1.1";
constexpr int LAN_PORT = 5800;

using vnctest::captureLog;
using vnctest::Client;
using vnctest::clientLog;

uint32_t failedLogins(const std::string& root) {
  std::ifstream in(root + "/var/sessions.bin", std::ios::binary);
  uint32_t n = 0;
  in.read(reinterpret_cast<char*>(&n), sizeof n);
  return n;
}

class InViewLogin : public ::testing::Test {
 protected:
  testsupport::Board board{"rfbs-login"};
  std::string root, previousRoot;
  int homeNet = -1;

  // Configuration lines added for a test (RADIUS servers).
  virtual std::string extraConfig() { return ""; }

  void SetUp() override {
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    board.addServerFiles();
    root = board.root();
    board.write("/etc/default-config.cfg",
                "hostname=login-test\npasswd=adminpw1\nfancyLogin=1\nnumusers=2\n"
                "user_0_name=alice\nuser_0_pass=alicepw1\nuser_1_name=erin\nuser_1_pass=erinpw12\n"
                "user_1_prefs=e\nvncPort=" + std::to_string(LAN_PORT) + "\n" + extraConfig());
    ASSERT_EQ(board.start(START_SECONDS), "");
    previousRoot = unitRoot();
    unitRootSet(root);
    usesDetach();
    ASSERT_EQ(board.startServer(LAN_IP), "");
    homeNet = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(homeNet, 0);
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          const int fd = board.connectInServerNet(LAN_IP, LAN_PORT);
          if (fd >= 0) close(fd);
          return fd >= 0;
        },
        START_SECONDS))
        << "rfbs does not listen";
    rfbClientLog = captureLog;
    rfbClientErr = captureLog;
    clientLog.clear();
    board.hostInput(0);
  }

  void TearDown() override {
    if (HasFailure() && !root.empty()) std::cerr << "rfbs output:\n" << board.serverOutput() << "\n";
    board.stop();
    if (homeNet >= 0) close(homeNet);
    usesDetach();
    unitRootSet(previousRoot);
  }

  // A libvncclient viewer connected inside rfbs's namespace; null on refusal.
  Client viewer() {
    rfbClient* c = rfbGetClient(8, 3, 4);
    free(c->serverHost);
    c->serverHost = strdup(LAN_IP);
    c->serverPort = LAN_PORT;
    const int net = board.serverNet();
    EXPECT_GE(net, 0);
    EXPECT_EQ(setns(net, CLONE_NEWNET), 0) << strerror(errno);
    const bool ok = rfbInitClient(c, nullptr, nullptr) != 0;
    EXPECT_EQ(setns(homeNet, CLONE_NEWNET), 0) << strerror(errno);
    close(net);
    return ok ? Client(c) : Client();
  }

  // Handles the server's messages until done() holds (true) or the
  // connection ends or the deadline passes (false).
  template <typename F>
  bool pumpUntil(rfbClient* c, F done, double seconds) {
    bool open = true;
    const bool held = testsupport::waitFor(
        [&] {
          if (done()) return true;
          const int n = WaitForMessage(c, 20000);
          if (n < 0 || (n > 0 && !HandleRFBServerMessage(c))) open = false;
          return !open;
        },
        seconds);
    return held && open;
  }
  // Waits until the connection ends; true when it did within the time.
  bool loggedIn(rfbClient* c, const char* user, const char* via) {
    return pumpUntil(c, [&] { return sessionOf(user, via) != nullptr; }, 20);
  }
  bool closedWithin(rfbClient* c, double seconds) {
    bool closed = false;
    testsupport::waitFor(
        [&] {
          const int n = WaitForMessage(c, 20000);
          if (n < 0 || (n > 0 && !HandleRFBServerMessage(c))) closed = true;
          return closed;
        },
        seconds);
    return closed;
  }

  void type(rfbClient* c, const std::string& text) {
    for (char ch : text) {
      SendKeyEvent(c, static_cast<uint32_t>(ch), TRUE);
      SendKeyEvent(c, static_cast<uint32_t>(ch), FALSE);
    }
  }
  void press(rfbClient* c, uint32_t keysym) {
    SendKeyEvent(c, keysym, TRUE);
    SendKeyEvent(c, keysym, FALSE);
  }
  void login(rfbClient* c, const std::string& user, const std::string& password) {
    press(c, 0xFF50);  // Home: an empty field whatever was left in it
    type(c, user);
    press(c, KEYSYM_TAB);
    press(c, 0xFF50);
    type(c, password);
    press(c, KEYSYM_RETURN);
  }

  session_t* sessionOf(const char* user, const char* via) {
    int index = 0;
    session_t* s = nullptr;
    while (usesSessionIter(&index, &s) == 0)
      if (strcmp(s->user, user) == 0 && strcmp(s->via, via) == 0) return s;
    return nullptr;
  }
};

bool anyKeyBut(const std::vector<std::string>& lines, const std::string& allowed) {
  for (const std::string& l : lines)
    if (l.rfind("key ", 0) == 0 && l.find(" " + allowed + " ") == std::string::npos) return true;
  return false;
}

TEST_F(InViewLogin, ALocalUserLogsInByTypingAndOnlyThenControlsTheHost) {
  Client v = viewer();
  ASSERT_NE(v, nullptr) << clientLog;
  // The frame keeps the toolbar band while the login is pending.
  EXPECT_EQ(v->height % 16, 0);
  SendFramebufferUpdateRequest(v.get(), 0, 0, v->width, v->height, FALSE);
  // Clicks and keys before the login: the window takes them, the host never.
  SendPointerEvent(v.get(), 5, 5, 1);
  SendPointerEvent(v.get(), 5, 5, 0);
  login(v.get(), "alice", "alicepw1");
  ASSERT_TRUE(pumpUntil(v.get(), [&] { return sessionOf("alice", "fancy login") != nullptr; }, 20)) << clientLog;
  const session_t* s = sessionOf("alice", "fancy login");
  EXPECT_EQ(s->admin, 0);
  // Now in control: a key reaches the host, and nothing typed before did.
  std::vector<std::string> got;
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        press(v.get(), 'q');
        SendFramebufferUpdateRequest(v.get(), 0, 0, v->width, v->height, TRUE);
        if (WaitForMessage(v.get(), 20000) > 0) HandleRFBServerMessage(v.get());
        for (const std::string& l : board.hostInput(0, 0)) got.push_back(l);
        for (const std::string& l : got)
          if (l.rfind("key up Q", 0) == 0) return true;
        return false;
      },
      20))
      << "the host never got the key typed after the login";
  EXPECT_FALSE(anyKeyBut(got, "Q")) << "a key typed into the login window reached the host";
}

TEST_F(InViewLogin, WrongPasswordsAreCountedAndTheThirdEndsTheConnection) {
  Client v = viewer();
  ASSERT_NE(v, nullptr) << clientLog;
  SendFramebufferUpdateRequest(v.get(), 0, 0, v->width, v->height, FALSE);
  const uint32_t before = failedLogins(root);
  login(v.get(), "alice", "wrong-1");
  ASSERT_TRUE(pumpUntil(v.get(), [&] { return failedLogins(root) >= before + 1; }, 20));
  login(v.get(), "alice", "wrong-2");
  ASSERT_TRUE(pumpUntil(v.get(), [&] { return failedLogins(root) >= before + 2; }, 20));
  EXPECT_EQ(sessionOf("alice", "fancy login"), nullptr);
  login(v.get(), "alice", "wrong-3");
  // The session pauses 10 s before it closes the connection.
  EXPECT_TRUE(closedWithin(v.get(), 30)) << "the third wrong password did not end the connection";
  EXPECT_GE(failedLogins(root), before + 3);
}

TEST_F(InViewLogin, TwoWrongPasswordsThenTheRightOneLogsIn) {
  Client v = viewer();
  ASSERT_NE(v, nullptr) << clientLog;
  SendFramebufferUpdateRequest(v.get(), 0, 0, v->width, v->height, FALSE);
  const uint32_t before = failedLogins(root);
  login(v.get(), "alice", "nope-1");
  login(v.get(), "alice", "nope-2");
  ASSERT_TRUE(pumpUntil(v.get(), [&] { return failedLogins(root) >= before + 2; }, 30));
  login(v.get(), "alice", "alicepw1");
  EXPECT_TRUE(pumpUntil(v.get(), [&] { return sessionOf("alice", "fancy login") != nullptr; }, 20));
}

TEST_F(InViewLogin, AUserWithForcedEncryptionIsDisconnectedAfterAClearTextLogin) {
  Client v = viewer();
  ASSERT_NE(v, nullptr) << clientLog;
  SendFramebufferUpdateRequest(v.get(), 0, 0, v->width, v->height, FALSE);
  login(v.get(), "erin", "erinpw12");
  EXPECT_TRUE(closedWithin(v.get(), 20)) << "the clear-text session of an encryption-only user stayed open";
}

// ---- RADIUS ----

// The same unit with RADIUS on: a FreeRADIUS server runs in rfbs's network
// namespace at 127.0.0.1 before the configuration names it. The configured
// `ip` is not eth0's address (as under DHCP, or before the network script
// applied a new one).
constexpr const char* CONFIGURED_IP = "192.0.2.55";
class InViewRadiusLogin : public InViewLogin {
 protected:
  std::unique_ptr<testsupport::FreeRadius> radius;
  uint16_t radiusPort = 0;
  std::string extraConfig() override {
    // rfbs's namespace is new and empty: a port free here is free there.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    radiusPort = ntohs(sa.sin_port);
    in_addr configured{};
    inet_pton(AF_INET, CONFIGURED_IP, &configured);
    return "ip=" + std::to_string(ntohl(configured.s_addr)) +
           "\nradiusEnable=1\nradiusRetries=1\nradiusTimeout=3\nradiusServer1=2130706433\nradiusPort1=" +
           std::to_string(radiusPort) + "\nradiusSecret1=" + testsupport::FreeRadius::SECRET + "\n";
  }
  void SetUp() override {
    InViewLogin::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const int net = board.serverNet();
    ASSERT_GE(net, 0);
    radius = std::make_unique<testsupport::FreeRadius>(net, radiusPort);
    close(net);
    ASSERT_EQ(radius->error, "");
  }
  void TearDown() override {
    if (HasFailure() && radius) std::cerr << "--- RADIUS log ---\n" << radius->log();
    radius.reset();
    InViewLogin::TearDown();
  }
};

TEST_F(InViewRadiusLogin, AcceptedUsersGetTheRightsTheServerGave) {
  struct Case {
    const char* user;
    const char* password;
    const char* sessionUser;
    int admin;
  } cases[] = {
      {"alice", "wonderland", "alice", 0},
      {"boss", "topsecret", "admin", 1},      // Administrative service
      {"admin", "radius-admin", "admin", 0},  // the name alone grants nothing
  };
  for (const Case& c : cases) {
    Client v = viewer();
    ASSERT_NE(v, nullptr) << clientLog;
    SendFramebufferUpdateRequest(v.get(), 0, 0, v->width, v->height, FALSE);
    login(v.get(), c.user, c.password);
    ASSERT_TRUE(loggedIn(v.get(), c.sessionUser, "VNC RADIUS")) << c.user;
    EXPECT_EQ(sessionOf(c.sessionUser, "VNC RADIUS")->admin, c.admin) << c.user;
    usesLogout(sessionOf(c.sessionUser, "VNC RADIUS"), 0, nullptr);
  }
}

// The server learns which unit asks from NAS-IP-Address: the address eth0
// has, whatever the configuration says.
TEST_F(InViewRadiusLogin, RequestsNameTheUnitByItsOwnAddress) {
  Client v = viewer();
  ASSERT_NE(v, nullptr) << clientLog;
  SendFramebufferUpdateRequest(v.get(), 0, 0, v->width, v->height, FALSE);
  login(v.get(), "bob", "not-the-builder");
  ASSERT_TRUE(pumpUntil(v.get(), [&] { return radius->requests().size() >= 1; }, 20)) << "no request reached the server";
  login(v.get(), "alice", "wonderland");
  ASSERT_TRUE(loggedIn(v.get(), "alice", "VNC RADIUS"));
  const std::vector<testsupport::RadiusRequest> requests = radius->requests();
  ASSERT_EQ(requests.size(), 2u);
  const char* users[] = {"bob", "alice"};
  for (size_t i = 0; i < requests.size(); i++) {
    EXPECT_EQ(requests[i]["User-Name"], users[i]);
    EXPECT_EQ(requests[i]["NAS-IP-Address"], LAN_IP) << "configured ip is " << CONFIGURED_IP;
    EXPECT_EQ(requests[i]["NAS-Identifier"], "login-test");
    EXPECT_EQ(requests[i]["Service-Type"], "Authenticate-Only");
  }
}

TEST_F(InViewRadiusLogin, RejectionsAreCountedAndChallengesAnswered) {
  Client v = viewer();
  ASSERT_NE(v, nullptr) << clientLog;
  SendFramebufferUpdateRequest(v.get(), 0, 0, v->width, v->height, FALSE);
  const uint32_t before = failedLogins(root);
  login(v.get(), "bob", "not-the-builder");
  ASSERT_TRUE(pumpUntil(v.get(), [&] { return failedLogins(root) >= before + 1; }, 20))
      << "a RADIUS rejection is not counted";
  EXPECT_EQ(sessionOf("bob", "VNC RADIUS"), nullptr);
  // A challenge moves the focus to the password field; the answer logs in.
  login(v.get(), "chal", "anything");
  type(v.get(), "4321");
  press(v.get(), KEYSYM_RETURN);
  EXPECT_TRUE(loggedIn(v.get(), "chal", "VNC RADIUS"));
}

TEST_F(InViewRadiusLogin, ADotLocalNameIsCheckedAgainstTheLocalUsers) {
  Client v = viewer();
  ASSERT_NE(v, nullptr) << clientLog;
  SendFramebufferUpdateRequest(v.get(), 0, 0, v->width, v->height, FALSE);
  login(v.get(), "alice.local", "alicepw1");
  EXPECT_TRUE(loggedIn(v.get(), "alice", "fancy login"));
}

}  // namespace

namespace {

TEST_F(InViewRadiusLogin, AnAcceptWithAFullSessionTableIsRefusedCleanly) {
  for (int i = 0; i < MAX_CONCURRENT_USERS; i++)
    ASSERT_NE(usesLogin(("web" + std::to_string(i)).c_str(), nullptr, 0x0A000002, static_cast<uint16_t>(4000 + i),
                        "HTTP", SESSION_WEB, 0),
              nullptr);
  Client v = viewer();
  ASSERT_NE(v, nullptr) << clientLog;
  SendFramebufferUpdateRequest(v.get(), 0, 0, v->width, v->height, FALSE);
  login(v.get(), "alice", "wonderland");
  EXPECT_TRUE(closedWithin(v.get(), 20));
  std::ifstream messages(root + "/var/log/messages");
  const std::string logged((std::istreambuf_iterator<char>(messages)), std::istreambuf_iterator<char>());
  for (const std::string& text : {board.serverOutput(), logged})
    EXPECT_EQ(text.find("assertion"), std::string::npos) << text;
  EXPECT_EQ(sessionOf("alice", "VNC RADIUS"), nullptr);
  // The server goes on: the next viewer is served.
  Client next = viewer();
  EXPECT_NE(next, nullptr) << clientLog;
}

}  // namespace

}  // namespace inview_login_e2e_test
