// The fixture of the end-to-end tests that run the real local console on a
// simulated board: localcon started as the unit starts it, its log and
// output, the OSD's text, and the pipe the server processes talk through.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/unitroot.h"
#include "indev/lcpipe.h"
#include "testsupport/e2e.h"
#include "testsupport/files.h"

namespace lctest {

class LocalconUnit : public ::testing::Test {
 protected:
  explicit LocalconUnit(const char* boardName) : board{boardName} {}

  testsupport::Board board;
  pid_t localcon = 0;
  int pipe = -1;

  // localcon with these arguments (after the program) on the started board,
  // with the unit's root and log file; its output goes to /var/log/localcon.out.
  void startLocalcon(const std::vector<std::string>& args) {
    setenv("UNIT_ROOT", board.root().c_str(), 1);
    setenv("UNIT_LOG_FILE", board.path("/var/log/messages").c_str(), 1);
    unitRootSet(board.root());
    const int out = open(board.path("/var/log/localcon.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::vector<std::string> argv{testsupport::binDir() + "/localcon"};
    argv.insert(argv.end(), args.begin(), args.end());
    localcon = testsupport::spawn(argv, out);
    close(out);
    ASSERT_GT(localcon, 0);
  }
  void TearDown() override {
    if (pipe >= 0) close(pipe);
    testsupport::terminate(localcon, 10);
    board.stop();
    unitRootSet("");
    unsetenv("UNIT_ROOT");
    unsetenv("UNIT_LOG_FILE");
  }

  std::string log() { return testsupport::readFile(board.path("/var/log/messages")); }
  std::string console() { return testsupport::readFile(board.path("/var/log/localcon.out")); }
  std::string osd() { return board.ctl({"osd", "--text"}); }
  bool shows(const std::string& text, double seconds = 15) {
    return testsupport::waitFor([&] { return osd().find(text) != std::string::npos; }, seconds);
  }
  // A message from a server process, on the console's pipe.
  void sendPipe(const localconMsg_t& m) {
    if (pipe < 0) {
      pipe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", board.path(LOCALCON_PIPE).c_str());
      ASSERT_EQ(connect(pipe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ASSERT_EQ(write(pipe, &m, sizeof m), static_cast<ssize_t>(sizeof m));
  }
};

}  // namespace lctest
