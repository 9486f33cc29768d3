// Restarting the unit after an answer: in the simulator the request is
// recorded with the machine's other changes and logged, and the machine is left alone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "common/unitroot.h"
#include "hw/machine.h"
#include "web/request.h"

namespace {
TEST(Reboot, IsRecordedNeverDone) {
  char tmpl[] = "/tmp/web-reboot-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/var/log");
  const pid_t child = fork();
  if (child == 0) {
    unitRootSet(root);
    logSetSink(logFileSink(root + "/var/log/messages"));
    remoteReboot();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::stringstream record, log;
  record << std::ifstream(root + MACHINE_RECORD).rdbuf();
  log << std::ifstream(root + "/var/log/messages").rdbuf();
  EXPECT_EQ(record.str(), "reboot nph-panel\n");
  EXPECT_NE(log.str().find("Performing remote reboot via web interface."), std::string::npos) << log.str();
  std::filesystem::remove_all(root);
}
}  // namespace
