// A real browser (headless Chromium through its driver) at the running
// unit's web address: the sign-in page, then with a session the test made,
// the frameset, home, status and sessions pages showing the unit's real
// state, and outside text shown as text. Screenshots go to the test output.
#include <gtest/gtest.h>
#include <rfb/rfbclient.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/sessions.h"
#include "common/unitroot.h"
#include "screenstatus/screenstatus.h"
#include "sandbox_harness.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/skip.h"
#include "testsupport/wait.h"
#include "viewer_client.h"
#include "web/request.h"

namespace {
using testsupport::readFile;
// The video status the server last published: status and active size.
bool publishedMode(const std::string& root, int32_t* status, int32_t* width) {
  const std::string bytes = readFile(root + SCREEN_STATUS_FILE);
  if (bytes.size() < SCREEN_STATUS_SIZE) return false;
  const screenStatusFields_t fields = screenStatusDecode(
      std::span<const uint8_t, SCREEN_STATUS_SIZE>(reinterpret_cast<const uint8_t*>(bytes.data()), SCREEN_STATUS_SIZE));
  *status = fields.status;
  *width = fields.vmode.width;
  return true;
}

const char* viewerPassword = "s3cret";
char* givePassword(rfbClient*) { return strdup(viewerPassword); }


TEST(Browser, PagesShowTheUnitsState) {
  MACHINE_CANNOT_IF(webtest::sandboxReason());
  webtest::runningUnit unit;
  ASSERT_TRUE(unit.ok()) << unit.why();
  ASSERT_EQ(unit.ctl({"config", "passwd", viewerPassword}), 0);

  // The server publishes its video state every 15 seconds.
  int32_t status = -1, width = 0;
  ASSERT_TRUE(testsupport::waitFor([&] { return publishedMode(unit.root(), &status, &width) && status == 0; }, 60))
      << "no video status published";
  EXPECT_EQ(width, 1024);

  // The test's own web session, and a user whose name is mark-up.
  unitRootSet(unit.root());
  usesDetach();
  session_t* mine = usesLogin("admin", nullptr, 0x0A4D0002, 50000, "test", SESSION_WEB, 1);
  ASSERT_NE(mine, nullptr);
  const std::string key = sessionKeyText(mine->key);
  const std::string hostileUser = "<b>eve</b>";
  ASSERT_NE(usesLogin(hostileUser.c_str(), nullptr, 0x0A4D0002, 50001, "test", SESSION_WEB, 0), nullptr);
  usesDetach();
  unitRootSet("");

  // A viewer signs in over VNC. After the test's own sessions: this process
  // is outside the unit's process-id namespace, where the session process
  // of the viewer's slot does not exist, so a login made from here would
  // take that slot for stale.
  const std::string web = unit.web();
  const webtest::viewer_t viewer = webtest::connectViewer(unit.vncPort(), givePassword);
  ASSERT_TRUE(viewer) << "the viewer was not let in";
  {
    std::ofstream(unit.root() + "/var/log/messages", std::ios::app)
        << "Dec 16 18:00:00 unit rfbs[1]: Login failed for '<img src=x onerror=\"document.title='pwned'\">'\n";
  }

  const std::string shots = std::string(UNIT_TEST_OUTPUT) + "/web";
  std::filesystem::create_directories(shots);
  std::string firmware = readFile(unit.root() + "/etc/version");
  while (!firmware.empty() && firmware.back() == '\n') firmware.pop_back();
  std::string out;
  const int rc = testsupport::run({"/usr/bin/python3", std::string(WEB_SOURCE_DIR) + "/tests/browser_check.py", web,
                                   key, shots, "kvm-unit", firmware, "1024x768 @ 60Hz", hostileUser},
                                  &out);
  EXPECT_EQ(rc, 0) << out;
  for (const char* shot : {"login.png", "frameset.png", "status.png", "sessions.png", "log.png"})
    EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot)) << shot;
}
}  // namespace
