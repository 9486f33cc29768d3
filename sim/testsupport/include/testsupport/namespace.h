// A private mount namespace for the test process, so that the FUSE mounts of
// the simulated board are never seen by the machine.
#pragma once
#include <string>

namespace testsupport {

// Moves the test process into a private mount namespace (once; with a user
// namespace when it is not root). "" or the reason it cannot.
std::string privateNamespace();

// Whether something is mounted at `dir` (per /proc/self/mountinfo).
bool mountedAt(const std::string& dir);

}  // namespace testsupport
