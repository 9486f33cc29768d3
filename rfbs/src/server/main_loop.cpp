// The main process's loop: waits on every listener, forks one child per
// accepted connection, reaps finished children and runs the one-second tick
// whenever a second has passed, however busy the listeners are.
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/clock.h"
#include "common/log.h"
#include "common/procsvc.h"
#include "hw/netcfg.h"
#include "rfbs/server.h"
#include "rfbs/session.h"
#include "rfbs/snapshot.h"

int debugMode = 0;

namespace {
constexpr int TICK_MS = 1000;
constexpr int FIRST_THUMBNAIL_DELAY = 3;

void reapChildren() {
  pid_t pid;
  int status = 0;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    pngthumbReaped(pid);
    videoReaped(pid, status);
    houseKeeping();
  }
}

// Runs in the child (or in the main process in debugging mode).
void serveConnection(const listenPort_t& port, int fd, const sockaddr_in& peer) {
  if (port.kind & PORT_CALLBACK) {
    processTitle("OUT");
    vncConnectBack(fd);
  } else if (port.kind & PORT_SNAPSHOT) {
    processTitle("PNG");
    pngStart(fd);
  } else {
    processTitle("NET");
    vncStart(fd, &peer, port.scale);
  }
}

void acceptOn(const listenPort_t& port) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = accept4(port.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (debugMode) {
    serveConnection(port, fd, peer);
    mainShutdown(0);
  }
  pid_t pid = forkChildOfParent(SIGTERM);
  if (pid == 0) {
    signal(SIGTERM, SIG_DFL);
    for (int i = 0; i < numPorts; i++) close(allPorts[i].fd);
    serveConnection(port, fd, peer);
    _exit(0);
  }
  close(fd);
}

void onTerminate(int) { mainShutdown(0); }
}  // namespace

void mainLoopPass(const fd_set* listeners, int maxFd, int64_t* tickMarkMs, void (*tick)()) {
  reapChildren();
  fd_set ready = *listeners;
  const int64_t untilTick = std::clamp<int64_t>(*tickMarkMs + TICK_MS - clockNowMs(), 0, TICK_MS);
  timeval timeout{0, static_cast<suseconds_t>(untilTick * 1000)};
  const int n = select(maxFd + 1, &ready, nullptr, nullptr, &timeout);
  const int err = errno;
  if (clockNowMs() - *tickMarkMs >= TICK_MS) {
    // One tick per pass; a loop that fell far behind starts counting anew.
    *tickMarkMs = std::max(*tickMarkMs + TICK_MS, clockNowMs() - TICK_MS);
    tick();
  }
  if (n < 0) {
    if (err == EINTR || err == EAGAIN) return;
    errno = err;
    _pdie("mainLoop", "select");
  }
  if (n == 0) return;
  for (int i = 0; i < numPorts; i++)
    if (FD_ISSET(allPorts[i].fd, &ready)) acceptOn(allPorts[i]);
}

void mainLoop(int daemonise) {
  mainBuildPorts();
  if (numPorts >= MAX_PORTS) __my_assert("numPorts < numberof(allPorts)", "main", "mainLoop", __LINE__);
  if (daemonise) {
    if (daemon(0, 1) < 0) _pdie("mainLoop", "daemon failed?");
    pidUpdate(0, "rfbs");
  }
  // A restart (SIGTERM from a newer instance) takes the capture child along.
  signal(SIGTERM, onTerminate);
  videoStart(0);
  pngthumbDoit(FIRST_THUMBNAIL_DELAY);

  fd_set listeners;
  FD_ZERO(&listeners);
  int maxFd = -1;
  for (int i = 0; i < numPorts; i++) {
    FD_SET(allPorts[i].fd, &listeners);
    maxFd = std::max(maxFd, allPorts[i].fd);
  }
  int64_t tickMark = clockNowMs();
  for (;;) mainLoopPass(&listeners, maxFd, &tickMark, mainTick);
}

void mainShutdown(int status) {
  videoStop(screen);
  _exit(status);
}
