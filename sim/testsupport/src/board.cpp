/*
 * Runs the boardsim daemon, and on request the rfbs server, on a temporary root directory under
 * /tmp that is made when first asked for. A test fills in the root's files, calls start and waits
 * in it for the daemon, then calls startServer and reaches rfbs through connectInServerNet. The
 * two processes are held as pid_ and server_, where zero or less means that there is nothing to
 * stop. Both write their output to files in the root, which output and serverOutput read back.
 */
#include "testsupport/board.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "boardctl/control.h"
#include "testsupport/files.h"
#include "testsupport/namespace.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace testsupport {
namespace {

// A file of the root opened for a child's output.
int outputFile(const std::string& path) { return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }

}  // namespace

Board::Board(std::string stem) : stem_(std::move(stem)) {
  // A test's viewer may still write after the session it talks to was ended
  // (that is often what the test does): the write must fail with EPIPE, as
  // real viewers see it, not kill the test program.
  signal(SIGPIPE, SIG_IGN);
}

// The order matters: the processes end first, then the mount goes, then the tree. With /dev still
// mounted, remove_all would descend into the mounted file system; MNT_DETACH takes it off the tree
// even while something holds a file there open.
Board::~Board() {
  stop();
  if (root_.empty()) return;
  if (mountedAt(root_ + "/dev")) umount2((root_ + "/dev").c_str(), MNT_DETACH);
  std::error_code ec;
  // The error code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

const std::string& Board::root() {
  if (root_.empty()) {
    // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards. When it fails,
    // root_ stays empty, the next call tries again, and start reports errno.
    std::string tmpl = "/tmp/" + stem_ + ".XXXXXX";
    if (mkdtemp(tmpl.data())) root_ = tmpl;
  }
  return root_;
}

void Board::write(const std::string& unitPath, const std::string& text) {
  writeFile(path(unitPath), text);
}

void Board::addServerFiles() {
  for (const char* d : {"/var/run", "/var/log", "/etc", "/setup/brand", "/run", "/dev", "/proc"})
    std::filesystem::create_directories(path(d));
  // The font comes from tools/packages.txt: a missing one throws, failing the test.
  std::filesystem::copy_file(TESTSUPPORT_FONT, path("/etc/small.font"),
                             std::filesystem::copy_options::overwrite_existing);
  write("/proc/cmdline", "console=ttyS0 TYPE=R\n");
}

// Returns "" once the daemon is up, otherwise the reason with what the daemon printed. After a
// timeout pid_ stays set, so that stop or the destructor still ends the process.
std::string Board::start(double seconds, bool hostOs) {
  if (root().empty()) return std::string("cannot make a root: ") + strerror(errno);
  int log = outputFile(root_ + "/boardsim.out");
  std::vector<std::string> argv{binDir() + "/boardsim", "--root", root_};
  argv.insert(argv.end(), daemonArgs_.begin(), daemonArgs_.end());
  if (hostOs) argv.push_back("--host-os");
  pid_ = spawn(argv, log);
  // The child has its own copy of the descriptor; this one is no longer needed.
  if (log >= 0) close(log);
  if (pid_ <= 0) return "cannot start boardsim";
  int status = 0;
  bool ended = false;
  // The wait also ends when the daemon exits, so that a failed start is reported at once and not
  // after the whole time. Being up takes both the mount on /dev and the pid file.
  const bool up = waitFor([&] {
    ended = waitpid(pid_, &status, WNOHANG) == pid_;
    return ended || (mountedAt(root_ + "/dev") && access((root_ + "/run/boardsim.pid").c_str(), F_OK) == 0);
  }, seconds);
  if (ended) pid_ = 0;  // reaped: nothing left to stop
  if (up && !ended) return "";
  return "boardsim did not come up; it said:\n" + output();
}

// Ends rfbs before the daemon, since rfbs works in the root whose /dev is mounted while the daemon
// is up. Returns the raw wait status, 0 when no daemon ran, or -1 when it had to be killed.
int Board::stop(double seconds) {
  stopServer();
  if (pid_ <= 0) return 0;
  const int status = terminate(pid_, seconds);
  pid_ = 0;
  return status;
}

// A failed request comes back as text starting with "error: ", which hostInputUntil looks for.
std::string Board::ctl(const std::vector<std::string>& words) const {
  const controlReply r = controlRequest(controlSocketPath(root_), words);
  return r.ok ? r.output : "error: " + r.error;
}

// Lines pile up over the polls, and `enough` sees all of them so far, not just the latest reply. A
// failed request ends the wait early; the lines gathered until then are returned, as they are at
// the deadline.
std::vector<std::string> Board::hostInputUntil(const std::function<bool(const std::vector<std::string>&)>& enough,
                                               double seconds) const {
  std::vector<std::string> lines;
  waitFor([&] {
    const std::string text = ctl({"host-input"});
    if (text.rfind("error: ", 0) == 0) return true;
    size_t at = 0;
    // For "ab\ncd\n" the newlines are at 2 and 5, which gives "ab" from 0 and "cd" from 3.
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
    return enough(lines);
  }, seconds);
  return lines;
}

std::vector<std::string> Board::hostInput(size_t n, double seconds) const {
  return hostInputUntil([n](const std::vector<std::string>& l) { return l.size() >= n; }, seconds);
}

std::string Board::output() const { return readFile(root_ + "/boardsim.out"); }

// Returns "" once the process is started, without waiting for rfbs to listen. unshare, the shell
// and rfbs replace one another by exec, so server_ stays the pid of rfbs itself, for signals and
// for its /proc entries.
std::string Board::startServer(const std::string& lanIp) {
  if (server_ > 0) return "rfbs runs already";
  // Both ends of the veth pair live in the new namespace. Without lanIp, lan0 stays down, so eth0
  // has no address and no carrier. The "$0" in the script is the rfbs path, given as the word
  // after it.
  std::string net = "ip link set lo up && ip link add eth0 type veth peer name lan0 && ";
  if (!lanIp.empty()) net += "ip addr add " + lanIp + "/24 dev eth0 && ip link set lan0 up && ";
  net += "ip link set eth0 up && exec \"$0\" -B";
  // rfbs finds its root through the environment, as under the sandbox.
  const char* previous = getenv("UNIT_ROOT");
  // Copied because setenv may invalidate the text getenv pointed to. Afterwards `previous` serves
  // only to tell an unset variable from an empty one.
  const std::string saved = previous ? previous : "";
  // spawn passes on the test's own environment, so the variable is set here around the fork and
  // put back after it.
  setenv("UNIT_ROOT", root_.c_str(), 1);
  int log = outputFile(root_ + "/rfbs.out");
  server_ = spawn({"/usr/bin/unshare", "-n", "/bin/sh", "-c", net, binDir() + "/rfbs"}, log);
  if (log >= 0) close(log);
  if (previous)
    setenv("UNIT_ROOT", saved.c_str(), 1);
  else
    unsetenv("UNIT_ROOT");
  if (server_ <= 0) {
    server_ = 0;
    return "cannot start rfbs";
  }
  return "";
}

int Board::stopServer(double seconds) {
  if (server_ <= 0) return 0;
  const int status = terminate(server_, seconds);
  server_ = 0;
  return status;
}

std::string Board::serverOutput() const { return readFile(root_ + "/rfbs.out"); }

// The caller closes the descriptor. Until unshare has run, it still names the test's own
// namespace.
int Board::serverNet() const {
  if (server_ <= 0) return -1;
  return open(("/proc/" + std::to_string(server_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
}

// True when no established IPv4 connection on local port `port` has bytes that rfbs has yet to
// read, which includes having no connection at all. False when rfbs is not running or its table
// cannot be opened.
bool Board::serverReadAll(int port) const {
  if (server_ <= 0) return false;
  // /proc/<pid>/net/tcp is the table of that process's network namespace:
  // "sl local rem st tx_queue:rx_queue ...", addresses and queues in hex.
  std::ifstream in("/proc/" + std::to_string(server_) + "/net/tcp");
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the header
  constexpr unsigned ESTABLISHED = 0x01;
  while (std::getline(in, line)) {
    unsigned localPort = 0, state = 0, tx = 0, rx = 0;
    // A line with local port 170C, state 01 and queues 00000000:00000010 is an established
    // connection on port 5900 with 16 unread bytes, so the answer for 5900 is false.
    if (std::sscanf(line.c_str(), " %*d: %*8x:%x %*8x:%*x %x %x:%x", &localPort, &state, &tx, &rx) != 4) continue;
    if (static_cast<int>(localPort) == port && state == ESTABLISHED && rx != 0) return false;
  }
  return true;
}

// setns moves only the calling thread, so a short-lived thread enters the namespace and the test's
// thread stays where it is. A socket keeps the namespace it was created in, so the caller can use
// it from outside. One attempt only: -1 when any step fails; otherwise the caller owns the
// descriptor.
int Board::connectInServerNet(const std::string& ip, int port) const {
  int fd = -1;
  std::thread t([&] {
    const int ns = serverNet();
    if (ns < 0) return;
    // The namespace is rfbs's own only once unshare has made it.
    struct stat home {}, other {};
    // Equal inode numbers mean the same namespace: connecting now would look for the server in the
    // test's own network.
    if (stat("/proc/thread-self/ns/net", &home) != 0 || fstat(ns, &other) != 0 || home.st_ino == other.st_ino) {
      close(ns);
      return;
    }
    const bool entered = setns(ns, CLONE_NEWNET) == 0;
    close(ns);
    if (!entered) return;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return;
    }
    fd = s;
  });
  // fd is written by the thread and may be read only after the join.
  t.join();
  return fd;
}

}  // namespace testsupport
