// Helpers of the end-to-end tests: a private mount namespace, starting and
// stopping programs with bounded waits, and what /proc says is left running.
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
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace e2e
