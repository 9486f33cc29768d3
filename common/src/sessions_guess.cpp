// The forced delay of password guesses. Guesses take turns unit-wide: each
// one reserves the next free turn in a small shared file and is checked only
// when that turn comes, the next turn then lying one second per failed login
// later (eight at most). Guesses sent in parallel thus wait in line instead of
// all being checked at once, and a line longer than kMaxQueueMs is refused
// outright, so that it drains soon after a burst and the rightful user's own
// login is checked within seconds again.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

#include "common/clock.h"
#include "common/unitroot.h"
#include "sessions_internal.h"

namespace {

constexpr const char* kTurnsPath = "/var/login-turns.bin";  // unit path, mode 0600
constexpr int64_t kMaxDelayMs = 8000;
constexpr int64_t kMaxQueueMs = 20000;

int64_t localNextTurn = 0;        // when the shared file cannot be had
int64_t* nextTurnMs = nullptr;    // the earliest time the next guess is checked

int64_t* turns() {
  if (nextTurnMs) return nextTurnMs;
  const std::string path = unitPath(kTurnsPath);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  void* p = MAP_FAILED;
  if (fd >= 0 && ::ftruncate(fd, sizeof(int64_t)) == 0)
    p = ::mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (fd >= 0) ::close(fd);
  nextTurnMs = p == MAP_FAILED ? &localNextTurn : static_cast<int64_t*>(p);
  return nextTurnMs;
}

int64_t delayMsFor(uint32_t failures) { return std::min<int64_t>(int64_t(failures) * 1000, kMaxDelayMs); }

uint32_t failures() { return __atomic_load_n(&usesHeader()->failedLogins, __ATOMIC_ACQUIRE); }

// Moves the next turn to at least `at`.
void pushNextTurn(int64_t at) {
  int64_t* next = turns();
  int64_t seen = __atomic_load_n(next, __ATOMIC_ACQUIRE);
  while (seen < at && !__atomic_compare_exchange_n(next, &seen, at, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
}

}  // namespace

void usesDetachTurns() {
  if (nextTurnMs && nextTurnMs != &localNextTurn) ::munmap(nextTurnMs, sizeof(int64_t));
  nextTurnMs = nullptr;
}

int64_t usesTakeGuessTurn() {
  int64_t* next = turns();
  const int64_t now = clockNowMs();
  int64_t seen = __atomic_load_n(next, __ATOMIC_ACQUIRE);
  for (;;) {
    int64_t turn = std::max(seen, now);
    // Further ahead than any reservation reaches: left from before the clock
    // started again (a restart of the unit), not a line of waiting guesses.
    if (turn - now > kMaxQueueMs + kMaxDelayMs) turn = now;
    if (turn - now > kMaxQueueMs) return -1;
    // Until its check is done, this guess is taken for one more failure.
    const int64_t after = turn + delayMsFor(failures() + 1);
    if (__atomic_compare_exchange_n(next, &seen, after, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return turn - now;
  }
}

int usesForcedDelay() {
  const int64_t waitMs = usesTakeGuessTurn();
  if (waitMs < 0) return -1;
  if (waitMs == 0) return 0;
  if (clockIsVirtual()) {
    clockAdvanceMs(waitMs);
    return 0;
  }
  timespec left{static_cast<time_t>(waitMs / 1000), static_cast<long>(waitMs % 1000) * 1000000};
  while (::nanosleep(&left, &left) < 0 && errno == EINTR) {
  }
  return 0;
}

uint32_t usesForcedDelaySeconds() { return static_cast<uint32_t>(delayMsFor(failures()) / 1000); }

void usesBadGuess(int bad) {
  sessionsHeader_t* h = usesHeader();
  if (!bad) {
    __atomic_store_n(&h->failedLogins, 0u, __ATOMIC_RELEASE);
    return;
  }
  const uint32_t count = __atomic_add_fetch(&h->failedLogins, 1u, __ATOMIC_ACQ_REL);
  pushNextTurn(clockNowMs() + delayMsFor(count));
}
