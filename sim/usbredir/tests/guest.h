// A small Linux guest under QEMU for the USB tests: Debian's kernel and a
// busybox initramfs (made by guest/make-guest.sh), an xHCI host controller
// whose one port is a usb-redir device connected to the board simulator's
// bridge, the kernel's console in a file, and a shell on the second serial
// line that runs one command line at a time.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>

namespace usbguest {

// Makes (or finds in the cache) the kernel and the initramfs. "" or why not.
std::string prepare(const std::string& cache, double seconds);

class Guest {
 public:
  Guest() = default;
  ~Guest();
  Guest(const Guest&) = delete;
  Guest& operator=(const Guest&) = delete;

  // Boots the guest with its USB port on the bridge's socket and waits for its
  // shell. "" or why it did not come up.
  std::string start(const std::string& cache, const std::string& usbRedirSocket, const std::string& workDir,
                    double seconds);
  // Runs one shell command line in the guest; what it printed. *status gets
  // its exit status (-1: no answer in time, the guest is then unusable).
  std::string run(const std::string& line, int* status = nullptr, double seconds = 60);
  // Runs `line` until its output satisfies `enough` or `seconds` pass; the last output.
  template <class Pred>
  std::string runUntil(const std::string& line, Pred enough, double seconds);
  // The kernel's console so far.
  std::string console() const;
  bool running() const { return pid_ > 0 && fd_ >= 0; }
  void stop();

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
  std::string workDir_;
  std::string pending_;
};

bool waitUntil(const std::function<bool()>& cond, double seconds);

template <class Pred>
std::string Guest::runUntil(const std::string& line, Pred enough, double seconds) {
  std::string out;
  waitUntil([&] {
    int status = 0;
    out = run(line, &status, seconds);
    return status == -1 || enough(out);
  }, seconds);
  return out;
}

}  // namespace usbguest
