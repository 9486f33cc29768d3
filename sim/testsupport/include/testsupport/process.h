// Child programs of a test: started with their output captured, waited for
// with a deadline, and what /proc says is still running.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// The folder holding the build's programs (boardsim, boardctl, rfbs, ...).
std::string binDir();

// Starts argv[0] (a path) with stdout and stderr going to `outFd`, or to a
// pipe whose reading end goes to *pipeOut when that is given. The pid or -1.
pid_t spawn(const std::vector<std::string>& argv, int outFd, int* pipeOut = nullptr);

// Waits at most `seconds` for the child; its wait status, or -1 when it had to be killed.
int waitExit(pid_t pid, double seconds);

// SIGTERM, then waitExit(); nothing when pid <= 0.
int terminate(pid_t pid, double seconds);

// Runs a program to its end (killed after 30 s); its exit code (-1 when it
// did not exit) and what it printed.
int run(const std::vector<std::string>& argv, std::string* output);

// Appends what fd gives (a child's output pipe) to `text` until done()
// holds; false when `seconds` pass first or the pipe ends or fails.
bool readUntil(int fd, std::string& text, const std::function<bool()>& done, double seconds);

// A child process as /proc shows it: its state (Z: ended, not reaped) and
// its title, the first string of its command line.
struct childProcess {
  pid_t pid;
  char state;
  std::string title;
};

// The child processes of `parent`.
std::vector<childProcess> childrenOf(pid_t parent);

// Processes (other than this one) whose command line mentions `text`.
std::vector<std::string> processesMentioning(const std::string& text);

// Processes (other than this one) whose command line or environment mentions
// `text`: with a variable set only for one program, every process it started.
std::vector<std::string> processesInheriting(const std::string& text);

// Whether an executable `name` is on the usual system paths.
bool installed(const std::string& name);

}  // namespace testsupport
