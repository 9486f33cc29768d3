// A whole unit with its remote-console server and local console: the local
// user throws a connected VNC viewer (libvncclient) out and keeps new ones
// out until remote connections are allowed again; taking control back ends
// the remote sessions too. Each of these restarts the server for real.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sandbox_unit.h"
#include "testsupport/viewer.h"

namespace {
using testsupport::readFile;

class RemoteUsers : public lctest::SandboxUnit {
 protected:
  int vncPort = 0;

  void SetUp() override {
    SandboxUnit::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const size_t at = said.find("vnc: 127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << said;
    vncPort = std::atoi(said.c_str() + at + 15);
    ASSERT_GT(vncPort, 0) << said;
    // The set-up button opens the remote-user functions.
    ASSERT_TRUE(ctl({"config", "kickable", "1"}));
  }
  // The server the unit restarted runs detached; the unit's process-id
  // namespace ends it with the unit (the sandbox tests check that a stop
  // leaves nothing of the unit behind).

  int serverPid() { return std::atoi(testsupport::firstLine(root + "/var/run/rfbs.pid").c_str()); }
  std::string log() { return readFile(root + "/var/log/messages"); }
  std::unique_ptr<testsupport::Viewer> connectViewer() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(vncPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return nullptr;
    }
    return testsupport::Viewer::connect(s);
  }
  // A connected viewer, once the server takes them (it may still be starting).
  std::unique_ptr<testsupport::Viewer> viewerLetIn() {
    std::unique_ptr<testsupport::Viewer> v;
    testsupport::waitFor([&] { return (v = connectViewer()) != nullptr; }, 60);
    return v;
  }
  // The set-up button opens the OSD on this screen; Enter picks its first
  // line. The boot page (the summary) is closed first: the button does not
  // replace it. The lock-out notice of a viewer with control it does.
  void buttonThenEnter(const std::string& screen) {
    ASSERT_TRUE(testsupport::waitFor([&] {
      const std::string now = osd();
      if (now.find(screen) != std::string::npos) return true;
      if (now.find("Network Settings") != std::string::npos) ctl({"local-key", "ESC"});
      else ctl({"button"});
      return shows(screen, 3);
    }, 90)) << osd();
    ASSERT_TRUE(ctl({"local-key", "ENTER"}));
  }
  bool serverRestartedFrom(int before) {
    return testsupport::waitFor([&] {
      const int now = serverPid();
      return now > 0 && now != before && unitProcessRuns(now, "rfbs") && !unitProcessRuns(before, "rfbs");
    }, 60);
  }
};

TEST_F(RemoteUsers, DisconnectDropsTheViewerAndKeepsNewOnesOutUntilAllowed) {
  std::unique_ptr<testsupport::Viewer> viewer = viewerLetIn();
  ASSERT_TRUE(viewer) << log();
  const int before = serverPid();
  ASSERT_GT(before, 0);

  buttonThenEnter("Disconnect");
  ASSERT_TRUE(shows("now disabled.")) << osd();
  EXPECT_TRUE(testsupport::waitFor([&] { return viewer->failed(); }, 60)) << "the viewer is still connected";
  ASSERT_TRUE(serverRestartedFrom(before)) << log() << readFile(root + "/var/log/localcon.out");

  // The restarted server refuses viewers while the marker is there.
  EXPECT_TRUE(testsupport::waitFor([&] {
    return !connectViewer() && log().find("Remote connections currently disabled. Reject connect.") != std::string::npos;
  }, 60)) << log();
  // Only what would change this machine itself is recorded.
  const std::string actions = readFile(root + "/var/log/machine-actions");
  EXPECT_NE(actions.find("ifconfig eth0 down"), std::string::npos) << actions;
  EXPECT_EQ(actions.find("rfbs"), std::string::npos) << actions;

  // From there the menu offers "Allow connection", which lets viewers in again.
  ASSERT_TRUE(ctl({"local-key", "ENTER"}));
  ASSERT_TRUE(shows("Allow connection")) << osd();
  ASSERT_TRUE(ctl({"local-key", "ENTER"}));
  EXPECT_TRUE(testsupport::waitFor([&] { return !std::filesystem::exists(root + "/var/remote-lockout"); }, 30));
  EXPECT_TRUE(viewerLetIn()) << log();
}
}  // namespace
