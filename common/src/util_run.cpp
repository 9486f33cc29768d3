// Running commands in a child process: from an argument vector, from a text
// split at blanks (no shell), and through /bin/sh.
#include "common/log.h"
#include "common/util.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr int kStatusFailed = 127;

// Highest descriptor number the child may hold, for when close_range is missing.
int openFileLimit() {
  struct rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 1 << 20)
    return static_cast<int>(lim.rlim_cur);
  return 1 << 16;
}

// In the child only (async-signal-safe calls): moves the wanted descriptors to
// 0 and 1, closes everything above 2 and replaces the program.
[[noreturn]] void execChild(const char* const argv[], int stdoutFd, int stdinFd, int fdLimit) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGQUIT, &dfl, nullptr);
  sigaction(SIGCHLD, &dfl, nullptr);

  // Copy both above 2 first, so that neither dup2 can overwrite the other
  // (stdinFd may be 1, stdoutFd may be 0) and close-on-exec is cleared.
  int in = stdinFd >= 0 ? fcntl(stdinFd, F_DUPFD, 3) : -1;
  int out = stdoutFd >= 0 ? fcntl(stdoutFd, F_DUPFD, 3) : -1;
  if ((stdinFd >= 0 && in < 0) || (stdoutFd >= 0 && out < 0)) _exit(kStatusFailed);
  if (in >= 0 && dup2(in, 0) < 0) _exit(kStatusFailed);
  if (out >= 0 && dup2(out, 1) < 0) _exit(kStatusFailed);

  // The caller's sockets, pipes and files stay with the caller.
  if (close_range(3, ~0U, 0) != 0)
    for (int fd = 3; fd < fdLimit; ++fd) close(fd);

  execvp(argv[0], const_cast<char* const*>(argv));
  _exit(kStatusFailed);
}
}  // namespace

int systemXArgv(const char* const argv[], int stdoutFd, int stdinFd) {
  if (!argv || !argv[0]) return -1;

  struct sigaction ign{}, dfl{}, oldInt{}, oldQuit{}, oldChld{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &ign, &oldInt);
  sigaction(SIGQUIT, &ign, &oldQuit);
  // Default SIGCHLD, so that no handler of the caller reaps our child first.
  sigaction(SIGCHLD, &dfl, &oldChld);

  int fdLimit = openFileLimit();
  pid_t pid = fork();
  if (pid == 0) execChild(argv, stdoutFd, stdinFd, fdLimit);

  int result = -1;
  if (pid > 0) {
    int status = 0;
    pid_t done;
    do {
      done = waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done == pid && WIFEXITED(status))
      result = WEXITSTATUS(status);
    else
      result = kStatusFailed;
  }

  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGQUIT, &oldQuit, nullptr);
  sigaction(SIGCHLD, &oldChld, nullptr);
  return result;
}

int systemX(const char* command) {
  if (!command) return 1;

  // A run of blanks separates two words; the first word starts at the first
  // character, and trailing blanks make no empty word.
  std::string text(command);
  std::vector<const char*> words;
  size_t pos = 0;
  while (true) {
    words.push_back(text.c_str() + pos);
    size_t blank = text.find(' ', pos);
    if (blank == std::string::npos) break;
    size_t next = text.find_first_not_of(' ', blank);
    text[blank] = '\0';
    if (next == std::string::npos) break;
    pos = next;
  }

  // A longer command is refused rather than cut: running it with words
  // missing could do something other than what the caller asked for.
  if (words.size() > static_cast<size_t>(SYSTEMX_MAX_WORDS)) {
    logIt(LOG_PRIO_LOCAL0_ERR, "systemX: command of %zu words refused (at most %d)", words.size(),
          SYSTEMX_MAX_WORDS);
    return -1;
  }
  words.push_back(nullptr);
  return systemXArgv(words.data(), -1, -1);
}

int systemXS(const char* command) {
  if (!command) return 1;  // as systemX
  const char* const argv[] = {"/bin/sh", "-c", command, nullptr};
  return systemXArgv(argv, -1, -1);
}
