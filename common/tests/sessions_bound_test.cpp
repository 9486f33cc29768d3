// One user's web logins are bounded: a flood of them replaces that user's own
// oldest web sessions and leaves the rest of the table to everyone else.
#include <array>
#include <vector>

#include "sessions_testenv.h"

using namespace sessions_test;

namespace {

class SessionBound : public SessionEnv {};

using Key = std::array<uint8_t, 16>;

Key keyOf(const session_t* s) {
  Key key{};
  std::memcpy(key.data(), s->key, key.size());
  return key;
}

int heldBy(const char* user, int32_t kind) {
  int count = 0;
  for (int i = 0; i < MAX_CONCURRENT_USERS; ++i) {
    const session_t* s = usesGetFromIndex(i);
    count += s->inUse && s->kind == kind && std::strcmp(s->user, user) == 0 ? 1 : 0;
  }
  return count;
}

TEST_F(SessionBound, OneUsersWebFloodLeavesRoomForOthers) {
  // alice's own viewer session is not hers to lose to her web logins.
  session_t* viewer = loginAs("alice", SESSION_VNC);
  ASSERT_NE(viewer, nullptr);
  std::vector<Key> keys;
  for (int i = 0; i < 70; ++i) {
    clockAdvanceMs(1000);
    session_t* s = i % 2 ? loginAs("alice")
                         : usesLogin("alice", "wonderland", kClientIp, uint16_t(5000 + i), "Web", SESSION_WEB, 0);
    ASSERT_NE(s, nullptr) << i;
    keys.push_back(keyOf(s));
  }
  EXPECT_EQ(heldBy("alice", SESSION_WEB), MAX_WEB_SESSIONS_PER_USER);
  EXPECT_EQ(heldBy("alice", SESSION_VNC), 1);
  EXPECT_EQ(linesWith("Replaced by a newer web login of the same user").size(), 70u - MAX_WEB_SESSIONS_PER_USER);
  // The newest logins are the ones kept.
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(usesFindByKey(keys[i].data(), kClientIp, kClientPort) != nullptr,
              i >= keys.size() - MAX_WEB_SESSIONS_PER_USER)
        << i;

  // Everyone else still gets in, on the web and on VNC, with or without a password.
  EXPECT_NE(usesLogin("bob", "builder", kClientIp, 6000, "Web", SESSION_WEB, 0), nullptr);
  EXPECT_NE(loginAs("bob", SESSION_VNC), nullptr);
  EXPECT_NE(loginAs("carol"), nullptr);
  EXPECT_EQ(linesWith("No login slots").size(), 0u) << allLogged();
  EXPECT_EQ(heldBy("alice", SESSION_VNC), 1);
}

// Administrators all log in as "admin": they share one bound, and their
// floods never take another user's slot either.
TEST_F(SessionBound, AdministratorWebLoginsShareOneBound) {
  session_t* bob = loginAs("bob");
  ASSERT_NE(bob, nullptr);
  for (int i = 0; i < 30; ++i) ASSERT_NE(loginAs("admin", SESSION_WEB, 1), nullptr) << i;
  EXPECT_EQ(heldBy("admin", SESSION_WEB), MAX_WEB_SESSIONS_PER_USER);
  EXPECT_TRUE(bob->inUse);
  // The listed ordinary user named "admin" is not an administrator: not counted with them.
  EXPECT_NE(usesLogin("admin", "own", kClientIp, 7000, "Web", SESSION_WEB, 0), nullptr);
  EXPECT_EQ(heldBy("admin", SESSION_WEB), MAX_WEB_SESSIONS_PER_USER + 1);
}

}  // namespace
