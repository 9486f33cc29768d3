// Kernel threads, kill_proc, the module registry and inter-module symbols.
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <unistd.h>
#include "ksvc_internal.h"

namespace {
// One kernel thread's record. kernel_thread files it in threads under its id, and it stays there
// after the body returns until stopThreads has joined it. The stop flag is a request the body must
// poll through kthread_should_stop; finished is set once the body has returned.
struct kThread {
  int id;
  std::string module;
  std::unique_ptr<kTask> task;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
};

std::mutex threadsMutex;
std::map<int, std::shared_ptr<kThread>> threads;
int nextThreadId = 0x40000000;  // above any real pid
// Set inside each kernel thread, null on other threads, where kthread_should_stop therefore
// answers false.
thread_local kThread* selfThread = nullptr;

std::mutex moduleContextMutex;
std::string moduleContext;  // module whose init/exit is running

// The mutex is not recursive, so a module's init or exit must not call the load, unload or
// ksvcModuleLoaded functions.
std::mutex modulesMutex;     // held across init/exit: loads happen one at a time
std::vector<const kModule*> loadedModules;

// An exported pointer with a count of the gets not yet matched by a put.
struct symbol {
  const void* data;
  const kModule* owner;
  int uses;
};
std::mutex symbolsMutex;
std::map<std::string, symbol> symbols;
}  // namespace

namespace ksvc {
void setModuleContext(const char* name) {
  std::lock_guard<std::mutex> lk(moduleContextMutex);
  moduleContext = name ? name : "";
}

// Collects the matching threads under threadsMutex, then joins them without it, because a thread
// on its way out may still call kill_proc or kernel_thread, which take that mutex.
void stopThreads(const char* moduleName) {
  std::vector<std::shared_ptr<kThread>> victims;
  {
    std::lock_guard<std::mutex> lk(threadsMutex);
    for (auto& [id, t] : threads)
      if (!moduleName || t->module == moduleName) victims.push_back(t);
  }
  for (auto& t : victims) {
    if (!t->finished) {
      printk("<4>ksvc: stopping kernel thread %s\n", t->task->comm);
      // Stop is set before the signal: the woken thread re-checks the flag, and in the other order
      // it could see false and go back to sleep.
      t->stop = true;
      kSignalTask(t->task.get());
    }
    // A finished thread still has to be joined, since destroying a joinable std::thread ends the
    // process.
    if (t->thread.joinable()) t->thread.join();
    std::lock_guard<std::mutex> lk(threadsMutex);
    threads.erase(t->id);
  }
}
}  // namespace ksvc

int kernel_thread(int (*fn)(void*), void* arg, const char* name) {
  auto t = std::make_shared<kThread>();
  t->task = std::make_unique<kTask>(getpid(), 0);
  snprintf(t->task->comm, sizeof t->task->comm, "%s", name ? name : "kthread");
  {
    std::lock_guard<std::mutex> lk(moduleContextMutex);
    // The thread belongs to the module whose init or exit is running, which is how stopThreads
    // finds it later.
    t->module = moduleContext;
  }
  {
    std::lock_guard<std::mutex> lk(threadsMutex);
    t->id = nextThreadId++;
    threads[t->id] = t;
  }
  // A raw pointer is enough for the new thread: the map keeps the record alive until after the
  // join.
  kThread* raw = t.get();
  try {
    t->thread = std::thread([raw, fn, arg] {
      selfThread = raw;
      kSetCurrent(raw->task.get());
      fn(arg);
      raw->finished = true;
    });
  } catch (const std::system_error&) {
    // No thread was started, so the record is taken out again and nobody tries to stop it.
    std::lock_guard<std::mutex> lk(threadsMutex);
    threads.erase(t->id);
    return -EAGAIN;
  }
  return t->id;
}

bool kthread_should_stop() { return selfThread && selfThread->stop; }

// Ids found in threads are kernel threads and get a simulated signal; other positive pids get a
// real one through kill.
int kill_proc(pid_t pid, int sig, int) {
  std::shared_ptr<kThread> t;
  {
    std::lock_guard<std::mutex> lk(threadsMutex);
    auto it = threads.find(pid);
    if (it != threads.end()) t = it->second;
  }
  if (t) {
    if (t->finished) return -ESRCH;
    t->task->lastSignal = sig;
    // Other signals wake the thread and are recorded in lastSignal, but do not ask it to stop.
    if (sig == SIGTERM || sig == SIGKILL) t->stop = true;
    kSignalTask(t->task.get());
    return 0;
  }
  // Zero and negative pids would address process groups in kill.
  if (pid <= 0) return -EINVAL;
  return kill(pid, sig) == 0 ? 0 : -errno;
}

// ---- modules ----
int ksvcLoadModule(const kModule* m) {
  std::lock_guard<std::mutex> lk(modulesMutex);
  for (const kModule* l : loadedModules)
    if (!strcmp(l->name, m->name)) return -EEXIST;
  ksvc::setModuleContext(m->name);
  int rc = m->init ? m->init() : 0;
  ksvc::setModuleContext(nullptr);
  if (rc != 0) {
    ksvc::stopThreads(m->name);  // a failed init must not leave threads behind
    return rc;
  }
  loadedModules.push_back(m);
  return 0;
}

int ksvcUnloadModule(const char* name) {
  const kModule* m = nullptr;
  {
    std::lock_guard<std::mutex> lk(modulesMutex);
    for (auto it = loadedModules.begin(); it != loadedModules.end(); ++it)
      if (!strcmp((*it)->name, name)) {
        m = *it;
        // Delisted before exit runs; m stays usable because the list holds just pointers.
        loadedModules.erase(it);
        break;
      }
    if (!m) return -ENOENT;
    ksvc::setModuleContext(m->name);
    if (m->exit) m->exit();
    ksvc::setModuleContext(nullptr);
  }
  // Threads are stopped after exit and outside modulesMutex, so one that calls ksvcModuleLoaded
  // while ending cannot block the join.
  ksvc::stopThreads(m->name);
  return 0;
}

bool ksvcModuleLoaded(const char* name) {
  std::lock_guard<std::mutex> lk(modulesMutex);
  for (const kModule* l : loadedModules)
    if (!strcmp(l->name, name)) return true;
  return false;
}

void ksvcShutdown() {
  for (;;) {
    const char* last = nullptr;
    {
      // Just the name is read under the lock, since ksvcUnloadModule takes it itself. Taking the
      // last entry each time unloads in reverse load order.
      std::lock_guard<std::mutex> lk(modulesMutex);
      if (!loadedModules.empty()) last = loadedModules.back()->name;
    }
    if (!last) break;
    ksvcUnloadModule(last);
  }
  // Threads started outside any module are left at this point; nullptr matches them all.
  ksvc::stopThreads(nullptr);
  ksvc::stopTimerThread();
  ksvc::dropAllTimers();
  ksvc::dropAllNodes();
  ksvc::dropAllSymbols();
}

// ---- inter-module symbols ----
void inter_module_register(const char* name, const kModule* owner, const void* data) {
  std::lock_guard<std::mutex> lk(symbolsMutex);
  // The first registration wins; a duplicate is logged and dropped.
  if (symbols.count(name)) {
    printk("<3>inter_module_register: duplicate im_name '%s'\n", name);
    return;
  }
  symbols[name] = symbol{data, owner, 0};
}

void inter_module_unregister(const char* name) {
  std::lock_guard<std::mutex> lk(symbolsMutex);
  auto it = symbols.find(name);
  if (it == symbols.end()) {
    printk("<3>inter_module_unregister: no entry for '%s'\n", name);
    return;
  }
  // Remaining users cause a log line but do not stop the removal.
  if (it->second.uses > 0) printk("<3>inter_module_unregister: '%s' still in use (%d)\n", name, it->second.uses);
  symbols.erase(it);
}

// Each successful get needs one inter_module_put with the same name.
const void* inter_module_get(const char* name) {
  std::lock_guard<std::mutex> lk(symbolsMutex);
  auto it = symbols.find(name);
  if (it == symbols.end()) return nullptr;
  it->second.uses++;
  return it->second.data;
}

void inter_module_put(const char* name) {
  std::lock_guard<std::mutex> lk(symbolsMutex);
  auto it = symbols.find(name);
  if (it == symbols.end() || it->second.uses == 0) {
    printk("<3>inter_module_put: no entry for '%s'\n", name);
    return;
  }
  it->second.uses--;
}

// Gives -1 for an unknown name, to tell it from a known symbol with no users.
int inter_module_uses(const char* name) {
  std::lock_guard<std::mutex> lk(symbolsMutex);
  auto it = symbols.find(name);
  return it == symbols.end() ? -1 : it->second.uses;
}

namespace ksvc {
void dropAllSymbols() {
  std::lock_guard<std::mutex> lk(symbolsMutex);
  symbols.clear();
}
}  // namespace ksvc
