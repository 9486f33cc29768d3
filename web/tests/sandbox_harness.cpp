// Starting and stopping the sandboxed unit for the web tests.
#include "sandbox_harness.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "testsupport/process.h"

namespace webtest {
namespace {
// Runs the launcher as a child process and learns about the unit from what the launcher prints.
// The constructor reads until the line that says the unit is running, then picks out the root, web
// address and VNC port; ctl needs that root, so check ok() first. The process id in this name
// keeps test programs running at once apart.
const std::string record = std::string(UNIT_BUILD_DIR) + "/unit-web-test-" + std::to_string(getpid());
}

std::string sandboxReason() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not available";
  std::string out;
  // Tries the namespaces for real. Without root, -r adds a user namespace, which lets an ordinary
  // user create the other two.
  if (testsupport::run({"/usr/bin/unshare", geteuid() == 0 ? "-mn" : "-rmn", "--", "/bin/true"}, &out) != 0)
    return "no mount and network namespaces: " + out;
  return "";
}

runningUnit::runningUnit() {
  pid_ = testsupport::spawn({UNIT_SANDBOX, UNIT_BUILD_DIR, "--vnc-port", "0", "--web-port", "0", "--snmp-port", "0", "--record", record},
                            -1, &fd_);
  if (pid_ < 0) {
    why_ = "the launcher did not start";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  char buf[4096];
  while (printed_.find("unit: running") == std::string::npos) {
    // The deadline covers the whole start, so each poll gets only the time left. Timeout, error
    // and end of output all fall through to the parsing below.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    printed_.append(buf, static_cast<size_t>(n));
  }
  std::istringstream lines(printed_);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("root: ", 0) == 0) root_ = l.substr(6);
    if (l.rfind("web: http://", 0) == 0) web_ = l.substr(5);
    if (l.rfind("vnc: 127.0.0.1:", 0) == 0) vncPort_ = std::stoi(l.substr(15));
  }
  if (web_.empty()) why_ = "no web address; the launcher printed:\n" + printed_;
}

runningUnit::~runningUnit() {
  if (pid_ > 0) testsupport::terminate(pid_, 30);
  if (fd_ >= 0) close(fd_);
}

int runningUnit::ctl(const std::vector<std::string>& args, std::string* out) const {
  std::vector<std::string> argv = {std::string(UNIT_BIN_DIR) + "/boardctl", "--root", root_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string text;
  const int rc = testsupport::run(argv, &text);
  if (out) *out = text;
  return rc;
}

int curl(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::run(argv, out);
}
}  // namespace webtest
