// The guest's QEMU process and its command line, over a Unix socket that
// QEMU connects to as the second serial port.
#include "guest.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace usbguest {
namespace {
using testsupport::readFile;
// Ends each command's answer on the serial line: the digits after it are the exit status and
// everything before it is the output. run() depends on this form.
constexpr const char* END_MARK = "@@END ";

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns a listening descriptor, or -1 on failure. The path has to be shorter than sun_path, so
// that the zeroed address keeps a terminating NUL after the copy.
int listenOn(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // A socket file left by an earlier run would make bind() fail with "address in use".
  unlink(path.c_str());
  // Non-blocking, so that accept4() in start() returns at once and its loop can also notice a dead
  // QEMU or the deadline.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

bool waitUntil(const std::function<bool()>& cond, double seconds) { return testsupport::waitFor(cond, seconds); }

std::string prepare(const std::string& cache, double seconds) {
  // Truncated on each call, so a failure message quotes only this run's output.
  const int out = open((cache + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = testsupport::spawn({"/bin/bash", USBREDIR_GUEST_DIR "/make-guest.sh", cache}, out);
  if (out >= 0) close(out);
  if (pid <= 0) return "cannot start make-guest.sh";
  const int status = testsupport::waitExit(pid, seconds);
  if (status != 0) return "make-guest.sh failed (" + std::to_string(status) + "):\n" + readFile(cache + ".out");
  return "";
}

Guest::~Guest() { stop(); }

// May be called repeatedly: both handles are reset, so the destructor finds nothing to do after an
// earlier stop. pending_ is left alone because run() still returns it afterwards.
void Guest::stop() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (pid_ > 0) testsupport::terminate(pid_, 10);
  pid_ = 0;
}

std::string Guest::start(const std::string& cache, const std::string& usbRedirSocket, const std::string& workDir,
                         double seconds) {
  workDir_ = workDir;
  const std::string commandSocket = workDir + "/guest-shell.sock";
  // Must listen before QEMU is spawned, since QEMU connects to this socket as a client while it
  // starts.
  const int listener = listenOn(commandSocket);
  if (listener < 0) return "cannot listen on " + commandSocket;
  // KVM where this machine has it; QEMU's own CPU emulation otherwise.
  const bool kvm = access("/dev/kvm", R_OK | W_OK) == 0;
  const int out = open((workDir + "/qemu.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = testsupport::spawn(
      {"/usr/bin/qemu-system-x86_64", "-accel", kvm ? "kvm" : "tcg", "-smp", "2", "-m", "256", "-nodefaults",
       "-no-user-config", "-display", "none", "-no-reboot", "-kernel", cache + "/vmlinuz", "-initrd",
       cache + "/initrd.gz", "-append", "console=ttyS0 loglevel=4 panic=-1", "-serial",
       "file:" + workDir + "/console.txt", "-chardev", "socket,id=shell,path=" + commandSocket, "-serial",
       "chardev:shell", "-device", "qemu-xhci,id=xhci", "-chardev", "socket,id=usbredir,path=" + usbRedirSocket,
       "-device", "usb-redir,chardev=usbredir,bus=xhci.0"},
      out);
  if (out >= 0) close(out);
  if (pid_ <= 0) {
    close(listener);
    return "cannot start qemu-system-x86_64";
  }
  // Ends on a connection, on QEMU's exit or at the deadline; fd_ stays negative in the last two
  // cases. After a timeout pid_ is still set, so stop() can end the process.
  testsupport::waitFor([&] {
    fd_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ >= 0) return true;
    if (waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = 0;  // QEMU ended: reaped, nothing left to stop
    return true;
  }, seconds);
  close(listener);
  if (fd_ < 0) return "QEMU did not connect its serial line:\n" + readFile(workDir + "/qemu.out");
  // The boot wait has its own deadline, so with 240 seconds the two waits together can last about
  // 480.
  const auto start = std::chrono::steady_clock::now();
  while (pending_.find("@@READY\n") == std::string::npos) {
    pollfd p{fd_, POLLIN, 0};
    if (secondsSince(start) > seconds) return "the guest's shell did not come up; its console:\n" + console();
    // The 200 ms limit brings the loop back to its deadline check even when the guest is silent.
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return "QEMU closed the serial line:\n" + readFile(workDir + "/qemu.out") + console();
    pending_.append(buf, static_cast<size_t>(n));
  }
  // Drops the boot text, which would otherwise lead the first command's output.
  pending_.clear();
  return "";
}

std::string Guest::run(const std::string& line, int* status, double seconds) {
  // Set first, so that every return without an end mark reports -1.
  if (status) *status = -1;
  if (fd_ < 0) return "";
  const std::string sent = line + "\n";
  if (write(fd_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) return "";
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const size_t mark = pending_.find(END_MARK);
    if (mark != std::string::npos) {
      // The mark may arrive before the rest of its line: "@@END 12" could still become "@@END
      // 127", so the status is read only once the newline is there.
      const size_t eol = pending_.find('\n', mark);
      if (eol != std::string::npos) {
        std::string out = pending_.substr(0, mark);
        if (status) *status = std::atoi(pending_.c_str() + mark + std::strlen(END_MARK));
        // For "hi\n@@END 0\n" the mark is at 3, the status at 9 and the newline at 10, so 11 bytes
        // go; later bytes stay for the next call.
        pending_.erase(0, eol + 1);
        return out;
      }
    }
    if (secondsSince(start) > seconds) {
      stop();  // an unfinished command leaves the shell in an unknown state
      return pending_;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd_, buf, sizeof buf);
    // End of file or a read error: the guest is stopped and the partial output returned, with the
    // status still -1.
    if (n <= 0) {
      stop();
      return pending_;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// QEMU writes this file itself, so the text can still be read after stop().
std::string Guest::console() const { return readFile(workDir_ + "/console.txt"); }

}  // namespace usbguest
