// Tasks, signals, the big lock, wait queues and sleeping.
#include <algorithm>
#include <cstring>
#include <unistd.h>
#include "ksvc_internal.h"

// A sleeping task waits on its own condition variable: a wake-up reaches the
// tasks on the queue woken and no other. A timed sleep ends at its deadline
// by itself on the real clock; only a change of clock wakes every sleeper.
namespace {
// Tasks currently inside schedule_timeout; wakeSleepers walks this list.
std::vector<kTask*> sleeping;  // big lock
}  // namespace

namespace ksvc {
std::mutex& bigMutex() {
  // Built on first use, so it exists even for callers running during static initialisation.
  static std::mutex m;
  return m;
}
void wakeSleepers() {
  for (kTask* t : sleeping) t->wake.notify_one();
}
}  // namespace ksvc

namespace {
// This thread's nesting level. It makes the plain mutex behave recursively: going from 0 to 1
// locks it, going back to 0 unlocks it.
thread_local int lockDepth = 0;
thread_local kTask* currentTask = nullptr;

// Threads that never set a task get their own, with this process's pid and uid.
kTask* defaultTask() {
  thread_local kTask task(getpid(), getuid());
  return &task;
}
}  // namespace

kTask* kCurrent() { return currentTask ? currentTask : defaultTask(); }
void kSetCurrent(kTask* task) { currentTask = task; }
kCurrentScope::kCurrentScope(kTask* task) : previous(currentTask) { currentTask = task; }
kCurrentScope::~kCurrentScope() { currentTask = previous; }

void kBigLock() {
  if (lockDepth++ == 0) ksvc::bigMutex().lock();
}
bool ksvc::tryBigLock() {
  // Already ours: calling try_lock again from the owning thread would be undefined.
  if (lockDepth > 0) {
    lockDepth++;
    return true;
  }
  if (!ksvc::bigMutex().try_lock()) return false;
  lockDepth = 1;
  return true;
}

void kBigUnlock() {
  if (lockDepth <= 0) {
    printk("<3>ksvc: big lock released while not held\n");
    return;
  }
  if (--lockDepth == 0) {
    ksvc::bigMutex().unlock();
    // Told after the unlock, so that the timer thread can take the mutex at once.
    ksvc::bigLockReleased();
  }
}
int kBigLockDepth() { return lockDepth; }

// The saved flags are simply a nesting depth. Going from 3 back to 1 unlocks twice.
void restore_flags_fn(unsigned long flags) {
  int want = static_cast<int>(flags);
  while (lockDepth > want) kBigUnlock();
  while (lockDepth < want) kBigLock();
}
void sti() {
  while (lockDepth > 0) kBigUnlock();
}

// The flag is set under the big lock, so a task about to sleep either sees it or is already
// waiting for the notify.
void kSignalTask(kTask* task) {
  kIrqGuard g;
  task->sigPending = true;
  task->wake.notify_one();
}
void flush_signals(kTask* task) {
  task->sigPending = false;
  task->lastSignal = 0;
}

// ---- wait queues ----
namespace {
// A zeroed head becomes an empty ring, whose head points to itself.
void ensureInit(wait_queue_head_t* q) {
  if (!q->list.next) q->list.next = q->list.prev = &q->list;
}
}  // namespace

void add_wait_queue(wait_queue_head_t* q, wait_queue_t* e) {
  kIrqGuard g;
  ensureInit(q);
  e->next = &q->list;
  e->prev = q->list.prev;
  q->list.prev->next = e;
  q->list.prev = e;
}

void remove_wait_queue(wait_queue_head_t*, wait_queue_t* e) {
  kIrqGuard g;
  // A null link means the entry is not queued, so removing it twice does no harm.
  if (!e->next) return;
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->next = e->prev = nullptr;
}

bool waitqueue_active(wait_queue_head_t* q) {
  kIrqGuard g;
  return q->list.next && q->list.next != &q->list;
}

void wake_up(wait_queue_head_t* q) {
  kIrqGuard g;
  ensureInit(q);
  for (wait_queue_t* e = q->list.next; e != &q->list;) {
    wait_queue_t* next = e->next;  // a callback may remove its own entry
    if (e->task) {
      e->task->woken = true;
      e->task->wake.notify_one();
    }
    if (e->func) e->func(e, e->ctx);
    e = next;
  }
}
void wake_up_interruptible(wait_queue_head_t* q) { wake_up(q); }

// ---- sleeping ----
void set_current_state(int state) {
  kTask* t = kCurrent();
  // Cleared before the caller tests its condition. A wake-up arriving between that test and the
  // sleep then stays recorded, and schedule_timeout returns at once.
  if (state != TASK_RUNNING) t->woken = false;
  t->state = state;
}

// Sleeps until woken, signalled if interruptible, or out of time, and returns the jiffies left.
// The big lock is given up at any nesting depth and held again at that depth on return.
long schedule_timeout(long timeout) {
  kTask* t = kCurrent();
  int saved = lockDepth;
  if (saved == 0) ksvc::bigMutex().lock();
  lockDepth = 0;  // the lock is given up while asleep, like the interrupt flag
  const bool forever = timeout >= MAX_SCHEDULE_TIMEOUT;
  const unsigned long deadline = kJiffies() + (forever ? 0 : static_cast<unsigned long>(std::max(timeout, 0L)));
  {
    // Adopts the mutex already locked above; release() below hands it back still locked.
    std::unique_lock<std::mutex> lk(ksvc::bigMutex(), std::adopt_lock);
    sleeping.push_back(t);
    t->asleep = true;
    for (;;) {
      // Each notify leads back to these tests, so a stray wake-up just waits again.
      if (t->woken) break;
      if (t->state == TASK_INTERRUPTIBLE && t->sigPending) break;
      if (!forever && time_after_eq(kJiffies(), deadline)) break;
      // On the virtual clock no real deadline exists; advancing the time wakes the sleepers to
      // look again.
      if (forever || ksvcVirtualClock())
        t->wake.wait(lk);
      else
        t->wake.wait_until(lk, ksvc::realTimeOf(deadline));
    }
    t->asleep = false;
    std::erase(sleeping, t);
    lk.release();
  }
  t->state = TASK_RUNNING;
  t->woken = false;
  lockDepth = saved;
  if (saved == 0) ksvc::bigMutex().unlock();
  if (forever) return timeout;
  // The signed difference turns an overrun into a negative number: deadline 120 at jiffy 110
  // leaves 10, at jiffy 125 it gives 0.
  long left = static_cast<long>(deadline - kJiffies());
  return left > 0 ? left : 0;
}

void schedule() { schedule_timeout(MAX_SCHEDULE_TIMEOUT); }

namespace {
long sleepOn(wait_queue_head_t* q, int state, long timeout) {
  // Held until schedule_timeout sleeps, so no wake-up falls between queueing and sleeping.
  kIrqGuard g;
  DECLARE_WAITQUEUE(wait, kCurrent());
  set_current_state(state);
  add_wait_queue(q, &wait);
  long left = schedule_timeout(timeout);
  remove_wait_queue(q, &wait);
  return left;
}
}  // namespace

void sleep_on(wait_queue_head_t* q) { sleepOn(q, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
void interruptible_sleep_on(wait_queue_head_t* q) { sleepOn(q, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
long interruptible_sleep_on_timeout(wait_queue_head_t* q, long timeout) {
  return sleepOn(q, TASK_INTERRUPTIBLE, timeout);
}

// The condition is tested before signals and timeout, so it wins when several hold. cond runs with
// the big lock held.
long kWaitEvent(wait_queue_head_t* q, kWaitCond cond, void* ctx, bool interruptible, long timeout) {
  kIrqGuard g;
  kTask* t = kCurrent();
  const bool forever = timeout >= MAX_SCHEDULE_TIMEOUT;
  DECLARE_WAITQUEUE(wait, t);
  add_wait_queue(q, &wait);
  long left = timeout;
  long result;
  for (;;) {
    // Repeated each round because schedule_timeout leaves the task in TASK_RUNNING.
    set_current_state(interruptible ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
    if (cond(ctx)) {
      // At least 1 is returned for a timed wait, since 0 means the time ran out.
      result = forever ? 0 : std::max(left, 1L);
      break;
    }
    if (interruptible && t->sigPending) {
      result = -ERESTARTSYS;
      break;
    }
    if (!forever && left <= 0) {
      result = 0;
      break;
    }
    left = schedule_timeout(left);
  }
  set_current_state(TASK_RUNNING);
  remove_wait_queue(q, &wait);
  return result;
}

void complete(completion* c) {
  kIrqGuard g;
  // Counted, so a complete that comes before the wait is not lost.
  c->done++;
  wake_up(&c->wait);
}

void wait_for_completion(completion* c) {
  kIrqGuard g;
  wait_event(c->wait, c->done > 0);
  // Each waiter uses up one complete; the others woken with it find the count at zero and sleep
  // on.
  c->done--;
}
