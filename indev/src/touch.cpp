// Touch-screen emulation: the unit sits on the serial line between a touch
// screen and the host. A child passes the touch screen's own traffic through
// in both directions; remote pointer positions become absolute touch reports
// written to the host's line.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "hw/machine.h"
#include "indev/indev.h"
#include "indev/touch.h"

uint8_t touchEnabled = 0;
int32_t loX = 0, loY = 0, hiX = 0, hiY = 0;

namespace {
int touchFd = -1;     // the touch screen's line
int hostFd = -1;      // the host's serial line
pid_t passThru = -1;  // the pass-through child
pid_t passThruOwner = -1;  // the process that started it

void rawLine(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  tcsetattr(fd, TCSANOW, &t);
}

// Standard input, output and error on /dev/null: the descriptors opened
// later (the serial lines among them) must never become 0, 1 or 2, where
// stray output and error messages would go to the host's line.
void quietStdio() {
  const int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd)
    if (null >= 0 && null != fd) dup2(null, fd);
  if (null > 2) close(null);
}

void closeLines() {
  if (touchFd >= 0) close(touchFd);
  if (hostFd >= 0) close(hostFd);
  touchFd = hostFd = -1;
}

void pump(int from, int to) {
  uint8_t buf[80];
  const ssize_t n = read(from, buf, sizeof buf);
  if (n > 0 && write(to, buf, static_cast<size_t>(n)) < 0) {
  }
}

[[noreturn]] void passThroughLoop() {
  for (;;) {
    if (netBlockMulti(1000, 2, touchFd, hostFd) < 0 && errno != EINTR) _exit(1);
    pump(touchFd, hostFd);
    pump(hostFd, touchFd);
  }
}

void clampLast(indevState_t* state, int x, int y, int* cx, int* cy) {
  *cx = x < 0 ? 0 : x > state->maxX ? state->maxX : x;
  *cy = y < 0 ? 0 : y > state->maxY ? state->maxY : y;
}

void defaultScreen(indevState_t* state) {
  if (state->maxX == 0) {
    state->maxX = 800;
    state->maxY = 600;
  }
}
}  // namespace

bool touchParseCal(const char* text) {
  int v[4];
  const int n = std::sscanf(text, "%d %d %d %d", &v[0], &v[1], &v[2], &v[3]);
  if (n == 4) {
    loX = v[0], loY = v[1], hiX = v[2], hiY = v[3];
  } else if (n == 2) {
    loX = loY = 0;
    hiX = v[0], hiY = v[1];
  } else {
    logIt(LOG_PRIO_LOCAL0_ERR, "Touch cal data bad: '%s'", text);
    return false;
  }
  return true;
}

std::array<uint8_t, 5> touchReport(int buttons, int X, int Y) {
  return {static_cast<uint8_t>((buttons & 1) ? 0xC0 : 0x80), static_cast<uint8_t>(X & 0x7F),
          static_cast<uint8_t>((X >> 7) & 0x7F), static_cast<uint8_t>(Y & 0x7F), static_cast<uint8_t>((Y >> 7) & 0x7F)};
}

void touchClose() {
  if (passThru > 0 && passThruOwner == getpid()) {
    kill(passThru, SIGTERM);
    waitpid(passThru, nullptr, 0);
  }
  passThru = -1;
  closeLines();
}

void touchSetup(indevState_t* state) {
  touchEnabled = cfgIsDefined("touchCal") ? 1 : 0;
  if (!touchEnabled) return;
  quietStdio();
  logIt(LOG_PRIO_LOCAL0_NOTICE, "Touch screen pass-thru + abs. events enabled");
  defaultScreen(state);
  if (const int fd = open(unitPath("/proc/sys/kernel/printk").c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
    if (write(fd, "0", 1) < 0) {
    }
    close(fd);
  }
  touchParseCal(cfgGet("touchCal"));
  logIt(LOG_PRIO_LOCAL0_ERR, "Touch sensor range in use: (%d,%d)-(%d,%d)", loX, loY, hiX, hiY);

  touchClose();  // a second set-up replaces the first one's lines and child
  touchFd = open(machineSerialLine(0).c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  hostFd = open(machineSerialLine(1).c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (touchFd < 0 || hostFd < 0) _pdie("touchSetup", "touch: can't open serial port(s)");
  rawLine(touchFd);
  rawLine(hostFd);

  const pid_t parent = getpid();
  passThruOwner = parent;
  passThru = fork();
  if (passThru < 0) _pdie("touchSetup", "fork");
  if (passThru == 0) {
    // The child goes with the process that made it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(0);
    passThroughLoop();
  }
}

void touchMouseXY(indevState_t* state, int buttons, int x, int y) {
  if (x > state->maxX) x = state->maxX;
  if (y > state->maxY) y = state->maxY;
  const int maxX = state->maxX > 0 ? state->maxX : 1;
  const int maxY = state->maxY > 0 ? state->maxY : 1;
  // The calibration's range may span more than an int holds.
  int X = static_cast<int16_t>(loX + static_cast<int64_t>(x) * (int64_t{hiX} - loX) / maxX);
  int Y = static_cast<int16_t>(loY + static_cast<int64_t>(maxY - y) * (int64_t{hiY} - loY) / maxY);
  if (X < 0) X = 0;
  if (Y < 0) Y = 0;
  const std::array<uint8_t, 5> report = touchReport(buttons, X, Y);
  if (write(hostFd, report.data(), report.size()) < static_cast<ssize_t>(report.size()))
    logIt(LOG_PRIO_LOCAL0_ERR, "write(outFd): %s", std::strerror(errno));
  state->lastX = x;
  state->lastY = y;
}

void touchMouseRel(indevState_t* state, int dx, int dy, int, int buttons) {
  if (!touchEnabled) return;
  int x, y;
  clampLast(state, state->lastX + dx, state->lastY + dy, &x, &y);
  touchMouseXY(state, buttons, x, y);
}
