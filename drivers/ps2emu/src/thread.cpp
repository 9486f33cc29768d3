// The driver thread KPS2: the slow work that must not run in the interrupt
// (the 300 ms and 250 ms waits, device set-up), queued as work bits.
#include <csignal>

#include "ps2emu_priv.h"
#include "ps2emu/ps2emu_module.h"

namespace ps2emu {

namespace {
uint16_t ps2emuThreadDoit;  // pending work bits
wait_queue_head_t threadWait;
int threadPid;
int threadPleaseDie;
completion threadExited;
kTask* threadTask;          // the thread's task, for ps2emuThreadQuiet
int threadTimedWait;        // inside a timed wait that ends at threadWaitEnd
unsigned long threadWaitEnd;

// Sleeps `ms`; false when the module is stopping (the work is then abandoned).
bool waitMs(unsigned long ms) {
  kIrqGuard noInterrupts;
  threadWaitEnd = jiffies + (ms * HZ + 999) / 1000;
  threadTimedWait = 1;
  long left = ms * HZ / 1000;
  // Other work queued meanwhile also wakes `threadWait`, but only `threadPleaseDie` or the elapsed
  // time ends the wait normally. A signal gives a negative result and ends it early.
  while (left > 0 && !threadPleaseDie) {
    left = wait_event_interruptible_timeout(threadWait, threadPleaseDie != 0, left);
    if (left < 0) break;
    if (left > 0 && time_after_eq(jiffies, threadWaitEnd)) break;
  }
  threadTimedWait = 0;
  return !threadPleaseDie && time_after_eq(jiffies, threadWaitEnd);
}

// Serves the bits in a fixed order, so the emulations are reset before any self-test answer is
// queued.
void ps2Wakeup(uint16_t bits) {
  if (bits & PS2_WORK_RESET_EMULATIONS) {
    kIrqGuard noInterrupts;
    emukReset(&ps2.kbd);
    mouseReset(&ps2.mouse);
  }
  if (bits & PS2_WORK_HOST_KBD_SELFTEST) {
    // A failed wait ends the whole call, including the work for the bits further down.
    if (!waitMs(300)) return;
    kIrqGuard noInterrupts;
    // `ps2Append` gets the self-test answer in even when the queue is full, at the cost of the
    // oldest byte.
    ps2Append(&ports[PS2_PORT_HOST_KBD], 0xAA);
    callIrq();
  }
  if (bits & PS2_WORK_HOST_MOUSE_SELFTEST) {
    kIrqGuard noInterrupts;
    ps2Append(&ports[PS2_PORT_HOST_MOUSE], 0xAA);
    ps2Append(&ports[PS2_PORT_HOST_MOUSE], 0x00);
    callIrq();
  }
  if (bits & PS2_WORK_LOCAL_MOUSE_SETUP) {
    kIrqGuard noInterrupts;
    mousePhysSetup(&ps2.mouse, 0, 1);
    callIrq();
  }
  if (bits & PS2_WORK_LOCAL_MOUSE_LATER) {
    if (!waitMs(250)) return;
    kIrqGuard noInterrupts;
    mousePhysSetup(&ps2.mouse, 0, 1);
    callIrq();
  }
  if (bits & PS2_WORK_LOCAL_KBD_SETUP) {
    kIrqGuard noInterrupts;
    emukPhyStartReset(&ps2.localKbd, &ps2.kbd, 1);
    uint8_t first;
    // Only the first byte is queued here; `rxBytesKeyboard` sends the following ones as the
    // keyboard answers.
    if (emukPhyNextByte(&ps2.localKbd, &first)) ps2Append(&ports[PS2_PORT_LOCAL_KBD], first);
    callIrq();
  }
}

int ps2emu_thread(void*) {
  daemonize();
  {
    kIrqGuard noInterrupts;
    threadTask = kCurrent();
  }
  for (;;) {
    {
      kIrqGuard noInterrupts;
      // Tested with interrupts off, so work queued by an interrupt cannot slip in between the test
      // and the sleep.
      if (!ps2emuThreadDoit && !threadPleaseDie)
        (void)wait_event_interruptible(threadWait, ps2emuThreadDoit || threadPleaseDie);
    }
    // A signal left pending would make the next interruptible wait return at once.
    flush_signals(kCurrent());
    uint16_t bits;
    {
      kIrqGuard noInterrupts;
      if (threadPleaseDie) break;
      bits = ps2emuThreadDoit;
    }
    ps2Wakeup(bits);
    kIrqGuard noInterrupts;
    // Cleared only after the work is done, so the same bit cannot be queued again while it is
    // being served; other bits that arrived meanwhile stay for the next round.
    ps2emuThreadDoit &= static_cast<uint16_t>(~bits);
  }
  {
    kIrqGuard noInterrupts;
    threadTask = nullptr;
  }
  complete(&threadExited);
  return 0;
}
}  // namespace

// Returns -1 and adds nothing if even one of the requested bits is already pending.
int ps2QueueCmd(uint16_t bits) {
  kIrqGuard noInterrupts;
  if (ps2emuThreadDoit & bits) return -1;
  ps2emuThreadDoit |= bits;
  wake_up_interruptible(&threadWait);
  return 0;
}

int startThread() {
  {
    kIrqGuard noInterrupts;
    init_waitqueue_head(&threadWait);
    init_completion(&threadExited);
    threadPleaseDie = 0;
  }
  threadPid = kernel_thread(ps2emu_thread, nullptr, "KPS2");
  return threadPid > 0 ? 0 : -1;
}

void stopThread() {
  if (threadPid <= 0) return;
  {
    kIrqGuard noInterrupts;
    // Set before the signal is sent, so the thread sees the stop request whichever of the two
    // wakes it.
    threadPleaseDie = 1;
    wake_up_interruptible(&threadWait);
  }
  if (kill_proc(threadPid, SIGTERM, 1) != 0)
    printk("Unable to signal KPS2 thread.\n");
  else
    wait_for_completion(&threadExited);
  threadPid = 0;
  kIrqGuard noInterrupts;
  ps2emuThreadDoit = 0;
}

}  // namespace ps2emu

// True when the thread sleeps with nothing due, or when there is no thread. A started thread that
// has not yet recorded its task counts as busy, and one in a timed wait is quiet until
// `threadWaitEnd`.
bool ps2emuThreadQuiet() {
  using namespace ps2emu;
  kIrqGuard noInterrupts;
  if (threadPid <= 0 || !threadTask) return threadPid <= 0;
  kTask* t = threadTask;
  if (!t->asleep || t->woken || t->sigPending) return false;
  if (threadTimedWait) return time_before(jiffies, threadWaitEnd);
  return ps2emuThreadDoit == 0 && !threadPleaseDie;
}
