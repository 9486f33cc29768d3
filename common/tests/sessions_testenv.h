// Test set-up shared by the session-table tests: a throw-away unit root, a
// small user list, the virtual clock and a log capture.
#pragma once
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/sessions.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "testsupport/files.h"
#include "testsupport/logcapture.h"

namespace sessions_test {
using testsupport::readFile;

// 2023-11-14 22:13:20, a set clock.
inline constexpr int64_t kNowMs = 1700000000000;
inline constexpr uint32_t kClientIp = 0x0A010203;  // 10.1.2.3
inline constexpr uint16_t kClientPort = 4455;

class SessionEnv : public ::testing::Test {
 protected:
  std::string root;
  testsupport::LogCapture capture;
  // Refers to the vector inside capture, so capture must stay declared above it: members are
  // initialised in declaration order.
  std::vector<std::pair<int, std::string>>& logged = capture.lines();

  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/sessions-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    unitRootSet(root);
    ASSERT_EQ(mkdir((root + "/var").c_str(), 0755), 0);
    // Comes after the new root is set, so that the next session call maps the table under this
    // root and not one kept from an earlier test.
    usesDetach();
    cfgResetAll();
    clockUseVirtual(kNowMs);
    // Listed users; "ghost" sits beyond numusers, "admin" is an ordinary listed user.
    cfgSet("numusers", "3");
    cfgSet("user_0_name", "alice");
    cfgSet("user_0_pass", "wonderland");
    cfgSet("user_0_prefs", "ms");
    cfgSet("user_1_name", "bob");
    cfgSet("user_1_pass", "builder");
    cfgSet("user_1_prefs", "a");
    cfgSet("user_2_name", "admin");
    cfgSet("user_2_pass", "own");
    cfgSet("user_2_prefs", "w");
    cfgSet("user_5_name", "ghost");
    cfgSet("user_5_pass", "boo");
    cfgSet("passwd", "s3cret");
    cfgSet("admin_prefs", "cel");
  }

  void TearDown() override {
    usesDetach();
    cfgResetAll();
    clockUseReal();
    unitRootSet("");
    // If SetUp stopped before root was assigned, the name is empty and nothing is deleted.
    std::system(("rm -rf '" + root + "'").c_str());
  }

  std::string tablePath() const { return root + "/var/sessions.bin"; }
  std::string rawTable() const { return readFile(tablePath()); }

  // Copies a value out of the file's bytes, whatever its alignment. EXPECT_LE records a failure
  // but does not stop, so the second test keeps the copy in bounds: a uint32_t at offset 4 of a
  // 6-byte file fails the test and returns 0.
  template <typename T>
  T rawAt(const std::string& raw, size_t offset) const {
    T value{};
    EXPECT_LE(offset + sizeof value, raw.size());
    if (offset + sizeof value <= raw.size()) std::memcpy(&value, raw.data() + offset, sizeof value);
    return value;
  }
  // Slots of 140 bytes follow an 8-byte header, so slot 2 starts at 8 + 280 = 288. A change to the
  // stored layout must be matched here.
  static size_t slotOffset(int index) { return 8 + 140 * size_t(index); }

  uint32_t failedLogins() const {
    usesGetGoodLoginCount();  // maps (and so creates) the file
    return rawAt<uint32_t>(rawTable(), 0);
  }

  // The logged lines (without priorities) that contain part.
  std::vector<std::string> linesWith(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& [priority, line] : logged)
      if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
  }
  // Unlike linesWith, this needs the priority and the whole line to match.
  bool loggedExactly(int priority, std::string_view line) const {
    for (const auto& entry : logged)
      if (entry.first == priority && entry.second == line) return true;
    return false;
  }
  std::string allLogged() const {
    std::string out;
    for (const auto& entry : logged) out += std::to_string(entry.first) + " " + entry.second + "\n";
    return out;
  }

  // Address, port and the "test" text are fixed, so logins made here differ only in user, kind and
  // authAdmin.
  session_t* loginAs(const char* user, int32_t kind = SESSION_WEB, int authAdmin = 0) {
    return usesLogin(user, nullptr, kClientIp, kClientPort, "test", kind, authAdmin);
  }
  int inUseCount() const {
    int count = 0;
    for (int i = 0; i < MAX_CONCURRENT_USERS; ++i) count += usesGetFromIndex(i)->inUse ? 1 : 0;
    return count;
  }
};

}  // namespace sessions_test
