#include "testsupport/sandbox.h"

#include <unistd.h>

#include "testsupport/process.h"

namespace testsupport {

std::string whyNoSandbox() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not available";
  if (run({"/usr/bin/unshare", geteuid() == 0 ? "-mn" : "-rmn", "/bin/true"}, nullptr) != 0)
    return "cannot make mount and network namespaces here";
  return "";
}

std::vector<std::string> enterNamespaces(const std::string& pid, const std::vector<std::string>& flags) {
  std::vector<std::string> argv = {"/usr/bin/nsenter", "-t", pid};
  if (geteuid() != 0) argv.push_back("-U");
  argv.insert(argv.end(), flags.begin(), flags.end());
  if (geteuid() != 0) argv.push_back("--preserve-credentials");
  return argv;
}

}  // namespace testsupport
