// The pid file that keeps one instance of each daemon: a new instance ends
// the older one it names -- only after making sure that process really is an
// instance of the same program -- and records itself.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/log.h"
#include "common/procsvc.h"
#include "common/unitroot.h"

namespace {

constexpr int KILL_WAIT_STEPS = 100;     // steps of 20 ms: about 2 s
constexpr long KILL_WAIT_STEP_NS = 20 * 1000 * 1000;
constexpr size_t COMM_MAX = 15;          // the kernel keeps 15 characters of a name

std::string readSmallFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 4096) text.append(buf, size_t(n));
  close(fd);
  return text;
}

std::string procFile(pid_t pid, const char* what) {
  return readSmallFile("/proc/" + std::to_string(pid) + "/" + what);
}

// Gone, or a zombie waiting for its parent: either way no longer running.
bool processGone(pid_t pid) {
  if (kill(pid, 0) < 0 && errno == ESRCH) return true;
  const std::string statText = procFile(pid, "stat");
  if (statText.empty()) return true;
  // The state letter follows the command name in parentheses.
  const size_t paren = statText.rfind(')');
  if (paren == std::string::npos || paren + 2 >= statText.size()) return false;
  const char state = statText[paren + 2];
  return state == 'Z' || state == 'X';
}

// True when the process runs the program `name`: its command name (which the
// kernel cuts to 15 characters) or the base name of its argv[0].
bool runsProgram(pid_t pid, const std::string& name) {
  std::string comm = procFile(pid, "comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  if (!comm.empty() && (comm == name || (name.size() > COMM_MAX && comm == name.substr(0, COMM_MAX)))) return true;

  const std::string cmdline = procFile(pid, "cmdline");
  std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  argv0 = argv0.substr(0, argv0.find(' '));
  const size_t slash = argv0.rfind('/');
  if (slash != std::string::npos) argv0 = argv0.substr(slash + 1);
  return !argv0.empty() && argv0 == name;
}

pid_t readPidFile(const std::string& path) {
  const std::string text = readSmallFile(path);
  char* end = nullptr;
  errno = 0;
  const long pid = strtol(text.c_str(), &end, 10);
  if (errno || end == text.c_str() || pid <= 1 || pid > 0x3fffffff) return 0;
  return pid_t(pid);
}

void endOlderInstance(const std::string& pidFile, const std::string& name) {
  const pid_t pid = readPidFile(pidFile);
  if (pid == 0 || pid == getpid() || processGone(pid)) return;
  if (!runsProgram(pid, name)) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "pidUpdate: process %d named in %s is not %s; left alone", int(pid),
          pidFile.c_str(), name.c_str());
    return;
  }
  if (kill(pid, SIGTERM) < 0) return;
  const timespec step{0, KILL_WAIT_STEP_NS};
  for (int i = 0; i < KILL_WAIT_STEPS; ++i) {
    if (processGone(pid)) return;
    nanosleep(&step, nullptr);
  }
  logIt(LOG_PRIO_LOCAL0_NOTICE, "pidUpdate: %s (%d) ignored SIGTERM; killing it", name.c_str(), int(pid));
  kill(pid, SIGKILL);
  for (int i = 0; i < KILL_WAIT_STEPS && !processGone(pid); ++i) nanosleep(&step, nullptr);
}

}  // namespace

int processRunsProgram(int pid, const char* name) {
  if (pid <= 0 || !name || !*name) return 0;
  return !processGone(pid_t(pid)) && runsProgram(pid_t(pid), name) ? 1 : 0;
}

int pidUpdate(int killOld, const char* name) {
  if (!name || !*name || strchr(name, '/')) return -1;
  const std::string pidFile = unitPath("/var/run/" + std::string(name) + ".pid");
  if (killOld) endOlderInstance(pidFile, name);

  // A reader never sees a half-written file: write aside, then rename over.
  const std::string temp = pidFile + ".tmp" + std::to_string(getpid());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    logIt(LOG_PRIO_LOCAL0_ERR, "pidUpdate: %s: %s", temp.c_str(), strerror(errno));
    return -1;
  }
  const std::string text = std::to_string(getpid()) + "\n";
  const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
  if (close(fd) < 0 || !written || rename(temp.c_str(), pidFile.c_str()) < 0) {
    logIt(LOG_PRIO_LOCAL0_ERR, "pidUpdate: %s: %s", pidFile.c_str(), strerror(errno));
    unlink(temp.c_str());
    return -1;
  }
  return 0;
}

namespace {
pid_t knownPid = 0;  // 0: not asked yet in this process
}  // namespace

int selfPid() {
  static const bool forgetInChild = [] { return pthread_atfork(nullptr, nullptr, [] { knownPid = 0; }) == 0; }();
  if (knownPid == 0 || !forgetInChild) knownPid = getpid();
  return knownPid;
}
