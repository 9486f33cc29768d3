// The 100 Hz jiffies clock (real or virtual), timers and busy waits.
#include <algorithm>
#include <thread>
#include <vector>
#include "ksvc_internal.h"

namespace {
using steady = std::chrono::steady_clock;
constexpr auto JIFFY = std::chrono::milliseconds(1000 / HZ);

std::atomic<bool> virtualClock{false};
std::atomic<unsigned long> virtualJiffies{0};
// Real clock: jiffies = realBase + whole jiffies since realStart.
std::atomic<unsigned long> realBase{1};
steady::time_point realStart = steady::now();
std::mutex clockSwitch;  // serialises clock switches against the real-clock reading

std::vector<timer_list*> pendingTimers;  // big lock

std::mutex timerThreadMutex;
std::thread timerThread;
std::atomic<bool> timerThreadStop{false};
std::atomic<bool> timerThreadRunning{false};
thread_local bool onTimerThread = false;

// The timer thread waits for the big lock on lockFree, which every release of
// the lock signals while it waits, rather than polling it: a tick is a
// pending interrupt, served as soon as "interrupts are on" again. It never
// blocks on the lock itself, since whoever stops the thread may hold it.
std::mutex lockWaitMutex;
std::condition_variable lockFree;
std::atomic<bool> timerWantsLock{false};
constexpr auto LOCK_RECHECK = std::chrono::microseconds(200);  // a release while asleep (schedule_timeout) is not signalled

bool takeBigLockForTicks() {
  std::unique_lock<std::mutex> lk(lockWaitMutex);
  timerWantsLock = true;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  bool got;
  while (!(got = ksvc::tryBigLock()) && !timerThreadStop) lockFree.wait_for(lk, LOCK_RECHECK);
  timerWantsLock = false;
  return got;
}

unsigned long realJiffies() {
  std::lock_guard<std::mutex> lk(clockSwitch);
  return realBase + static_cast<unsigned long>((steady::now() - realStart) / JIFFY);
}

void timerThreadLoop() {
  onTimerThread = true;
  unsigned long next = realJiffies() + 1;
  while (!timerThreadStop) {
    std::this_thread::sleep_until(ksvc::realTimeOf(next));
    if (timerThreadStop || virtualClock) break;
    if (!takeBigLockForTicks()) break;
    unsigned long now = kJiffies();
    ksvc::runDueTimers(now);  // timed sleepers wake at their deadlines by themselves
    kBigUnlock();
    next = now + 1;
  }
  timerThreadRunning = false;
}

void ensureTimerThread() {
  // A handler re-arming its timer runs on the timer thread, which is there;
  // taking timerThreadMutex here would deadlock with a stop joining us.
  if (virtualClock || onTimerThread) return;
  std::lock_guard<std::mutex> lk(timerThreadMutex);
  if (timerThread.joinable()) {
    if (timerThreadRunning) return;
    timerThread.join();  // it ended on its own when the clock went virtual
  }
  timerThreadStop = false;
  timerThreadRunning = true;
  timerThread = std::thread(timerThreadLoop);
}

bool removePending(timer_list* t) {
  auto it = std::find(pendingTimers.begin(), pendingTimers.end(), t);
  if (it == pendingTimers.end()) return false;
  pendingTimers.erase(it);
  t->pending = false;
  return true;
}
}  // namespace

namespace ksvc {
steady::time_point realTimeOf(unsigned long j) {
  std::lock_guard<std::mutex> lk(clockSwitch);
  long delta = static_cast<long>(j - realBase);
  return realStart + JIFFY * delta;
}

void runDueTimers(unsigned long now) {
  std::vector<timer_list*> due;
  for (timer_list* t : pendingTimers)
    if (time_after_eq(now, t->expires)) due.push_back(t);
  std::stable_sort(due.begin(), due.end(), [](timer_list* a, timer_list* b) { return time_before(a->expires, b->expires); });
  for (timer_list* t : due) {
    // A handler run earlier in this pass may have deleted or re-armed it.
    if (!t->pending || !time_after_eq(now, t->expires)) continue;
    removePending(t);
    if (t->function) t->function(t->data);
  }
}

void bigLockReleased() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!timerWantsLock) return;
  std::lock_guard<std::mutex> lk(lockWaitMutex);
  lockFree.notify_one();
}

void stopTimerThread() {
  std::lock_guard<std::mutex> lk(timerThreadMutex);
  if (!timerThread.joinable()) return;
  timerThreadStop = true;
  {
    std::lock_guard<std::mutex> wake(lockWaitMutex);
    lockFree.notify_one();
  }
  timerThread.join();
}

void dropAllTimers() {
  kIrqGuard g;
  for (timer_list* t : pendingTimers) t->pending = false;
  pendingTimers.clear();
}
}  // namespace ksvc

unsigned long kJiffies() { return virtualClock ? virtualJiffies.load() : realJiffies(); }

void ksvcUseVirtualClock() {
  if (virtualClock) return;
  ksvc::stopTimerThread();
  {
    kIrqGuard g;
    virtualJiffies = realJiffies();
    virtualClock = true;
    ksvc::wakeSleepers();  // timed sleepers switch to waiting for virtual time
  }
  ksvc::stopTimerThread();  // one a timer armed before the switch may have started
}

void ksvcUseRealClock() {
  {
    kIrqGuard g;
    if (!virtualClock) return;
    {
      std::lock_guard<std::mutex> lk(clockSwitch);
      realBase = virtualJiffies.load();
      realStart = steady::now();
    }
    virtualClock = false;
    ksvc::wakeSleepers();
  }
  bool any;
  {
    kIrqGuard g;
    any = !pendingTimers.empty();
  }
  if (any) ensureTimerThread();
}

bool ksvcVirtualClock() { return virtualClock; }

void ksvcAdvanceJiffies(unsigned long n) {
  if (!virtualClock) return;
  for (unsigned long i = 0; i < n; i++) {
    kIrqGuard g;
    unsigned long now = ++virtualJiffies;
    ksvc::runDueTimers(now);
    ksvc::wakeSleepers();
  }
}

void init_timer(timer_list* t) { t->pending = false; }

void add_timer(timer_list* t) {
  {
    kIrqGuard g;
    if (t->pending) removePending(t);
    t->pending = true;
    pendingTimers.push_back(t);
  }
  ensureTimerThread();
}

int mod_timer(timer_list* t, unsigned long expires) {
  int was;
  {
    kIrqGuard g;
    was = removePending(t) ? 1 : 0;
    t->expires = expires;
    t->pending = true;
    pendingTimers.push_back(t);
  }
  ensureTimerThread();
  return was;
}

int del_timer(timer_list* t) {
  kIrqGuard g;
  return removePending(t) ? 1 : 0;
}

// Handlers run with the big lock held, so once we hold it none is running.
int del_timer_sync(timer_list* t) { return del_timer(t); }

void mdelay(unsigned long ms) {
  if (!virtualClock) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
void udelay(unsigned long us) {
  if (!virtualClock) std::this_thread::sleep_for(std::chrono::microseconds(us));
}
