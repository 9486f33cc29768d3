// The touch screen and the host's serial port: one thread reads both
// pseudo-terminals' masters; what the host's end receives is decoded as
// touch reports.
#include "touchmodel/touchmodel.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/fileio.h"

namespace {
struct pty {
  // -1 means not open. closePty relies on it to skip an end that was never opened, and puts it
  // back after closing.
  int master = -1, slave = -1;
};

// The lock guards what the reader thread collects (the fields from `partial` down). The
// descriptors are read without it: they are set before the thread starts and closed only after it
// is joined. The counters outlive a detach and go only with the whole object.
struct touchState {
  std::mutex lock;
  std::string root;
  bool attached = false;
  pty screen, host;  // lines 0 and 1
  int wake[2] = {-1, -1};
  std::thread thread;
  // The host's end.
  std::vector<uint8_t> partial;
  int reports = 0, lastX = -1, lastY = -1, touched = 0, other = 0;
  // What the touch screen received.
  std::string screenGot;
};
touchState* ts = nullptr;

// On failure the descriptors opened so far stay in `p`, and attach closes them. The slave is kept
// open here as well, so that the master does not report a hang-up while no other program has the
// line open.
bool openPty(pty* p, const std::string& link, std::string& text) {
  p->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  const char* name = p->master >= 0 && grantpt(p->master) == 0 && unlockpt(p->master) == 0 ? ptsname(p->master) : nullptr;
  if (name) p->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p->slave < 0) {
    text = std::string("no pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  termios t{};
  tcgetattr(p->slave, &t);
  // Without raw mode the terminal would echo bytes back to the master and translate or act on some
  // control characters, which would corrupt binary reports.
  cfmakeraw(&t);
  tcsetattr(p->slave, TCSANOW, &t);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(link).parent_path(), ec);
  // create_symlink fails on an existing name, so a link left from earlier has to go first.
  std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(name, link, ec);
  if (ec) {
    text = "cannot link " + link + ": " + ec.message();
    return false;
  }
  return true;
}

void closePty(pty* p) {
  if (p->master >= 0) close(p->master);
  if (p->slave >= 0) close(p->slave);
  *p = pty{};
}

// Under the lock: bytes at the host's end.
void hostGot(const uint8_t* b, size_t n) {
  // Only a report's first byte has bit 7 set, so such a byte always starts a new report. The bytes
  // 05 C0 01 80 add 1 to `other` for the stray 05, then 2 for the C0 01 that the 80 cut short.
  for (size_t i = 0; i < n; ++i) {
    if (b[i] & 0x80) {
      if (!ts->partial.empty()) ts->other += static_cast<int>(ts->partial.size());
      ts->partial.assign(1, b[i]);
    } else if (!ts->partial.empty()) {
      ts->partial.push_back(b[i]);
    } else {
      ts->other++;
    }
    if (ts->partial.size() == 5) {
      const auto& r = ts->partial;
      ts->reports++;
      ts->touched = (r[0] & 0x40) ? 1 : 0;
      ts->lastX = r[1] | r[2] << 7;
      ts->lastY = r[3] | r[4] << 7;
      ts->partial.clear();
    }
  }
}

void serve() {
  for (;;) {
    pollfd fds[3] = {{ts->screen.master, POLLIN, 0}, {ts->host.master, POLLIN, 0}, {ts->wake[0], POLLIN, 0}};
    // After EINTR every revents is still 0, so the loop just polls again.
    if (poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if (fds[2].revents) return;
    uint8_t buf[256];
    if (fds[1].revents & POLLIN) {
      const ssize_t n = read(ts->host.master, buf, sizeof buf);
      std::lock_guard<std::mutex> g(ts->lock);
      if (n > 0) hostGot(buf, static_cast<size_t>(n));
    }
    if (fds[0].revents & POLLIN) {
      const ssize_t n = read(ts->screen.master, buf, sizeof buf);
      std::lock_guard<std::mutex> g(ts->lock);
      if (n > 0) ts->screenGot.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
  }
}

void detach() {
  if (!ts->attached) return;
  if (write(ts->wake[1], "x", 1) < 0) {
  }
  // The thread must be gone before its descriptors are closed, since it polls and reads them
  // without the lock.
  ts->thread.join();
  close(ts->wake[0]);
  close(ts->wake[1]);
  closePty(&ts->screen);
  closePty(&ts->host);
  std::error_code ec;
  std::filesystem::remove(ts->root + "/dev-tts/0", ec);
  std::filesystem::remove(ts->root + "/dev-tts/1", ec);
  ts->attached = false;
}

bool attach(std::string& text) {
  if (ts->attached) return true;
  if (!openPty(&ts->screen, ts->root + "/dev-tts/0", text) || !openPty(&ts->host, ts->root + "/dev-tts/1", text) ||
      pipe2(ts->wake, O_CLOEXEC) != 0) {
    closePty(&ts->screen);
    closePty(&ts->host);
    return false;
  }
  ts->attached = true;
  // Started last, when both masters and the wake pipe exist.
  ts->thread = std::thread(serve);
  return true;
}

bool sensor(const std::string& s, int* v) {
  char* end = nullptr;
  *v = static_cast<int>(std::strtol(s.c_str(), &end, 10));
  // The whole string must be a number that fits in 14 bits, the two 7-bit halves of a report.
  return !s.empty() && !*end && *v >= 0 && *v < 16384;
}
}  // namespace

bool touchModelLoad(const std::string& root, std::string*) {
  ts = new touchState;
  ts->root = root;
  return true;
}

void touchModelUnload() {
  if (!ts) return;
  detach();
  delete ts;
  ts = nullptr;
}

bool touchCommand(const std::vector<std::string>& a, std::string& text) {
  if (!ts) return text = "the touch model is not loaded", false;
  if (a.size() == 1 && a[0] == "attach") return attach(text);
  if (a.size() == 1 && a[0] == "detach") return detach(), true;
  if (a.size() == 1 && a[0] == "status") {
    // The reader thread may be changing these values at the same time.
    std::lock_guard<std::mutex> g(ts->lock);
    char buf[160];
    std::snprintf(buf, sizeof buf, "attached %d reports %d last %d %d touched %d other %d screen-got ",
                  ts->attached ? 1 : 0, ts->reports, ts->lastX, ts->lastY, ts->touched, ts->other);
    text = buf + ts->screenGot + "\n";
    return true;
  }
  int x = 0, y = 0;
  if (a.size() == 3 && (a[0] == "press" || a[0] == "release") && sensor(a[1], &x) && sensor(a[2], &y)) {
    if (!ts->attached) return text = "the touch screen is not attached", false;
    // "press 300 5" gives C0 2C 02 05 00: 300 is 2 x 128 + 44.
    const uint8_t r[5] = {static_cast<uint8_t>(a[0] == "press" ? 0xC0 : 0x80), static_cast<uint8_t>(x & 0x7F),
                          static_cast<uint8_t>(x >> 7), static_cast<uint8_t>(y & 0x7F), static_cast<uint8_t>(y >> 7)};
    return writeAll(ts->screen.master, r, sizeof r) ? true : (text = "the line is full", false);
  }
  if (a.size() == 2 && a[0] == "host-send") {
    if (!ts->attached) return text = "the touch screen is not attached", false;
    // Goes out at /dev-tts/1. It shows up in screen-got only if the program between the lines
    // writes it to /dev-tts/0.
    return writeAll(ts->host.master, a[1].data(), a[1].size()) ? true : (text = "the line is full", false);
  }
  // Bad coordinates end up here too, as does a wrong number of words.
  text = "touch attach|detach|status|press X Y|release X Y|host-send TEXT";
  return false;
}
