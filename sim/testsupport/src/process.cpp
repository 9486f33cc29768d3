/*
 * Starts programs, waits for them with a time limit and finds processes through /proc. spawn
 * returns a child that the caller must reap, through waitExit or through terminate, which sends
 * SIGTERM first; run does the whole round and collects the output. Once a child is reaped, its pid
 * must not be used again.
 */
#include "testsupport/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace testsupport {

std::string binDir() { return TESTSUPPORT_BIN_DIR; }

// argv[0] must be a path, since execv does not search PATH. A program that cannot be run shows
// only later, as exit status 127. With pipeOut, outFd is ignored and the caller owns the read end;
// with neither, the child writes where the test does.
pid_t spawn(const std::vector<std::string>& argv, int outFd, int* pipeOut) {
  int p[2] = {-1, -1};
  // Close-on-exec keeps the pipe out of other children, whose copy of the write end would hold off
  // the end of file. The dup2 copies on 1 and 2 do survive the exec.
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
    // While the parent held this end, its reads would never see end of file.
    close(p[1]);
    *pipeOut = p[0];
  }
  return pid;
}

// Returns the raw wait status, or -1 when the time ran out and the child was killed. The child is
// reaped either way.
int waitExit(pid_t pid, double seconds) {
  int status = 0;
  if (waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds)) return status;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// 0 for a pid that is not positive, so callers need not check whether anything runs.
int terminate(pid_t pid, double seconds) {
  if (pid <= 0) return 0;
  kill(pid, SIGTERM);
  return waitExit(pid, seconds);
}

// Output is read to its end before the wait, as a child facing a full pipe would block and never
// exit. The 30 seconds therefore count only from the end of the output. -1 when the program could
// not be started, was killed or died of a signal.
int run(const std::vector<std::string>& argv, std::string* output) {
  int fd = -1;
  pid_t pid = spawn(argv, -1, &fd);
  if (pid < 0) return -1;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  int status = waitExit(pid, 30);
  if (output) *output = text;
  // An exit(3) arrives as status 768 (0x300), from which 3 is returned.
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// done() is checked before each read, so text that already suffices returns true at once. The time
// limit covers the whole call and not each read. On false (deadline, end of file or error), text
// keeps what did arrive.
bool readUntil(int fd, std::string& text, const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

namespace {
// Processes whose command line, or with `environment` their environment,
// mentions `text`: "PID: COMMAND LINE" each.
std::vector<std::string> processesWith(const std::string& text, bool environment) {
  std::vector<std::string> found;
  DIR* d = opendir("/proc");
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    // atoi gives 0 for names that are not numbers, such as "self". The test itself is left out, as
    // it may well mention the text.
    if (pid <= 0 || pid == getpid()) continue;
    const std::string proc = "/proc/" + std::string(e->d_name);
    std::string cmd = readFile(proc + "/cmdline");
    // The words of a command line are separated by null bytes; as blanks they let a text of
    // several words match.
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.find(text) != std::string::npos || (environment && readFile(proc + "/environ").find(text) != std::string::npos))
      found.push_back(std::string(e->d_name) + ": " + cmd);
  }
  closedir(d);
  return found;
}
}  // namespace

std::vector<std::string> processesMentioning(const std::string& text) { return processesWith(text, false); }

std::vector<std::string> processesInheriting(const std::string& text) { return processesWith(text, true); }

std::vector<childProcess> childrenOf(pid_t parent) {
  std::vector<childProcess> found;
  DIR* d = opendir("/proc");
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string proc = "/proc/" + std::string(e->d_name);
    // The name in parentheses may hold blanks and parentheses: the fields
    // after it start past the last ')'.
    const std::string stat = readFile(proc + "/stat");
    // For "42 (a) b) S 7" this finds the parenthesis after b, and the scan reads state S and
    // parent 7.
    const size_t close = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 ||
        ppid != parent)
      continue;
    const std::string cmdline = readFile(proc + "/cmdline");
    // A zombie has an empty command line, so it is listed with state Z and an empty name.
    found.push_back({pid, state, cmdline.substr(0, cmdline.find('\0'))});
  }
  closedir(d);
  return found;
}

bool installed(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
    if (access((dir + name).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace testsupport
