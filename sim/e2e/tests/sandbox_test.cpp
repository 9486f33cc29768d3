// The sandbox launcher as a person uses it: it starts a unit, says where its
// root and ports are, answers the control tool, and on SIGTERM stops leaving
// no process, no port and no record behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <map>
#include <sstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <functional>

#include "testsupport/e2e.h"

namespace {
bool canConnect(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Reads what the launcher prints until `done` says enough or `seconds` pass;
// false when the output ended (the pipe closed) first.
// The port of "PREFIX<digits>SUFFIX", or 0 when the text is not of that shape.
int portIn(const std::string& text, const std::string& prefix, const std::string& suffix) {
  if (text.size() <= prefix.size() + suffix.size() || text.compare(0, prefix.size(), prefix) != 0 ||
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
    return 0;
  std::string digits = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoi(digits);
}

bool readUntil(int fd, std::string& text, const std::function<bool()>& done, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(Sandbox, StartsSaysWhereAndStopsLeavingNothing) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) MACHINE_CANNOT("/dev/fuse is not available");
  if (testsupport::run({"/usr/bin/unshare", geteuid() == 0 ? "-mn" : "-rmn", "/bin/true"}, nullptr) != 0)
    MACHINE_CANNOT("cannot make mount and network namespaces here");
  char tmpl[] = "/tmp/sandbox-e2e.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string work = tmpl, root = work + "/root", record = work + "/unit-current";

  int out = -1;
  pid_t launcher = testsupport::spawn({UNIT_SANDBOX, UNIT_BUILD_DIR, "--root", root, "--record", record,
                               "--vnc-port", "0", "--web-port", "0"},
                              -1, &out);
  ASSERT_GT(launcher, 0);
  std::string text;
  std::map<std::string, std::string> lines;
  auto haveAll = [&] {
    lines.clear();
    std::istringstream in(text);
    for (std::string l; std::getline(in, l) && !in.eof();)
      for (const char* key : {"root", "vnc", "web"})
        if (l.rfind(std::string(key) + ": ", 0) == 0) lines[key] = l.substr(strlen(key) + 2);
    return lines.size() == 3;
  };
  bool started = readUntil(out, text, haveAll, 60);
  EXPECT_TRUE(started) << "the launcher printed:\n" << text;

  int vncPort = 0;
  if (started) {
    EXPECT_EQ(lines["root"], root);
    vncPort = portIn(lines["vnc"], "127.0.0.1:", "");
    EXPECT_GT(vncPort, 0) << lines["vnc"];
    EXPECT_GT(portIn(lines["web"], "http://127.0.0.1:", "/"), 0) << lines["web"];
    EXPECT_TRUE(canConnect(vncPort)) << "the VNC port is reachable from the machine's loopback";

    std::string status;
    EXPECT_EQ(testsupport::run({testsupport::binDir() + "/boardctl", "--root", root, "status"}, &status), 0) << status;
    std::ifstream rec(record);
    std::string recorded;
    std::getline(rec, recorded);
    EXPECT_EQ(recorded, root) << "boardctl finds the running unit through this record";

    if (geteuid() == 0) {
      std::string inner, link;
      std::getline(std::ifstream(root + "/run/sandbox.pid"), inner);
      EXPECT_EQ(testsupport::run({"/usr/bin/nsenter", "--net=/proc/" + inner + "/ns/net", "/usr/sbin/ip", "-o", "link",
                          "show", "eth0"},
                         &link),
                0)
          << link;
      EXPECT_NE(link.find("00:0b:9c:00:00:01"), std::string::npos) << link;
    }
  }

  kill(launcher, SIGTERM);
  int status = testsupport::waitExit(launcher, 30);
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // Every process that inherited the launcher's output has closed it.
  bool closed = testsupport::waitFor([&] {
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char buf[1024];
    ssize_t n = read(out, buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    return n == 0;
  }, 10);
  EXPECT_TRUE(closed) << "something still holds the launcher's output";
  close(out);
  EXPECT_EQ(testsupport::processesMentioning(root), std::vector<std::string>{});
  if (vncPort) {
    EXPECT_FALSE(canConnect(vncPort)) << "the forwarded port was closed";
  }
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_FALSE(std::filesystem::exists(root + "/run/boardsim.sock"));
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
}
}  // namespace
