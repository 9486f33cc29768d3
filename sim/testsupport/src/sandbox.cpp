#include "testsupport/sandbox.h"

#include <unistd.h>

#include <algorithm>

#include "testsupport/process.h"

namespace testsupport {

std::string whyNoSandbox() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not available";
  if (run({"/usr/bin/unshare", geteuid() == 0 ? "-mnp" : "-rmnp", "--fork", "--mount-proc", "/bin/true"}, nullptr) != 0)
    return "cannot make mount, network and process-id namespaces here";
  return "";
}

std::vector<std::string> enterNamespaces(const std::string& pid, const std::vector<std::string>& flags) {
  std::vector<std::string> argv = {"/usr/bin/nsenter", "-t", pid};
  if (geteuid() != 0) argv.push_back("-U");
  argv.insert(argv.end(), flags.begin(), flags.end());
  // The unit's mount namespace holds a /proc of its own process-id namespace:
  // a command that enters the one enters the other too, so that its /proc
  // (and /proc/self) is its own.
  if (std::find(flags.begin(), flags.end(), "-m") != flags.end()) argv.push_back("-p");
  if (geteuid() != 0) argv.push_back("--preserve-credentials");
  return argv;
}

}  // namespace testsupport
