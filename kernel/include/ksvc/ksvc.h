// Linux kernel services for the driver modules: the small slice of a
// uniprocessor Linux kernel that the unit's two kernel modules and the board
// simulator's FPGA driver run on, in user space. It stands for the kernel, so
// it lives with the simulator; the modules include it where they would
// include <linux/...>. Handlers keep kernel shapes and return values.
#pragma once
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <string>
#include <string_view>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/types.h>

#include "common/byteorder.h"

// ---------------------------------------------------------------------------
// Tasks: who issued the request being served.

struct wait_queue_t;

enum : int { TASK_RUNNING = 0, TASK_INTERRUPTIBLE = 1, TASK_UNINTERRUPTIBLE = 2 };

struct kTask {
  pid_t pid = 0;                       // process whose memory copy_*_user follows
  uid_t uid = 0;
  std::atomic<bool> sigPending{false}; // a signal (or FUSE interrupt) is waiting
  std::atomic<int> lastSignal{0};      // number of the last signal sent by kill_proc
  std::atomic<bool> woken{false};      // set by a wake-up since set_current_state
  std::atomic<int> state{TASK_RUNNING};
  std::atomic<bool> asleep{false};     // inside schedule_timeout, its deadline fixed
  std::condition_variable wake;        // its sleep ends early: woken, signalled, the clock changed
  char comm[16] = "";                  // name, for kernel threads and the log

  kTask() = default;
  kTask(pid_t p, uid_t u) : pid(p), uid(u) {}
  kTask(const kTask&) = delete;
  kTask& operator=(const kTask&) = delete;
};

// The task of the calling thread; a default task (our own pid) for threads
// that never set one.
kTask* kCurrent();
// Makes `task` current for this thread; nullptr returns to the default task.
void kSetCurrent(kTask* task);
// RAII form of kSetCurrent for one request.
struct kCurrentScope {
  explicit kCurrentScope(kTask* task);
  ~kCurrentScope();
  kCurrentScope(const kCurrentScope&) = delete;
  kCurrentScope& operator=(const kCurrentScope&) = delete;
 private:
  kTask* previous;
};

// Marks a signal pending on `task` and wakes it wherever it sleeps: an
// interruptible sleep then ends with -ERESTARTSYS.
void kSignalTask(kTask* task);
inline bool signal_pending(const kTask* task) { return task->sigPending.load(); }
void flush_signals(kTask* task);
// Sends `sig` to a kernel thread (by the id kernel_thread returned) or, for any
// other pid, to that process with kill(2). 0 or a negative errno.
int kill_proc(pid_t pid, int sig, int priv);

// Kernel's restart code, turned into EINTR at the node boundary.
#ifndef ERESTARTSYS
#define ERESTARTSYS 512
#endif
#ifndef ENOIOCTLCMD
#define ENOIOCTLCMD 515
#endif

// ---------------------------------------------------------------------------
// The big lock. Every spinlock and cli() is this one lock, standing for
// "interrupts off" on a uniprocessor: interrupt-context code (timers, the
// simulated interrupt routines) runs holding it. It is per-thread re-entrant;
// `flags` remember the nesting depth to go back to. Sleeping drops it and
// takes it back to the same depth, as schedule() does for the interrupt flag.

struct spinlock_t {
  const char* name = "spinlock";
};
#define SPIN_LOCK_UNLOCKED (spinlock_t{"spinlock"})
inline void spin_lock_init(spinlock_t*) {}

void kBigLock();        // one level deeper
void kBigUnlock();      // one level back
int kBigLockDepth();    // this thread's depth (0: "interrupts on")

inline void save_flags_fn(unsigned long& flags) { flags = static_cast<unsigned long>(kBigLockDepth()); }
void restore_flags_fn(unsigned long flags);  // back to the depth saved
inline void cli() { if (kBigLockDepth() == 0) kBigLock(); }
void sti();                                  // releases the lock completely
#define save_flags(f) save_flags_fn(f)
#define restore_flags(f) restore_flags_fn(f)
#define local_irq_save(f) (save_flags_fn(f), kBigLock())
#define local_irq_restore(f) restore_flags_fn(f)

inline void spin_lock_irqsave_fn(spinlock_t*, unsigned long& flags) { save_flags_fn(flags); kBigLock(); }
inline void spin_unlock_irqrestore(spinlock_t*, unsigned long flags) { restore_flags_fn(flags); }
#define spin_lock_irqsave(lock, flags) spin_lock_irqsave_fn((lock), (flags))
inline void spin_lock(spinlock_t*) { kBigLock(); }
inline void spin_unlock(spinlock_t*) { kBigUnlock(); }
inline void spin_lock_irq(spinlock_t*) { kBigLock(); }
inline void spin_unlock_irq(spinlock_t*) { kBigUnlock(); }

// Scoped big lock for C++ callers.
struct kIrqGuard {
  kIrqGuard() { save_flags_fn(flags); kBigLock(); }
  ~kIrqGuard() { restore_flags_fn(flags); }
  kIrqGuard(const kIrqGuard&) = delete;
  kIrqGuard& operator=(const kIrqGuard&) = delete;
 private:
  unsigned long flags = 0;
};

// ---------------------------------------------------------------------------
// Wait queues. Entries are either a sleeping task or a callback; a callback
// runs in the waker's thread with the big lock held and must not sleep (the
// FUSE layer uses it to notify a poll handle).

using kWaitFunc = void (*)(wait_queue_t* entry, void* ctx);

struct wait_queue_t {
  wait_queue_t* next = nullptr;
  wait_queue_t* prev = nullptr;
  kTask* task = nullptr;
  kWaitFunc func = nullptr;
  void* ctx = nullptr;
};

struct wait_queue_head_t {
  wait_queue_t list;  // sentinel of a circular list; empty when list.next is null or &list
};

#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name
#define DECLARE_WAITQUEUE(name, tsk) wait_queue_t name{nullptr, nullptr, (tsk), nullptr, nullptr}
inline void init_waitqueue_head(wait_queue_head_t* q) { q->list.next = q->list.prev = &q->list; }
inline void init_waitqueue_entry(wait_queue_t* e, kTask* t) { *e = wait_queue_t{nullptr, nullptr, t, nullptr, nullptr}; }
inline void init_waitqueue_func_entry(wait_queue_t* e, kWaitFunc f, void* ctx) { *e = wait_queue_t{nullptr, nullptr, nullptr, f, ctx}; }

void add_wait_queue(wait_queue_head_t* q, wait_queue_t* e);
void remove_wait_queue(wait_queue_head_t* q, wait_queue_t* e);
bool waitqueue_active(wait_queue_head_t* q);
void wake_up(wait_queue_head_t* q);                // wakes every entry
void wake_up_interruptible(wait_queue_head_t* q);  // same; only interruptible sleepers exist here

// The calling task's sleep state, as in the kernel: set it, test the
// condition, then schedule_timeout; a wake-up in between is not lost.
void set_current_state(int state);
inline constexpr long MAX_SCHEDULE_TIMEOUT = 0x7fffffffL;
// Sleeps until woken, until `timeout` jiffies passed, or (interruptible state)
// until a signal is pending. Returns the jiffies left (0 when it ran out).
long schedule_timeout(long timeout);
void schedule();

void sleep_on(wait_queue_head_t* q);
void interruptible_sleep_on(wait_queue_head_t* q);
long interruptible_sleep_on_timeout(wait_queue_head_t* q, long timeout);

// wait_event family. The condition is evaluated with the big lock held.
// Returns: 0 when the condition holds; -ERESTARTSYS on a signal; the _timeout
// forms return the jiffies left (at least 1) or 0 when the time ran out.
using kWaitCond = bool (*)(void* ctx);
long kWaitEvent(wait_queue_head_t* q, kWaitCond cond, void* ctx, bool interruptible, long timeout);

template <class F>
long kWaitEventFn(wait_queue_head_t* q, F&& f, bool interruptible, long timeout) {
  return kWaitEvent(q, [](void* c) -> bool { return (*static_cast<F*>(c))(); }, &f, interruptible, timeout);
}
#define wait_event(wq, condition) \
  ((void)kWaitEventFn(&(wq), [&]() -> bool { return (condition); }, false, MAX_SCHEDULE_TIMEOUT))
#define wait_event_interruptible(wq, condition) \
  (static_cast<int>(kWaitEventFn(&(wq), [&]() -> bool { return (condition); }, true, MAX_SCHEDULE_TIMEOUT)))
#define wait_event_timeout(wq, condition, timeout) \
  kWaitEventFn(&(wq), [&]() -> bool { return (condition); }, false, (timeout))
#define wait_event_interruptible_timeout(wq, condition, timeout) \
  kWaitEventFn(&(wq), [&]() -> bool { return (condition); }, true, (timeout))

// Completions (a thread's "I have finished" for the module that stops it).
struct completion {
  unsigned done = 0;
  wait_queue_head_t wait;
};
inline void init_completion(completion* c) { c->done = 0; init_waitqueue_head(&c->wait); }
void complete(completion* c);
void wait_for_completion(completion* c);

// ---------------------------------------------------------------------------
// Time: a 100 Hz jiffies clock, real or virtual.

inline constexpr unsigned long HZ = 100;
unsigned long kJiffies();
#define jiffies (kJiffies())
#define time_after(a, b) (static_cast<long>((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) (static_cast<long>((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

// From now on jiffies only move when the test calls ksvcAdvanceJiffies.
void ksvcUseVirtualClock();
// Back to the real clock (jiffies continue from their current value).
void ksvcUseRealClock();
bool ksvcVirtualClock();
// Virtual clock: moves jiffies forward one by one, running due timers (in the
// calling thread, big lock held) and waking timed sleepers.
void ksvcAdvanceJiffies(unsigned long n);

struct timer_list {
  unsigned long expires = 0;
  void (*function)(unsigned long) = nullptr;
  unsigned long data = 0;
  bool pending = false;  // owned by the timer code
};
void init_timer(timer_list* t);
void add_timer(timer_list* t);
int mod_timer(timer_list* t, unsigned long expires);  // 1 when it was pending
int del_timer(timer_list* t);                         // 1 when it was pending
int del_timer_sync(timer_list* t);                    // also waits for a running handler
inline int timer_pending(const timer_list* t) { return t->pending ? 1 : 0; }

// Busy waits. On the virtual clock they return at once: virtual time only
// moves when the test moves it.
void mdelay(unsigned long ms);
void udelay(unsigned long us);

// ---------------------------------------------------------------------------
// Kernel threads. The thread runs fn(arg) with its own task (its comm = name,
// its pid our own process's for memory). Returns a thread id (> 0, used by
// kill_proc) or a negative errno. Threads still running when their module is
// unloaded (or at ksvcShutdown) are signalled and joined.
int kernel_thread(int (*fn)(void*), void* arg, const char* name);
inline void daemonize() {}
// True while the calling thread is a kernel thread that was asked to stop.
bool kthread_should_stop();

// ---------------------------------------------------------------------------
// printk: to the log file set at start-up (default stderr), one timestamp per
// line; a leading "<n>" level is kept out of the text.
int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ksvcSetLogFile(const std::string& path);  // "" = stderr

// ---------------------------------------------------------------------------
// Modules and inter-module symbols.
struct kModule {
  const char* name;
  int (*init)();
  void (*exit)();
};
// Calls the module's init; the module counts as loaded when it returns 0.
int ksvcLoadModule(const kModule* m);
// Calls exit, then stops the module's remaining kernel threads. -ENOENT if not loaded.
int ksvcUnloadModule(const char* name);
bool ksvcModuleLoaded(const char* name);
// Unloads every module in reverse load order, stops the real-clock timer
// thread and every kernel thread; the layer can be used again afterwards.
void ksvcShutdown();

void inter_module_register(const char* name, const kModule* owner, const void* data);
void inter_module_unregister(const char* name);
const void* inter_module_get(const char* name);  // nullptr when absent; counts a use
void inter_module_put(const char* name);
int inter_module_uses(const char* name);         // current use count (-1: absent)

// ---------------------------------------------------------------------------
// User memory. Both return the number of bytes NOT copied (0 on success).
// Addresses inside the thread's kUserBufferScope are our own memory; any other
// address belongs to kCurrent()->pid and is reached with process_vm_*v.
unsigned long copy_to_user(void* to, const void* from, unsigned long n);
unsigned long copy_from_user(void* to, const void* from, unsigned long n);
inline int access_ok(int, const void*, unsigned long) { return 1; }
#define VERIFY_READ 0
#define VERIFY_WRITE 1
template <class T>
int kGetUser(T& x, const void* p) { return copy_from_user(&x, p, sizeof x) ? -EFAULT : 0; }
template <class T>
int kPutUser(T x, void* p) { return copy_to_user(p, &x, sizeof x) ? -EFAULT : 0; }
#define get_user(x, ptr) kGetUser((x), (ptr))
#define put_user(x, ptr) kPutUser((x), (ptr))
// The record of an ioctl whose argument is the record's address in the
// caller's memory: copied in or out whole; 0, or -EFAULT.
template <class T>
int getArg(T* out, unsigned long arg) { return kGetUser(*out, reinterpret_cast<const void*>(arg)); }
template <class T>
int putArg(const T& value, unsigned long arg) { return kPutUser(value, reinterpret_cast<void*>(arg)); }

// ---------------------------------------------------------------------------
// Unaligned fixed-order fields (<asm/unaligned.h>), over the unit's one set of
// byte-order helpers.
inline uint16_t get_unaligned_be16(const void* p) { return loadBe16(static_cast<const uint8_t*>(p)); }
inline uint32_t get_unaligned_be32(const void* p) { return loadBe32(static_cast<const uint8_t*>(p)); }
inline uint64_t get_unaligned_be64(const void* p) { return loadBe64(static_cast<const uint8_t*>(p)); }
inline uint16_t get_unaligned_le16(const void* p) { return loadLe16(static_cast<const uint8_t*>(p)); }
inline uint32_t get_unaligned_le32(const void* p) { return loadLe32(static_cast<const uint8_t*>(p)); }
inline void put_unaligned_be16(uint16_t v, void* p) { storeBe16(static_cast<uint8_t*>(p), v); }
inline void put_unaligned_be32(uint32_t v, void* p) { storeBe32(static_cast<uint8_t*>(p), v); }
inline void put_unaligned_le32(uint32_t v, void* p) { storeLe32(static_cast<uint8_t*>(p), v); }

// A daemon-side buffer standing for user memory during one request (the FUSE
// layer's copy of read/write/ioctl data). Scopes nest per thread.
struct kUserBufferScope {
  kUserBufferScope(const void* base, size_t len);
  ~kUserBufferScope();
  kUserBufferScope(const kUserBufferScope&) = delete;
  kUserBufferScope& operator=(const kUserBufferScope&) = delete;
  const char* base;
  size_t len;
  kUserBufferScope* outer;
};

// ---------------------------------------------------------------------------
// Memory-mapped registers. A hardware model registers the address range of
// its register block; readl/writel inside it call the model (reads and writes
// with side effects, like a FIFO pop), other addresses are plain volatile
// accesses. 16- and 8-bit accesses inside a region go through the 32-bit word
// that holds them (native byte order).
struct kIoOps {
  uint32_t (*read32)(void* ctx, uint32_t off) = nullptr;
  void (*write32)(void* ctx, uint32_t off, uint32_t value) = nullptr;
  void* ctx = nullptr;
};
int kRegisterIoRegion(volatile void* base, size_t len, const kIoOps* ops);  // 0 or -EEXIST
void kUnregisterIoRegion(volatile void* base);
uint32_t readl(const volatile void* addr);
uint16_t readw(const volatile void* addr);
uint8_t readb(const volatile void* addr);
void writel(uint32_t value, volatile void* addr);
void writew(uint16_t value, volatile void* addr);
void writeb(uint8_t value, volatile void* addr);

// ---------------------------------------------------------------------------
// Device nodes.
struct kFile;
struct kNode;
struct poll_table {
  // Called by poll_wait for every queue the handler would sleep on.
  void (*qproc)(kFile* file, wait_queue_head_t* q, poll_table* pt) = nullptr;
  void* ctx = nullptr;
};
inline void poll_wait(kFile* file, wait_queue_head_t* q, poll_table* pt) {
  if (pt && pt->qproc) pt->qproc(file, q, pt);
}

struct file_operations {
  int (*open)(kFile* f) = nullptr;
  int (*release)(kFile* f) = nullptr;
  ssize_t (*read)(kFile* f, char* buf, size_t count, loff_t* ppos) = nullptr;
  ssize_t (*write)(kFile* f, const char* buf, size_t count, loff_t* ppos) = nullptr;
  int (*ioctl)(kFile* f, unsigned int cmd, unsigned long arg) = nullptr;
  unsigned int (*poll)(kFile* f, poll_table* pt) = nullptr;
  // Reads and writes at any offset (pread, pwrite, lseek), as the flash's
  // character nodes allow; other character nodes are streams.
  bool seekable = false;
};

struct kNode {
  std::string path;  // "vexa/0", relative to /dev
  const file_operations* fops;
  void* devData;
  mode_t mode;       // S_IFCHR | permissions
  unsigned minor;
};

struct kFile {
  void* private_data = nullptr;  // the handler's per-open state
  unsigned f_flags = 0;          // O_ACCMODE bits, O_NONBLOCK
  void* devData = nullptr;       // the node's device data (kRegisterNode)
  unsigned minor = 0;
  loff_t f_pos = 0;
  const file_operations* f_op = nullptr;
  pid_t openerPid = 0;           // the process that opened it
  kNode node{};                  // the node it was opened on (a copy)
};

// Registers a device node; the minor is the path's trailing number ("ps2/3" -> 3)
// unless given. 0, -EEXIST or -EINVAL.
int kRegisterNode(const char* devPath, const file_operations* fops, void* devData, mode_t mode);
int kRegisterNodeMinor(const char* devPath, const file_operations* fops, void* devData, mode_t mode, unsigned minor);
int kUnregisterNode(const char* devPath);
// Lookup for the FUSE layer: a copy of the node record, or false.
bool kLookupNode(std::string_view devPath, kNode* out);
// Whether devPath ("" = the root) is a directory that holds nodes.
bool kIsNodeDir(std::string_view devPath);
// Names directly inside a directory ("vexa" in "", "0" and "1" in "vexa").
std::vector<std::string> kListNodeDir(std::string_view devPath);
// Increments whenever a node is added or removed.
unsigned kNodeGeneration();

// Opens a node as the current task: allocates the kFile and calls fops->open.
// 0 with *out set, or a negative errno (-ENOENT for an unknown path).
int kFileOpen(const char* devPath, unsigned flags, kFile** out);
// Calls fops->release and frees the file.
int kFileRelease(kFile* f);
