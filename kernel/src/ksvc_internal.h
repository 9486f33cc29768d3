// Shared internals of the kernel-services layer: the big lock's mutex, waking
// sleepers, and the clock's conversions.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include "ksvc/ksvc.h"

namespace ksvc {
// The big lock.
std::mutex& bigMutex();
// Wakes every sleeping task so it re-checks its condition and its deadline
// (the clock changed); big lock held.
void wakeSleepers();
// Takes the big lock (one level) only if it is free or already ours.
bool tryBigLock();
// Called after the big lock was released: wakes the timer thread if it waits for it.
void bigLockReleased();
// Real-clock time at which `j` jiffies are reached.
std::chrono::steady_clock::time_point realTimeOf(unsigned long j);
// Runs timers due at `now`; big lock held.
void runDueTimers(unsigned long now);
// Stops the real-clock timer thread (not with the big lock held).
void stopTimerThread();
void dropAllTimers();
// Kernel threads: name of the module being loaded or unloaded ("" outside).
void setModuleContext(const char* name);
void stopThreads(const char* moduleName /* nullptr = all */);
void dropAllNodes();
void dropAllSymbols();
}  // namespace ksvc
