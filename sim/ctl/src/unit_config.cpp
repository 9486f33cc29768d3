// `boardctl config`: enters the running unit's namespaces when its device
// files are not visible from here, then loads, changes and saves the
// configuration with the same calls the unit's programs use. Programs that
// hold the configuration notice the saved copy and load it again.
#include "unit_config.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "hw/cfgcheck.h"
#include "hw/config.h"
#include "hw/netcfg.h"

// In a sanitized build: no leak check at exit. The tool enters the unit's
// mount namespace, whose /proc shows the unit's own process ids, where the
// leak checker cannot find this process's threads and fails the command.
extern "C" const char* __lsan_default_options() { return "leak_check_at_exit=0"; }

namespace {
bool sameNamespace(pid_t pid, const char* kind) {
  struct stat mine{}, theirs{};
  const std::string own = std::string("/proc/self/ns/") + kind;
  const std::string other = "/proc/" + std::to_string(pid) + "/ns/" + kind;
  return stat(own.c_str(), &mine) == 0 && stat(other.c_str(), &theirs) == 0 && mine.st_ino == theirs.st_ino &&
         mine.st_dev == theirs.st_dev;
}

bool enter(pid_t pid, const char* kind, int type, std::string* err) {
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/" + kind;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, type) != 0) {
    *err = "cannot enter the unit's " + std::string(kind) + " namespace (" + path + "): " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

// The unit's device files are in the sandbox's private mount namespace; its
// launcher records the process that holds it.
bool reachUnitDevices(const std::string& root, std::string* err) {
  if (access((root + "/dev/i2c/0").c_str(), F_OK) == 0) return true;
  std::ifstream in(root + "/run/sandbox.pid");
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) {
    *err = "the unit at " + root + " has no device files here and no sandbox record (is it running?)";
    return false;
  }
  if (!sameNamespace(pid, "user") && !enter(pid, "user", CLONE_NEWUSER, err)) return false;
  if (!enter(pid, "mnt", CLONE_NEWNS, err)) return false;
  if (access((root + "/dev/i2c/0").c_str(), F_OK) != 0) {
    *err = "the unit's device files are missing under " + root + "/dev";
    return false;
  }
  return true;
}

// Addresses are stored as numbers; they are shown as the forms show them.
void printSetting(const char* key, const char* value) {
  if (cfgIsSensitive(key))
    std::printf("%s %s\n", key, *value ? "(set, not shown)" : "(empty)");
  else if (cfgIsIPAddress(key) && *value)
    std::printf("%s=%s\n", key, ipToStr(cfgGetN(key)));
  else
    std::printf("%s=%s\n", key, value);
}

// The keys whose change the network form checks against the gateways.
bool isNetworkKey(const std::string& key) {
  for (const char* k : {"ip", "netmask", "gateway", "gateway1", "ip2", "netmask2", "gateway2"})
    if (key == k) return true;
  return false;
}
}  // namespace

int unitConfigCommand(const std::string& root, const std::vector<std::string>& args) {
  std::string err;
  if (!reachUnitDevices(root, &err)) {
    std::fprintf(stderr, "boardctl: %s\n", err.c_str());
    return 1;
  }
  unitRootSet(root);
  if (readConfig() != 0) {
    std::fprintf(stderr, "boardctl: the unit's configuration cannot be read\n");
    return 1;
  }
  if (args.empty()) {
    std::map<std::string, std::string> sorted;
    tfEntry_t* cursor = nullptr;
    const char *key = nullptr, *value = nullptr;
    while (cfgWalk(&cursor, &key, &value) == 0) sorted[key] = value;
    for (const auto& [k, v] : sorted) printSetting(k.c_str(), v.c_str());
    if (sorted.empty()) std::printf("(nothing is set: every key has its built-in default)\n");
    return 0;
  }
  const char* key = args[0].c_str();
  // Keys the unit's programs read, and any its configuration layers define.
  if (!tfKeyIsValid(key) || (!cfgIsKnownKey(key) && !cfgIsDefined(key))) {
    std::fprintf(stderr, "boardctl: '%s' is not a configuration key; did you mean '%s'?\n", key,
                 cfgNearestKey(key).c_str());
    return 1;
  }
  if (args.size() == 1) {
    printSetting(key, cfgGet(key));  // a key that is not set reads as empty, as for the programs
    return 0;
  }
  if (args[1].find('\n') != std::string::npos) {
    std::fprintf(stderr, "boardctl: a value is one line\n");
    return 1;
  }
  const cfgValueCheck check = cfgCheckSetting(args[0], args[1]);
  if (!check.problem.empty()) {
    std::fprintf(stderr, "boardctl: %s: %s\n", key, check.problem.c_str());
    return 1;
  }
  if (check.isNumber)
    cfgSetN(key, check.number);
  else
    cfgSet(key, args[1].c_str());
  const char* reason = nullptr;
  if (isNetworkKey(args[0]) && checkGateways(&reason) != 0) {
    std::fprintf(stderr, "boardctl: %s: %s Nothing changed.\n", key, reason);
    return 1;
  }
  if (updateCfgSave() != 0) {
    std::fprintf(stderr, "boardctl: saving the configuration failed\n");
    return 1;
  }
  return 0;
}
