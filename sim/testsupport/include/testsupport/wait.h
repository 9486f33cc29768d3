// Waiting for a condition instead of sleeping for a guessed time.
#pragma once
#include <functional>

namespace testsupport {

// Checks `cond` until it holds or `seconds` have passed (checking again every
// few milliseconds). True when it held, false at the deadline.
bool waitFor(const std::function<bool()>& cond, double seconds);

}  // namespace testsupport
