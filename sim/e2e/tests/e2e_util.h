// Helpers of the end-to-end tests: a private mount namespace, starting and
// stopping programs with bounded waits, what /proc says is left running, and
// one real boardsim on a fresh temporary root for one test.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// With the control socket's client in the build, commands skip starting boardctl.
#if __has_include("boardctl/control.h")
#include "boardctl/control.h"
#define E2E_CONTROL_SOCKET 1
#endif

namespace e2e {

// Moves the test process into a private mount namespace (once), so that the
// daemon's mount is never seen by the machine. "" or the reason it cannot.
inline std::string privateNamespace() {
  static const std::string reason = [] () -> std::string {
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not available";
    if (unshare(CLONE_NEWNS) != 0) {
      uid_t uid = geteuid();
      gid_t gid = getegid();
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + strerror(errno);
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("cannot make / private: ") + strerror(errno);
    return "";
  }();
  return reason;
}

inline bool mountedAt(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + dir + " ") != std::string::npos) return true;
  return false;
}

// Polls `cond` every 10 ms for at most `seconds`.
inline bool waitFor(const std::function<bool()>& cond, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Starts a program with stdout and stderr going to `outFd` (or a pipe when -1
// and `pipeOut` is given).
inline pid_t spawn(const std::vector<std::string>& argv, int outFd, int* pipeOut = nullptr) {
  int p[2] = {-1, -1};
  if (pipeOut && pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int out = pipeOut ? p[1] : outFd;
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (pipeOut) {
    close(p[1]);
    *pipeOut = p[0];
  }
  return pid;
}

// Waits at most `seconds` for the child; its wait status, or -1 when it had to be killed.
inline int waitExit(pid_t pid, double seconds) {
  int status = 0;
  if (waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds)) return status;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// Runs a program to its end; its exit code and what it printed.
inline int run(const std::vector<std::string>& argv, std::string* output) {
  int fd = -1;
  pid_t pid = spawn(argv, -1, &fd);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  int status = waitExit(pid, 30);
  if (output) *output = text;
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Processes (other than us) whose command line mentions `text`.
inline std::vector<std::string> processesMentioning(const std::string& text) {
  std::vector<std::string> found;
  DIR* d = opendir("/proc");
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.find(text) != std::string::npos) found.push_back(std::string(e->d_name) + ": " + cmd);
  }
  closedir(d);
  return found;
}

// One boardsim on a fresh temporary root, started by start() and stopped
// (SIGTERM, bounded wait, mount and root removed) at the end of its life. The
// caller must be in a private mount namespace (privateNamespace()). binDir is
// the folder holding boardsim and boardctl.
class boardsim {
 public:
  explicit boardsim(std::string binDir) : binDir_(std::move(binDir)) {}
  ~boardsim() {
    stop();
    if (root_.empty()) return;
    if (mountedAt(root_ + "/dev")) umount2((root_ + "/dev").c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  boardsim(const boardsim&) = delete;
  boardsim& operator=(const boardsim&) = delete;

  // Starts the daemon and waits (bounded; sanitizer builds start slowly) until
  // it mounted <root>/dev and wrote its pid file. "" or why it did not.
  std::string start(double seconds = 30) {
    char tmpl[] = "/tmp/boardsim-e2e.XXXXXX";
    if (!mkdtemp(tmpl)) return std::string("cannot make a root: ") + strerror(errno);
    root_ = tmpl;
    int log = open((root_ + "/boardsim.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    pid_ = spawn({binDir_ + "/boardsim", "--root", root_}, log);
    if (log >= 0) close(log);
    if (pid_ <= 0) return "cannot start boardsim";
    int status = 0;
    bool ended = false;
    const bool up = waitFor([&] {
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      return ended || (mountedAt(root_ + "/dev") && access((root_ + "/run/boardsim.pid").c_str(), F_OK) == 0);
    }, seconds);
    if (ended) pid_ = 0;  // reaped: nothing left to stop
    if (up && !ended) return "";
    return "boardsim did not come up; it said:\n" + output();
  }

  // SIGTERM and a bounded wait; the daemon's wait status (-1: it had to be killed).
  int stop(double seconds = 30) {
    if (pid_ <= 0) return 0;
    kill(pid_, SIGTERM);
    const int status = waitExit(pid_, seconds);
    pid_ = 0;
    return status;
  }

  const std::string& root() const { return root_; }
  pid_t pid() const { return pid_; }
  std::string path(const std::string& unitPath) const { return root_ + unitPath; }

  // One boardctl command; its output, or "error: ..." when it failed.
  std::string ctl(std::vector<std::string> words) const {
#ifdef E2E_CONTROL_SOCKET
    const controlReply r = controlRequest(controlSocketPath(root_), words);
    return r.ok ? r.output : "error: " + r.error;
#endif
    words.insert(words.begin(), {binDir_ + "/boardctl", "--root", root_});
    std::string out;
    const int rc = run(words, &out);
    if (rc != 0 && out.rfind("error: ", 0) != 0) out = "error: boardctl exit " + std::to_string(rc) + ": " + out;
    return out;
  }
  bool ok(const std::vector<std::string>& words) const { return ctl(words).rfind("error: ", 0) != 0; }

  // The lines `host-input` gave (what the simulated host computer received),
  // taken until `enough` holds for all of them or `seconds` pass.
  std::vector<std::string> hostInputUntil(const std::function<bool(const std::vector<std::string>&)>& enough,
                                          double seconds = 10) const {
    std::vector<std::string> lines;
    waitFor([&] {
      const std::string text = ctl({"host-input"});
      if (text.rfind("error: ", 0) == 0) return true;
      size_t at = 0;
      for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
      return enough(lines);
    }, seconds);
    return lines;
  }
  // ... until there are at least n.
  std::vector<std::string> hostInput(size_t n, double seconds = 10) const {
    return hostInputUntil([n](const std::vector<std::string>& l) { return l.size() >= n; }, seconds);
  }

  // What the daemon printed on its standard output and error.
  std::string output() const {
    std::ifstream in(root_ + "/boardsim.out");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::string binDir_;
  std::string root_;
  pid_t pid_ = 0;
};

}  // namespace e2e
