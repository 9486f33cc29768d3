// The one monotonic millisecond clock every timer and time-out in the programs
// reads. Tests switch it to a virtual clock they advance by hand, so waiting
// code runs instantly and exactly.
#pragma once
#include <cstdint>

// Milliseconds on a monotonic clock (real: CLOCK_MONOTONIC; virtual: the value
// set by clockUseVirtual plus every clockAdvanceMs since).
int64_t clockNowMs();

// Switches to the virtual clock, starting at startMs. For tests.
void clockUseVirtual(int64_t startMs);
// Moves the virtual clock forward by ms (no effect on the real clock).
void clockAdvanceMs(int64_t ms);
// Switches back to the real clock.
void clockUseReal();
// True while the virtual clock is in use.
bool clockIsVirtual();
