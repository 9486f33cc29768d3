// Regenerating every system file from the configuration table, in a fixed
// order, and optionally re-running the network start script.
#include <cstdio>
#include <string>

#include "common/log.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "config/config_store.h"
#include "hw/config.h"
#include "hw/sysfiles.h"

namespace {
// The mirror is replaced by rename under the save lock, like a save's.
int writeMirror() {
  CfgLock lock(true);
  const std::string path = unitPath(VAR_CONFIG_FILE);
  if (cfgWriteFile(path.c_str()) == 0) return 0;
  perror(path.c_str());
  return -1;
}
}  // namespace

int updateCfgFiles(int runNetwork) {
  // Every writer runs whatever the others did; each reports its own failure.
  int (*const writers[])() = {updateCfgShell, updateSNMP, updateStunnel, updateFirewall,
                              updateDNS,      writeMirror, updateCfgPasswd};
  int result = 0;
  for (auto writer : writers)
    if (writer() != 0) result = -1;

  if (runNetwork) {
    const std::string script = unitPath(RC_NETWORK);
    const char* const argv[] = {script.c_str(), nullptr};
    int status = systemXArgv(argv, -1, -1);
    if (status != 0) logIt(LOG_PRIO_LOCAL0_ERR, "%s ended with status %d", RC_NETWORK, status);
  }
  return result;
}
