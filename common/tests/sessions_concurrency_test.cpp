// Several processes logging in at the same moment: every login must get a
// slot of its own.
#include "sessions_testenv.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>

using namespace sessions_test;

namespace {

class SessionConcurrency : public SessionEnv {};

TEST_F(SessionConcurrency, SimultaneousLoginsNeverShareASlot) {
  constexpr int kChildren = 8;
  constexpr int kLoginsEach = MAX_CONCURRENT_USERS / kChildren;
  usesGetGoodLoginCount();  // map before forking, as a daemon does

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(gate[1]);
        char byte;
        (void)!read(gate[0], &byte, 1);  // all start when the gate closes
        int failed = 0;
        for (int k = 0; k < kLoginsEach; ++k) {
          const std::string name = "c" + std::to_string(c) + "-" + std::to_string(k);
          if (!usesLogin(name.c_str(), nullptr, kClientIp, uint16_t(c), "test", SESSION_WEB, 0)) ++failed;
        }
        _exit(failed);
      }
      children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a login found no free slot";
    }

    // Had two logins shared a slot, one name would be missing and a slot free.
    std::set<std::string> names;
    for (int i = 0; i < MAX_CONCURRENT_USERS; ++i) {
      session_t* s = usesGetFromIndex(i);
      EXPECT_EQ(s->inUse, 1) << "slot " << i;
      names.insert(s->user);
    }
    EXPECT_EQ(names.size(), size_t(MAX_CONCURRENT_USERS));
    EXPECT_EQ(usesGetGoodLoginCount(), uint32_t(MAX_CONCURRENT_USERS * (round + 1)));
    for (int i = 0; i < MAX_CONCURRENT_USERS; ++i) usesLogout(usesGetFromIndex(i), 0, nullptr);
  }
}

}  // namespace
