// Interrupt lines: handlers taken with request_irq, levels set by the
// hardware models. A raised line is served at once when the raising thread
// is not inside the big lock, otherwise by one interrupt thread as soon as
// the lock is free (the interrupt waits for "interrupts on").
#include "ksvc/irq.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {
struct irqAction {
  void (*handler)(int, void*, pt_regs*);
  unsigned long flags;
  const char* name;
  void* devId;
};

struct irqLine {
  std::vector<irqAction> actions;
  bool high = false;      // the level the model drives
  bool pending = false;   // raised inside the big lock, waiting for the interrupt thread
  bool disabled = false;  // stuck high: no longer served
  unsigned long count = 0;
};

// irqMutex guards the line records. It is never held while a handler runs or
// while the big lock is taken, so handlers may change line levels freely.
std::mutex irqMutex;
std::condition_variable irqWork;  // pending lines, or stop
std::condition_variable irqIdle;  // nothing pending or being served
irqLine lines[NR_IRQS];
int serving = 0;
constexpr size_t MAX_SHARED = 8;  // handlers on one shared line

// Runs the handlers of `irq` for as long as its line is high. Big lock held.
void serve(unsigned irq) {
  for (unsigned runs = 0;; runs++) {
    irqAction actions[MAX_SHARED];
    size_t count = 0;
    {
      std::lock_guard<std::mutex> lk(irqMutex);
      irqLine& l = lines[irq];
      if (!l.high || l.disabled || l.actions.empty()) return;
      if (runs == KIRQ_STUCK_LIMIT) {
        l.disabled = true;
      } else {
        for (const irqAction& a : l.actions) actions[count++] = a;
        l.count++;
      }
    }
    if (count == 0) {
      printk("<3>irq %u: nobody cared (the line stays high), disabling it\n", irq);
      return;
    }
    for (size_t i = 0; i < count; i++) actions[i].handler(static_cast<int>(irq), actions[i].devId, nullptr);
  }
}

// Serves lines raised while their raiser held the big lock.
class irqThread {
 public:
  void wake() {
    if (!started) {
      started = true;
      worker = std::thread([this] { run(); });
    }
    irqWork.notify_all();
  }
  ~irqThread() {
    {
      std::lock_guard<std::mutex> lk(irqMutex);
      stop = true;
    }
    irqWork.notify_all();
    if (worker.joinable()) worker.join();
  }
  bool started = false;  // guarded by irqMutex

 private:
  void run() {
    std::unique_lock<std::mutex> lk(irqMutex);
    for (;;) {
      std::vector<unsigned> due;
      irqWork.wait(lk, [&] {
        if (stop) return true;
        for (unsigned i = 0; i < NR_IRQS; i++)
          if (lines[i].pending) return true;
        return false;
      });
      if (stop) return;
      for (unsigned i = 0; i < NR_IRQS; i++)
        if (lines[i].pending) {
          lines[i].pending = false;
          due.push_back(i);
        }
      serving++;
      lk.unlock();
      kBigLock();
      for (unsigned irq : due) serve(irq);
      kBigUnlock();
      lk.lock();
      serving--;
      irqIdle.notify_all();
    }
  }
  bool stop = false;
  std::thread worker;
};
irqThread interruptThread;

bool anyPending() {
  for (const irqLine& l : lines)
    if (l.pending) return true;
  return false;
}
}  // namespace

int request_irq(unsigned int irq, void (*handler)(int, void*, pt_regs*), unsigned long flags, const char* devname,
                void* dev_id) {
  if (irq >= NR_IRQS || !handler) return -EINVAL;
  bool high;
  {
    std::lock_guard<std::mutex> lk(irqMutex);
    irqLine& l = lines[irq];
    if (!l.actions.empty()) {
      if (!(flags & SA_SHIRQ) || !(l.actions.front().flags & SA_SHIRQ) || l.actions.size() == MAX_SHARED) return -EBUSY;
    } else {
      l.count = 0;
      l.disabled = false;
    }
    l.actions.push_back(irqAction{handler, flags, devname, dev_id});
    high = l.high;
  }
  if (high) kIrqSetLine(irq, true);  // a level already waiting is served now
  return 0;
}

void free_irq(unsigned int irq, void* dev_id) {
  if (irq >= NR_IRQS) return;
  // Handlers only run holding the big lock: once we hold it, none is running.
  kIrqGuard noInterrupts;
  std::lock_guard<std::mutex> lk(irqMutex);
  auto& actions = lines[irq].actions;
  for (auto it = actions.begin(); it != actions.end(); ++it)
    if (it->devId == dev_id) {
      actions.erase(it);
      return;
    }
  printk("<3>Trying to free free IRQ%u\n", irq);
}

void kIrqSetLine(unsigned int irq, bool high) {
  if (irq >= NR_IRQS) return;
  {
    std::lock_guard<std::mutex> lk(irqMutex);
    irqLine& l = lines[irq];
    l.high = high;
    if (!high || l.disabled || l.actions.empty()) return;
    if (kBigLockDepth() > 0) {
      l.pending = true;
      interruptThread.wake();
      return;
    }
  }
  kIrqGuard noInterrupts;
  serve(irq);
}

bool kIrqLineHigh(unsigned int irq) {
  std::lock_guard<std::mutex> lk(irqMutex);
  return irq < NR_IRQS && lines[irq].high;
}

unsigned long kIrqCount(unsigned int irq) {
  std::lock_guard<std::mutex> lk(irqMutex);
  return irq < NR_IRQS ? lines[irq].count : 0;
}

bool kIrqDisabled(unsigned int irq) {
  std::lock_guard<std::mutex> lk(irqMutex);
  return irq < NR_IRQS && lines[irq].disabled;
}

void kIrqSync() {
  std::unique_lock<std::mutex> lk(irqMutex);
  irqIdle.wait(lk, [] { return !anyPending() && serving == 0; });
}
