// The monotonic millisecond clock and its virtual stand-in for tests.
#include "common/clock.h"

#include <atomic>
#include <ctime>

namespace {
// Supplies the time in milliseconds, from the monotonic clock or, while virtualOn is set, from a
// counter that moves only when told to.
std::atomic<bool> virtualOn{false};
std::atomic<int64_t> virtualNowMs{0};
}  // namespace

int64_t clockNowMs() {
  if (virtualOn.load(std::memory_order_acquire)) return virtualNowMs.load(std::memory_order_acquire);
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void clockUseVirtual(int64_t startMs) {
  virtualNowMs.store(startMs, std::memory_order_release);
  // Set after the start value is stored, so a reader that sees the flag also sees that value.
  virtualOn.store(true, std::memory_order_release);
}

void clockAdvanceMs(int64_t ms) {
  // Steps of zero or less are ignored, so an advance can't turn time back.
  if (ms > 0) virtualNowMs.fetch_add(ms, std::memory_order_acq_rel);
}

void clockUseReal() { virtualOn.store(false, std::memory_order_release); }

bool clockIsVirtual() { return virtualOn.load(std::memory_order_acquire); }
