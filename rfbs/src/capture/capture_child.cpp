// The capture child: the only reader of the FPGA's tile FIFO. It checks the
// mode, captures while the mode lasts, and otherwise waits for FPGA events.
// It ends with the process that started it, so a restarted server never has
// two readers of one FIFO.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/log.h"
#include "rfbs/server.h"
#include "rfbs/tune.h"

namespace {
pid_t ownCaptureChild = 0;  // the capture child this process started
pid_t ownCaptureParent = 0;  // ... and which process that was (children inherit the variables)

[[noreturn]] void captureChild(screen_t* s, int instance) {
  my_assert(instance == screen->adcIdx);
  s->capturePid = getpid();
  processTitle("VID-%c", 'A' + instance);
  setpriority(PRIO_PROCESS, 0, -1);  // only privileged processes may raise it
  s->status = VIDEO_NO_SIGNAL;
  for (;;) {
    videoCheckMode(s);
    while (s->status == VIDEO_OK) {
      videoCapture(s);
      videoModeMemorySave(s);
      videoCheckMode(s);
    }
    videoWaitFpga(s);
  }
}
}  // namespace

pid_t videoStart(int n) {
  my_assert(screen);
  pid_t pid = forkChildOfParent(SIGKILL);
  if (pid < 0) _pdie("videoStart", "fork");
  if (pid == 0) captureChild(screen, n);
  ownCaptureChild = pid;
  ownCaptureParent = getpid();
  return pid;
}

bool videoReaped(pid_t pid, int status) {
  if (pid <= 0 || pid != ownCaptureChild || ownCaptureParent != getpid()) return false;
  if (WIFSIGNALED(status))
    logIt(LOG_PRIO_LOCAL0_ERR, "Video capture process (%d) killed by signal %d; restarting it.", pid, WTERMSIG(status));
  else
    logIt(LOG_PRIO_LOCAL0_ERR, "Video capture process (%d) ended with status %d; restarting it.", pid, WEXITSTATUS(status));
  ownCaptureChild = 0;
  videoStart(screen->adcIdx);
  return true;
}

void videoStop(screen_t* s) {
  if (ownCaptureChild <= 0 || ownCaptureParent != getpid()) return;
  kill(ownCaptureChild, SIGKILL);
  while (waitpid(ownCaptureChild, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (s && s->capturePid == ownCaptureChild) s->capturePid = getpid();
  ownCaptureChild = 0;
}
