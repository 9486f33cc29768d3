/*
 * Gives the test process a mount namespace of its own, so that tests can mount without touching
 * the machine, and tells whether something is mounted on a directory.
 */
#include "testsupport/namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace testsupport {

// Runs once and remembers the answer, "" or the reason. Call it before starting threads: unshare
// moves only the calling thread, and the kernel refuses a new user namespace to a process with
// several.
std::string privateNamespace() {
  static const std::string reason = []() -> std::string {
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not available";
    if (unshare(CLONE_NEWNS) != 0) {
      // Read before unshare: in the new user namespace they show as unmapped ids until the maps
      // are written.
      uid_t uid = geteuid();
      gid_t gid = getegid();
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + strerror(errno);
      // Without privileges, the kernel accepts a gid_map only after setgroups is denied.
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    // Stops mount events from passing between this namespace and the one it was copied from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("cannot make / private: ") + strerror(errno);
    return "";
  }();
  return reason;
}

bool mountedAt(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  // The blanks on both sides make it a whole field: "/tmp/a" does not match "/tmp/ab".
  while (std::getline(in, line))
    if (line.find(" " + dir + " ") != std::string::npos) return true;
  return false;
}

}  // namespace testsupport
