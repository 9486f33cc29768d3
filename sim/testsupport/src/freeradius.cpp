// The tests' FreeRADIUS server (see freeradius.h).
#include "testsupport/freeradius.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// A file that cannot be opened reads as empty, so log() can be polled before the server has
// written anything.
std::string readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search goes on after the inserted text, so a replacement is not searched again: in
// "a@PORT@b" with "1812", `at` goes from 1 to 5. `from` must not be empty, as it would match at
// every position.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

// A UDP port free on loopback in the given namespace (-1: ours).
uint16_t freeUdpPort(int netns) {
  // setns moves the calling thread, so its present namespace is kept open as the way back. Returns
  // 0 when no port could be found.
  int home = -1;
  if (netns >= 0) {
    home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (setns(netns, CLONE_NEWNET) != 0) return 0;
  }
  uint16_t port = 0;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // sin_port is 0, so the kernel picks a free port at bind and getsockname tells which. Closing
  // the socket frees it for the server.
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  if (fd >= 0) close(fd);
  // Without this, everything the test opens later on this thread would be in the other namespace.
  if (home >= 0) {
    setns(home, CLONE_NEWNET);
    close(home);
  }
  return port;
}

}  // namespace

const char* freeradiusBinary() {
  for (const char* p : {"/usr/sbin/freeradius", "/usr/local/sbin/freeradius", "/usr/sbin/radiusd"})
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

// Most failures are left as text in `error`, and the object can still be destroyed normally. A
// missing "users" fixture throws from copy_file instead. The configuration is filled in before the
// fork, as the server reads it when it starts.
FreeRadius::FreeRadius(int netns, uint16_t chosenPort) {
  const char* binary = freeradiusBinary();
  if (!binary) {
    error = "freeradius is not installed";
    return;
  }
  char dirTemplate[] = "/tmp/radius-test-XXXXXX";
  if (!mkdtemp(dirTemplate)) {
    error = "mkdtemp failed";
    return;
  }
  dir_ = dirTemplate;
  const fs::path dir = dir_;
  port = chosenPort ? chosenPort : freeUdpPort(netns);
  const fs::path fixtures = TESTSUPPORT_RADIUS_FIXTURES;
  std::string conf = readWhole(fixtures / "radiusd.conf.in");
  replaceAll(conf, "@DIR@", dir_);
  replaceAll(conf, "@PORT@", std::to_string(port));
  replaceAll(conf, "@SECRET@", SECRET);
  std::ofstream(dir / "radiusd.conf") << conf;
  fs::copy_file(fixtures / "users", dir / "users");
  fs::permissions(dir / "radiusd.conf", fs::perms::owner_read | fs::perms::owner_write);

  // Forked by hand because the child must enter the namespace before the exec, leaving the test in
  // its own. Exit status 126 means that setns failed, 127 that the exec did.
  pid_ = fork();
  if (pid_ == 0) {
    if (netns >= 0 && setns(netns, CLONE_NEWNET) != 0) _exit(126);
    int logFd = open((dir / "radiusd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(logFd, 1);
    dup2(logFd, 2);
    // -f keeps the server in the foreground, so pid_ stays its pid. With "-l stdout" its log goes
    // through descriptor 1 into radiusd.log, where the wait below looks for the ready line.
    execl(binary, "freeradius", "-f", "-l", "stdout", "-d", dir_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  bool ended = false;
  const bool ready = waitFor(
      [&] {
        int status;
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        return ended || log().find("Ready to process requests") != std::string::npos;
      },
      20);
  if (ended) {
    // Already reaped: the number may be given to another process, and terminate ignores -1. A
    // server that is merely not ready keeps its pid for the destructor to end.
    pid_ = -1;
    error = "freeradius exited:\n" + log();
  } else if (!ready) {
    error = "freeradius did not become ready:\n" + log();
  }
}

FreeRadius::~FreeRadius() {
  // The server ends before its directory goes, since it writes its log there.
  terminate(pid_, 5);
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

std::string FreeRadius::log() const { return readWhole(fs::path(dir_) / "radiusd.log"); }

// The first value of that name; an absent attribute looks the same as an empty one.
std::string RadiusRequest::operator[](std::string_view name) const {
  for (const auto& [attribute, value] : attributes)
    if (attribute == name) return value;
  return "";
}

// The detail file: per request a time line, then one "\tName = value" line
// per attribute, then an empty line.
std::vector<RadiusRequest> FreeRadius::requests() const {
  std::vector<RadiusRequest> all;
  std::istringstream in(readWhole(fs::path(dir_) / "requests.detail"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // A line without a leading tab is a request's time line and opens a new entry, to which the
    // attribute lines after it belong.
    if (line[0] != '\t') {
      all.emplace_back();
      continue;
    }
    const size_t equals = line.find(" = ");
    if (all.empty() || equals == std::string::npos) continue;
    // In "\tUser-Name = "test"" the separator is at 10: the name is the 9 characters from 1, the
    // value starts at 13, and it loses its quotes to become test.
    std::string value = line.substr(equals + 3);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    all.back().attributes.emplace_back(line.substr(1, equals - 1), value);
  }
  return all;
}

}  // namespace testsupport
