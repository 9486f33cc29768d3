// Kernel-services layer: sleeping and signals, the virtual clock and timers,
// user memory, modules and symbols, node registry and register regions.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <atomic>
#include <fstream>
#include <string>
#include <future>
#include <thread>
#include "ksvc/ksvc.h"
#include "testsupport/wait.h"

namespace {
using namespace std::chrono_literals;

// Every test starts on the virtual clock, where time moves through ksvcAdvanceJiffies, and ends
// with a full shutdown, so modules, threads, timers and nodes do not leak into the next one.
struct KsvcTest : ::testing::Test {
  void SetUp() override { ksvcUseVirtualClock(); }
  void TearDown() override { ksvcShutdown(); }
};

// Runs fn on a thread with its own task; the task is returned for signalling.
struct Sleeper {
  // Declared before result on purpose. Members are destroyed in reverse order, and the future from
  // std::async blocks until its thread ends, so the task outlives the thread using it.
  kTask task{getpid(), getuid()};
  std::future<long> result;
  template <class F>
  explicit Sleeper(F fn) {
    result = std::async(std::launch::async, [this, fn] {
      kCurrentScope scope(&task);
      return fn();
    });
  }
  // Waits until the thread sleeps with its deadline fixed.
  void asleep() {
    testsupport::waitFor([&]() -> bool { return task.asleep; }, 2);
    // A failed ASSERT leaves just this helper; the test body carries on.
    ASSERT_TRUE(task.asleep);
  }
  // An EXPECT_FALSE on this spends the whole wait, since it must give a wrong wake-up time to
  // show.
  bool done(std::chrono::milliseconds wait = 50ms) { return result.wait_for(wait) == std::future_status::ready; }
};

TEST_F(KsvcTest, InterruptibleWaitEndsWithRestartOnSignalAndZeroOnWake) {
  static DECLARE_WAIT_QUEUE_HEAD(q);
  static bool ready;
  // The lambdas capture nothing, so the state they share with the test is static and must be reset
  // for repeated runs.
  ready = false;
  Sleeper signalled([] { return static_cast<long>(wait_event_interruptible(q, ready)); });
  EXPECT_FALSE(signalled.done());
  kSignalTask(&signalled.task);
  ASSERT_TRUE(signalled.done(2000ms));
  // The condition was still false, so the signal alone ended the wait.
  EXPECT_EQ(signalled.result.get(), -ERESTARTSYS);

  // A new Sleeper brings a new task without the pending signal of the first.
  Sleeper woken([] { return static_cast<long>(wait_event_interruptible(q, ready)); });
  EXPECT_FALSE(woken.done());
  {
    // Condition and wake-up change together under the big lock, as the waiter tests its condition
    // under it too.
    kIrqGuard g;
    ready = true;
    wake_up_interruptible(&q);
  }
  ASSERT_TRUE(woken.done(2000ms));
  EXPECT_EQ(woken.result.get(), 0);
}

TEST_F(KsvcTest, UninterruptibleWaitIgnoresSignals) {
  static DECLARE_WAIT_QUEUE_HEAD(q);
  static bool ready;
  ready = false;
  Sleeper s([] {
    wait_event(q, ready);
    return 7L;
  });
  // It does not matter whether the signal lands before or during the sleep: in an uninterruptible
  // state schedule_timeout ignores sigPending, and the notify merely makes it check again.
  kSignalTask(&s.task);
  EXPECT_FALSE(s.done(100ms));
  {
    kIrqGuard g;
    ready = true;
    wake_up(&q);
  }
  ASSERT_TRUE(s.done(2000ms));
  EXPECT_EQ(s.result.get(), 7);
}

TEST_F(KsvcTest, TimedWaitRunsOutOnVirtualTimeOnly) {
  static DECLARE_WAIT_QUEUE_HEAD(q);
  // The condition is constantly false, so running out of time is the one normal way out.
  Sleeper s([] { return wait_event_interruptible_timeout(q, false, 50); });
  // Without this the thread might work out its deadline after the clock had moved, and 50 jiffies
  // in total would not be enough.
  s.asleep();
  ksvcAdvanceJiffies(49);
  EXPECT_FALSE(s.done(100ms)) << "woke before its 50 jiffies";
  ksvcAdvanceJiffies(1);
  ASSERT_TRUE(s.done(2000ms));
  EXPECT_EQ(s.result.get(), 0);
}

TEST_F(KsvcTest, TimedWaitReturnsJiffiesLeftWhenConditionComesTrue) {
  static DECLARE_WAIT_QUEUE_HEAD(q);
  static int flag;
  flag = 0;
  Sleeper s([] { return wait_event_interruptible_timeout(q, flag != 0, 100); });
  s.asleep();
  ksvcAdvanceJiffies(30);
  {
    kIrqGuard g;
    flag = 1;
    wake_up(&q);
  }
  ASSERT_TRUE(s.done(2000ms));
  // 100 jiffies asked for, 30 gone by.
  EXPECT_EQ(s.result.get(), 70);
}

struct timerLog {
  std::vector<unsigned long> runs;
};
timerLog tlog;
// Logs the jiffy each run happens at, which the test compares with the due time.
void recordRun(unsigned long) { tlog.runs.push_back(jiffies); }
timer_list periodic;
// Counts the next period from the current jiffy, so the handler must run on time for the period to
// hold.
void rearm(unsigned long) {
  tlog.runs.push_back(jiffies);
  mod_timer(&periodic, jiffies + 10);
}

// Timer a is due at start + 5, b at start + 8. After 4 jiffies neither has run; b is then moved to
// start + 20, so the fifth jiffy runs a alone.
TEST_F(KsvcTest, TimersFireAtTheirJiffyAndCanBeMovedOrDeleted) {
  tlog.runs.clear();
  unsigned long start = jiffies;
  timer_list a, b;
  init_timer(&a);
  init_timer(&b);
  a.function = b.function = recordRun;
  a.expires = start + 5;
  b.expires = start + 8;
  add_timer(&a);
  add_timer(&b);
  ksvcAdvanceJiffies(4);
  EXPECT_TRUE(tlog.runs.empty());
  // The result 1 says the timer was still pending when moved.
  EXPECT_EQ(mod_timer(&b, start + 20), 1);
  ksvcAdvanceJiffies(1);
  ASSERT_EQ(tlog.runs, std::vector<unsigned long>{start + 5});
  EXPECT_FALSE(timer_pending(&a));
  EXPECT_EQ(del_timer(&b), 1);
  // A second delete finds nothing pending and gives 0.
  EXPECT_EQ(del_timer(&b), 0);
  // Goes to start + 35, well past the moved expiry of b, to show that the delete held.
  ksvcAdvanceJiffies(30);
  EXPECT_EQ(tlog.runs.size(), 1u) << "a deleted timer ran";

  tlog.runs.clear();
  init_timer(&periodic);
  periodic.function = rearm;
  periodic.expires = jiffies + 10;
  add_timer(&periodic);
  // Runs fall at 10, 20 and 30, the next would be at 40. A clock that jumped straight to 35 would
  // give one run, because the handler re-arms from the jiffy it sees.
  ksvcAdvanceJiffies(35);
  EXPECT_EQ(tlog.runs.size(), 3u) << "a handler re-arming itself runs once per period";
  // The timer is still pending for jiffy 40 here and would otherwise stay armed.
  del_timer_sync(&periodic);
}

// A handler that re-arms its timer while the clock switches to virtual time
// (a test ending, the sandbox pausing the board): the switch stops the real
// clock's thread while that thread is inside the handler.
std::atomic<bool> inHandler{false};
// Lets the handler go. Atomic because the test thread writes it while the timer thread polls it.
std::atomic<bool> leaveHandler{false};
timer_list busy;
// Keeps the timer thread inside the handler until the test has started the clock switch, then
// re-arms while that switch is under way.
void rearmSlowly(unsigned long) {
  inHandler = true;
  while (!leaveHandler) std::this_thread::sleep_for(1ms);
  mod_timer(&busy, jiffies + 1);
  inHandler = false;
}

TEST_F(KsvcTest, SwitchingToVirtualTimeWhileAHandlerReArmsItsTimerReturns) {
  // Each round goes from virtual to real time and back, so stopping the timer thread is tried
  // several times.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    inHandler = leaveHandler = false;
    init_timer(&busy);
    busy.function = rearmSlowly;
    busy.expires = jiffies + 1;
    add_timer(&busy);
    // The timer was added on the virtual clock and starts to run out only now.
    ksvcUseRealClock();
    ASSERT_TRUE(testsupport::waitFor([] { return inHandler.load(); }, 5));
    // Runs on its own thread because the switch waits for the handler, and the handler waits for
    // this thread to set leaveHandler.
    auto switched = std::async(std::launch::async, [] { ksvcUseVirtualClock(); });
    std::this_thread::sleep_for(20ms);  // let the switch reach the timer thread's stop
    leaveHandler = true;
    ASSERT_EQ(switched.wait_for(5s), std::future_status::ready) << "the clock switch deadlocked with the timer thread";
    EXPECT_TRUE(ksvcVirtualClock());
    // The handler has armed the timer again, so it must go before the next round initialises it.
    del_timer_sync(&busy);
  }
}

TEST_F(KsvcTest, ScheduleTimeoutSleepsTheGivenJiffies) {
  Sleeper s([] {
    set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(20);
  });
  s.asleep();
  ksvcAdvanceJiffies(10);
  EXPECT_FALSE(s.done(50ms));
  kSignalTask(&s.task);
  ASSERT_TRUE(s.done(2000ms));
  // Deadline 20 minus the 10 jiffies passed leaves 10.
  EXPECT_EQ(s.result.get(), 10) << "a signal ends an interruptible sleep early with the time left";
}

// Times the thread went to sleep so far.
long sleepsOf(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

// One thread sleeps on idleQ while another is woken 100 times through busyQ and a timer ticks each
// jiffy. The idle thread's context switches show whether it was disturbed.
TEST_F(KsvcTest, WakeUpsOnOtherQueuesAndClockTicksLeaveASleeperAsleep) {
  ksvcUseRealClock();
  static DECLARE_WAIT_QUEUE_HEAD(idleQ);
  static DECLARE_WAIT_QUEUE_HEAD(busyQ);
  static bool stopIdle;
  static int rounds;
  static std::atomic<int> busySeen;
  static std::atomic<pid_t> idleTid;
  stopIdle = false;
  rounds = 0;
  busySeen = 0;
  idleTid = 0;
  Sleeper idle([] {
    // The kernel's thread id is what /proc/self/task is indexed by.
    idleTid = gettid();
    wait_event(idleQ, stopIdle);
    return 0L;
  });
  idle.asleep();
  // A timer due every jiffy, as a device model's tick.
  static timer_list tick;
  init_timer(&tick);
  tick.function = [](unsigned long) { mod_timer(&tick, jiffies + 1); };
  mod_timer(&tick, jiffies + 1);
  // Taken once the idle thread sleeps, so its start-up does not count.
  const long before = sleepsOf(idleTid);

  constexpr int ROUNDS = 100;
  Sleeper active([] {
    for (int seen = 0; seen < ROUNDS;) {
      // Covers both the wait and the copy of rounds, so busySeen reports exactly the value that
      // ended the wait.
      kIrqGuard g;
      wait_event(busyQ, rounds > seen);
      busySeen = seen = rounds;
    }
    return 0L;
  });
  for (int i = 1; i <= ROUNDS; i++) {
    // Waits until the last round was seen and the thread sleeps again. Otherwise several rounds
    // could merge into one wake-up.
    ASSERT_TRUE(testsupport::waitFor([&] { return busySeen == i - 1 && active.task.asleep; }, 10));
    kIrqGuard g;
    rounds = i;
    wake_up(&busyQ);
  }
  ASSERT_TRUE(active.done(10000ms));
  const unsigned long start = jiffies;
  // Lets at least 30 ticks pass with no queue activity. The unsigned difference stays right if
  // jiffies wraps.
  ASSERT_TRUE(testsupport::waitFor([&] { return jiffies - start >= 30; }, 10)) << "the clock runs";
  const long slept = sleepsOf(idleTid) - before;
  del_timer_sync(&tick);
  {
    kIrqGuard g;
    stopIdle = true;
    wake_up(&idleQ);
  }
  ASSERT_TRUE(idle.done(2000ms));
  // Being woken by every round or every tick would add about 100 or 30 switches; the limit of 10
  // leaves room for a few strays.
  EXPECT_LT(slept, 10) << "the idle sleeper woke for other queues' wake-ups or for ticks";
}

TEST_F(KsvcTest, BigLockFlagsRestoreTheNesting) {
  EXPECT_EQ(kBigLockDepth(), 0);
  unsigned long outer, inner;
  spinlock_t lock = SPIN_LOCK_UNLOCKED;
  // Saves depth 0 in outer and goes to 1. The second one saves 1 in inner and goes to 2, so the
  // restores lead back to 1 and then 0.
  spin_lock_irqsave(&lock, outer);
  cli();  // already off: no deeper
  EXPECT_EQ(kBigLockDepth(), 1);
  spin_lock_irqsave(&lock, inner);
  EXPECT_EQ(kBigLockDepth(), 2);
  spin_unlock_irqrestore(&lock, inner);
  EXPECT_EQ(kBigLockDepth(), 1);
  spin_unlock_irqrestore(&lock, outer);
  EXPECT_EQ(kBigLockDepth(), 0);

  // Another thread cannot take the lock while we hold it.
  cli();
  auto other = std::async(std::launch::async, [] {
    kIrqGuard g;
    return 1;
  });
  // A timeout is the expected result: the other thread is stuck in kIrqGuard until sti.
  EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout);
  sti();
  EXPECT_EQ(other.get(), 1);
}

// The sleeper holds the lock at depth 1, must give it up while asleep, and must find depth 1 again
// afterwards.
TEST_F(KsvcTest, SleepingWithTheLockHeldLetsOthersRunAndRestoresIt) {
  static DECLARE_WAIT_QUEUE_HEAD(q);
  Sleeper s([] {
    cli();
    // Time stands still on the virtual clock, so the wake-up below has to end this sleep, not the
    // timeout.
    interruptible_sleep_on_timeout(&q, 100);
    long depth = kBigLockDepth();
    sti();
    return depth;
  });
  s.asleep();
  {
    kIrqGuard g;  // would hang if the sleeper kept the lock
    wake_up(&q);
  }
  ASSERT_TRUE(s.done(2000ms));
  EXPECT_EQ(s.result.get(), 1);
}

TEST_F(KsvcTest, WakeUpCallsCallbackEntries) {
  static DECLARE_WAIT_QUEUE_HEAD(q);
  int calls = 0;
  wait_queue_t entry;
  init_waitqueue_func_entry(&entry, [](wait_queue_t*, void* ctx) { ++*static_cast<int*>(ctx); }, &calls);
  add_wait_queue(&q, &entry);
  EXPECT_TRUE(waitqueue_active(&q));
  wake_up_interruptible(&q);
  wake_up(&q);
  // The entry lives on this stack and the queue is static, so it must be unlinked before the test
  // returns.
  remove_wait_queue(&q, &entry);
  wake_up(&q);
  // Two wake-ups came while the entry was queued; the third came after its removal.
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(waitqueue_active(&q));
}

TEST_F(KsvcTest, UserCopiesFollowThePidAndReportBadAddresses) {
  char src[16] = "hello, caller";
  char dst[16] = {};
  // No buffer scope is open, so this copy goes through the kernel to our own pid.
  EXPECT_EQ(copy_to_user(dst, src, sizeof src), 0u);
  EXPECT_STREQ(dst, "hello, caller");
  char back[16] = {};
  EXPECT_EQ(copy_from_user(back, dst, sizeof dst), 0u);
  EXPECT_STREQ(back, "hello, caller");

  // An unmapped page: nothing is copied and the caller answers EFAULT.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  EXPECT_EQ(copy_to_user(page, src, 8), 8u);
  EXPECT_EQ(copy_from_user(back, page, 8), 8u);
  // An address in the lowest page, which is normally unmapped: all 4 bytes are reported as not
  // copied.
  EXPECT_EQ(copy_to_user(reinterpret_cast<void*>(8), src, 4), 4u);
  munmap(page, 4096);

  // A task of another (nonexistent) process: the copy fails rather than touching our memory.
  kTask stranger(0x3FFFFFF0, 0);
  kCurrentScope scope(&stranger);
  EXPECT_EQ(copy_to_user(dst, "x", 2), 2u);
  // ...but the request buffer of the scope is ours.
  char request[4] = {};
  {
    kUserBufferScope buf(request, sizeof request);
    // Three letters and the terminating zero fill the buffer exactly.
    EXPECT_EQ(copy_to_user(request, "abc", 4), 0u);
    // Offset 1 plus 4 bytes passes the end of the 4-byte buffer, so the copy is tried on the
    // stranger's process instead and fails whole.
    EXPECT_EQ(copy_to_user(request + 1, "abcd", 4), 4u) << "runs past the request buffer";
  }
  // Also shows that the refused copy changed nothing.
  EXPECT_STREQ(request, "abc");
}

// Stop requests set the flag first and then signal, so a request arriving after the loop test
// still ends the sleep, and the next test sees it.
int threadBody(void*) {
  while (!kthread_should_stop()) {
    set_current_state(TASK_INTERRUPTIBLE);
    schedule_timeout(MAX_SCHEDULE_TIMEOUT);
    // A signal left pending would make each further interruptible sleep return at once, and the
    // loop would spin.
    flush_signals(kCurrent());
  }
  return 0;
}
int threadId;
int modInit() {
  // The value is compared as a pointer and never dereferenced.
  inter_module_register("answer", nullptr, reinterpret_cast<const void*>(42));
  threadId = kernel_thread(threadBody, nullptr, "KTEST");
  // kernel_thread returns a positive id or a negative error, which then becomes the error of the
  // load.
  return threadId > 0 ? 0 : threadId;
}
// Leaves the thread running on purpose: the unload itself has to stop it.
void modExit() { inter_module_unregister("answer"); }
const kModule testModule{"test", modInit, modExit};
int failInit() { return -ENXIO; }
const kModule failing{"failing", failInit, nullptr};

TEST_F(KsvcTest, ModulesLoadUnloadAndShareSymbols) {
  EXPECT_EQ(inter_module_get("answer"), nullptr);
  ASSERT_EQ(ksvcLoadModule(&testModule), 0);
  EXPECT_EQ(ksvcLoadModule(&testModule), -EEXIST);
  EXPECT_TRUE(ksvcModuleLoaded("test"));
  EXPECT_EQ(inter_module_get("answer"), reinterpret_cast<const void*>(42));
  EXPECT_EQ(inter_module_uses("answer"), 1);
  // Balances the get above, so that the unload finds no users left.
  inter_module_put("answer");
  EXPECT_EQ(inter_module_uses("answer"), 0);
  EXPECT_EQ(kill_proc(threadId, SIGHUP, 1), 0);  // a signal the thread survives

  EXPECT_EQ(ksvcUnloadModule("test"), 0);  // also stops and joins KTEST
  EXPECT_FALSE(ksvcModuleLoaded("test"));
  EXPECT_EQ(inter_module_get("answer"), nullptr);
  // The record is gone after the unload, so the id goes on to kill as an ordinary pid, and no such
  // process exists.
  EXPECT_EQ(kill_proc(threadId, SIGTERM, 1), -ESRCH);
  EXPECT_EQ(ksvcUnloadModule("test"), -ENOENT);

  // The error of init is passed on unchanged, and the module is not listed.
  EXPECT_EQ(ksvcLoadModule(&failing), -ENXIO);
  EXPECT_FALSE(ksvcModuleLoaded("failing"));
}

int openCount;
// Counts the call before deciding, so refused opens are counted too. Minor 9 stands for a busy
// device.
int countOpen(kFile* f) {
  openCount++;
  f->private_data = &openCount;
  return f->minor == 9 ? -EBUSY : 0;
}
// Filled by a lambda called on the spot, which lets the table be const.
const file_operations countingOps = [] {
  file_operations o;
  o.open = countOpen;
  return o;
}();

TEST_F(KsvcTest, NodeRegistryLooksUpListsAndOpens) {
  int dev = 5;
  ASSERT_EQ(kRegisterNode("ps2/0", &countingOps, &dev, S_IFCHR | 0600), 0);
  ASSERT_EQ(kRegisterNode("ps2/3", &countingOps, &dev, S_IFCHR | 0600), 0);
  ASSERT_EQ(kRegisterNode("usbemu", &countingOps, &dev, S_IFCHR | 0600), 0);
  // Here the minor is given by the caller, as the path has no digits to take it from.
  ASSERT_EQ(kRegisterNodeMinor("odd/x", &countingOps, &dev, S_IFCHR | 0600, 9), 0);
  EXPECT_EQ(kRegisterNode("ps2/0", &countingOps, &dev, 0600), -EEXIST);
  EXPECT_EQ(kRegisterNode("ps2", &countingOps, &dev, 0600), -EEXIST) << "a node where a directory is";
  // Refused by the path check, before the registry is searched.
  EXPECT_EQ(kRegisterNode("../etc", &countingOps, &dev, 0600), -EINVAL);

  // Both ps2 nodes appear as one directory entry, and names come out sorted.
  EXPECT_EQ(kListNodeDir(""), (std::vector<std::string>{"odd", "ps2", "usbemu"}));
  EXPECT_EQ(kListNodeDir("ps2"), (std::vector<std::string>{"0", "3"}));
  EXPECT_TRUE(kIsNodeDir("ps2"));
  // A node is a leaf, so its own path is not a directory.
  EXPECT_FALSE(kIsNodeDir("usbemu"));
  kNode n;
  ASSERT_TRUE(kLookupNode("ps2/3", &n));
  EXPECT_EQ(n.minor, 3u);
  EXPECT_EQ(n.devData, &dev);

  kFile* f = nullptr;
  openCount = 0;
  ASSERT_EQ(kFileOpen("ps2/3", O_RDWR | O_NONBLOCK, &f), 0);
  EXPECT_EQ(f->minor, 3u);
  EXPECT_EQ(f->devData, &dev);
  EXPECT_EQ(f->openerPid, getpid());
  EXPECT_EQ(kFileRelease(f), 0);
  EXPECT_EQ(kFileOpen("odd/x", O_RDONLY, &f), -EBUSY);
  EXPECT_EQ(kFileOpen("ps2/7", O_RDONLY, &f), -ENOENT);
  // ps2/3 and odd/x reached the callback; ps2/7 failed at the lookup.
  EXPECT_EQ(openCount, 2);

  unsigned gen = kNodeGeneration();
  EXPECT_EQ(kUnregisterNode("ps2/0"), 0);
  EXPECT_NE(kNodeGeneration(), gen);
  EXPECT_EQ(kListNodeDir("ps2"), std::vector<std::string>{"3"});
}

// The model's read answers with its offset mixed in and its write records what it was given, so
// each access shows which word was asked for.
TEST_F(KsvcTest, RegisterRegionsDispatchAndPlainMemoryStaysPlain) {
  struct regs {
    uint32_t lastWriteOff = 0, lastWrite = 0;
  } r;
  alignas(4) static uint8_t block[64];
  kIoOps ops;
  ops.read32 = [](void*, uint32_t off) -> uint32_t { return 0xA0B0C000u | off; };
  ops.write32 = [](void* ctx, uint32_t off, uint32_t v) {
    static_cast<regs*>(ctx)->lastWriteOff = off;
    static_cast<regs*>(ctx)->lastWrite = v;
  };
  ops.ctx = &r;
  ASSERT_EQ(kRegisterIoRegion(block, sizeof block, &ops), 0);
  // Bytes 8 to 11 lie inside the 64-byte block, so the ranges overlap.
  EXPECT_EQ(kRegisterIoRegion(block + 8, 4, &ops), -EEXIST);
  EXPECT_EQ(readl(block + 0x10), 0xA0B0C010u);
  // The model is asked for word 0x10 and answers 0xA0B0C010; on a little-endian machine its byte 1
  // is 0xC0.
  EXPECT_EQ(readb(block + 0x11), 0xC0) << "byte 1 of the word, native order";
  writel(0x1234, block + 0x20);
  EXPECT_EQ(r.lastWriteOff, 0x20u);
  EXPECT_EQ(r.lastWrite, 0x1234u);
  kUnregisterIoRegion(block);
  // With the region gone, the same address is ordinary memory and keeps what is written.
  writel(0x55, block);
  EXPECT_EQ(readl(block), 0x55u);
}
}  // namespace
