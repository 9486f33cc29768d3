// Sandboxed units (the launcher's whole unit in namespaces of its own) in
// tests: whether this machine can run one, and commands run inside it.
#pragma once
#include <string>
#include <vector>

namespace testsupport {

// Why this machine cannot run a sandboxed unit (no FUSE, no mount, network
// and process-id namespaces), or "" when it can.
std::string whyNoSandbox();

// The start of an argv that runs a command in the namespaces of process
// `pid` named by nsenter's `flags` ("-m", "-n"), and in its user namespace
// too when the test is not root (and in its process-id namespace with "-m");
// the command's own words follow.
std::vector<std::string> enterNamespaces(const std::string& pid, const std::vector<std::string>& flags);

}  // namespace testsupport
