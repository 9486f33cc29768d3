// A program on a terminal of its own, driven as a person at that terminal
// would: what it writes is read from the terminal's master side, what is
// typed is written there. Waits have deadlines.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace setuptest {

class PtyProgram {
 public:
  // Starts `path` with `argv` (argv[0] as given) on a new terminal in raw
  // mode at 9600 bit/s, so that the program's own settings can be seen.
  // With `link`, a symbolic link of that name points to the terminal first.
  bool start(const std::string& path, const std::vector<std::string>& argv, const std::string& link = "") {
    int slave;
    if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) return false;
    slaveName_ = ttyname(slave) ? ttyname(slave) : "";
    if (!link.empty()) {
      unlink(link.c_str());
      if (symlink(slaveName_.c_str(), link.c_str()) != 0) return false;
    }
    termios tio;
    tcgetattr(slave, &tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tcsetattr(slave, TCSANOW, &tio);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      if (slave > 2) close(slave);
      close(master_);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(path.c_str(), args.data());
      _exit(127);
    }
    slaveFd_ = slave;  // kept open so the line stays while the program restarts it
    return pid_ > 0;
  }
  ~PtyProgram() { stop(); }

  const std::string& slaveName() const { return slaveName_; }
  pid_t pid() const { return pid_; }

  void send(const std::string& text) { (void)!write(master_, text.data(), text.size()); }

  // Reads until `text` appears after what earlier expects consumed; true when it did in time.
  bool expect(const std::string& text, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
      size_t at = output_.find(text, consumed_);
      if (at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!readSome(static_cast<int>(left.count()))) return false;
    }
  }
  // Everything read so far, and what came after the last match.
  const std::string& output() const { return output_; }
  std::string unconsumed() const { return output_.substr(consumed_); }

  // The exit status when the program ends within `seconds`, else -1.
  int waitExit(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      readSome(20);
    }
    return -1;
  }
  bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (master_ >= 0) close(master_);
    if (slaveFd_ >= 0) close(slaveFd_);
    master_ = slaveFd_ = -1;
  }

 private:
  bool readSome(int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return timeoutMs > 0 ? true : false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  int slaveFd_ = -1;
  pid_t pid_ = -1;
  std::string slaveName_;
  std::string output_;
  size_t consumed_ = 0;
};

}  // namespace setuptest
