// The event loop: descriptors polled level-triggered, timers kept in arming
// order and run from clockNowMs(). Single-threaded; handlers may register,
// remove and re-arm anything, including themselves.
#include "common/mux.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "common/clock.h"
#include "common/log.h"

namespace {

struct FdEntry {
  int fd;
  muxFdHandler_t handler;
  void* arg;
  uint64_t registration;  // tells a replaced or re-registered fd from the one polled
};

struct Timer {
  int64_t dueMs;
  int periodMs;
  bool oneShot;
  muxTimerHandler_t handler;
  void* arg;
  uint64_t armed;  // arming order: ties on dueMs run in this order; also the timer's id
};

struct MuxState {
  std::vector<FdEntry> fds;
  std::vector<Timer> timers;
  uint64_t nextRegistration = 1;
  uint64_t nextArmed = 1;
};

MuxState& mux() {
  static MuxState state;
  return state;
}

FdEntry* findFd(int fd) {
  for (auto& e : mux().fds)
    if (e.fd == fd) return &e;
  return nullptr;
}

Timer* findTimer(uint64_t armed) {
  for (auto& t : mux().timers)
    if (t.armed == armed) return &t;
  return nullptr;
}

struct RunResult {
  int ran = 0;
  int64_t mostOverdueMs = 0;
};

// Runs every timer that was armed before this call and is due at nowMs, each
// at most once, ordered by due time and then arming order. A periodic timer is
// moved on by whole periods from its previous due time (so it never drifts);
// periods missed entirely while the process was busy are dropped.
RunResult runDueTimers(int64_t nowMs) {
  RunResult result;
  const uint64_t armedBefore = mux().nextArmed;
  std::vector<std::pair<int64_t, uint64_t>> due;
  for (const auto& t : mux().timers)
    if (t.dueMs <= nowMs && t.armed < armedBefore) due.emplace_back(t.dueMs, t.armed);
  std::sort(due.begin(), due.end());

  for (const auto& [dueMs, id] : due) {
    Timer* t = findTimer(id);
    if (!t) continue;  // deleted by an earlier handler of this round
    const muxTimerHandler_t handler = t->handler;
    void* const arg = t->arg;
    if (t->oneShot) {
      // Gone before the handler runs, so the handler may arm a fresh one.
      std::erase_if(mux().timers, [armed = id](const Timer& x) { return x.armed == armed; });
    } else {
      int64_t next = t->dueMs + t->periodMs;
      if (next <= nowMs) next += ((nowMs - next) / t->periodMs + 1) * t->periodMs;
      t->dueMs = next;
    }
    result.mostOverdueMs = std::max(result.mostOverdueMs, nowMs - dueMs);
    ++result.ran;
    handler(arg);
  }
  return result;
}

// Calls the handlers of the descriptors poll() reported; an entry removed or
// replaced by an earlier handler of this round is skipped.
int dispatchFds(const std::vector<pollfd>& polled, const std::vector<uint64_t>& registrations) {
  int ran = 0;
  for (size_t i = 0; i < polled.size(); ++i) {
    const short ev = polled[i].revents;
    if (!ev) continue;
    FdEntry* e = findFd(polled[i].fd);
    if (!e || e->registration != registrations[i]) continue;
    if (ev & POLLNVAL) {
      // Closed without muxRemoveFd: nothing can ever be read, so forget it
      // rather than spin on it.
      logIt(LOG_PRIO_LOCAL0_ERR, "mux: descriptor %d was closed while registered", e->fd);
      muxRemoveFd(e->fd);
      continue;
    }
    const muxFdHandler_t handler = e->handler;
    void* const arg = e->arg;
    ++ran;
    handler(polled[i].fd, arg);
  }
  return ran;
}

}  // namespace

void muxSetup() {
  mux().fds.clear();
  mux().timers.clear();
}

int muxRegisterFd(int fd, muxFdHandler_t handler, void* arg) {
  if (fd < 0 || !handler) return -1;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    logIt(LOG_PRIO_LOCAL0_ERR, "muxRegisterFd: descriptor %d: %s", fd, strerror(errno));
    return -1;
  }
  const uint64_t registration = mux().nextRegistration++;
  if (FdEntry* e = findFd(fd)) {
    *e = FdEntry{fd, handler, arg, registration};
  } else {
    mux().fds.push_back(FdEntry{fd, handler, arg, registration});
  }
  return 0;
}

void muxRemoveFd(int fd) {
  std::erase_if(mux().fds, [fd](const FdEntry& e) { return e.fd == fd; });
}

void muxTimer(int ms, int oneShot, muxTimerHandler_t handler, void* arg) {
  if (!handler) return;
  if (ms < 0) ms = 0;
  if (!oneShot && ms == 0) ms = 1;  // a zero period would run on every pass
  mux().timers.push_back(Timer{clockNowMs() + ms, ms, oneShot != 0, handler, arg, mux().nextArmed++});
}

void muxTimerDel(int oneShot, muxTimerHandler_t handler, void* arg) {
  const bool once = oneShot != 0;
  std::erase_if(mux().timers, [&](const Timer& t) {
    return t.oneShot == once && t.handler == handler && t.arg == arg;
  });
}

int muxGetCurTimeout() {
  if (mux().timers.empty()) return MUX_NO_TIMER_MS;
  int64_t nextDue = INT64_MAX;
  for (const auto& t : mux().timers) nextDue = std::min(nextDue, t.dueMs);
  const int64_t left = nextDue - clockNowMs();
  return int(std::clamp<int64_t>(left, 0, MUX_NO_TIMER_MS));
}

int muxRunOnce(int maxWaitMs) {
  std::vector<pollfd> polled;
  std::vector<uint64_t> registrations;
  polled.reserve(mux().fds.size());
  for (const auto& e : mux().fds) {
    polled.push_back(pollfd{e.fd, POLLIN, 0});
    registrations.push_back(e.registration);
  }

  int waitMs = std::min(maxWaitMs < 0 ? MUX_NO_TIMER_MS : maxWaitMs, muxGetCurTimeout());
  if (clockIsVirtual()) waitMs = 0;  // virtual time only moves when the test says so

  int ran = 0;
  const int ready = poll(polled.data(), polled.size(), waitMs);
  if (ready < 0 && errno != EINTR) {
    logIt(LOG_PRIO_LOCAL0_ERR, "muxRunOnce: poll: %s", strerror(errno));
    return -1;
  }
  if (ready > 0) ran += dispatchFds(polled, registrations);
  ran += runDueTimers(clockNowMs()).ran;
  return ran;
}

void muxLoop() {
  for (;;) muxRunOnce(MUX_NO_TIMER_MS);
}

int muxTimersOperate(int64_t* loopMarkMs) {
  const int64_t nowMs = clockNowMs();
  int64_t lateMs = 0;
  if (loopMarkMs) {
    lateMs = std::max<int64_t>(0, nowMs - *loopMarkMs);
    *loopMarkMs = nowMs;
  }
  lateMs = std::max(lateMs, runDueTimers(nowMs).mostOverdueMs);
  return int(std::min<int64_t>(lateMs, INT_MAX));
}
