#include "testsupport/wait.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace testsupport {

bool waitFor(const std::function<bool()>& cond, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Quick conditions are seen within a millisecond; slow checks (a control
  // command, a process) are not repeated more than a hundred times a second.
  auto pause = std::chrono::microseconds(250);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
  return true;
}

}  // namespace testsupport
