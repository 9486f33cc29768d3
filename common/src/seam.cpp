// Reports a feature that is not built yet, once per feature and process.
#include "common/seam.h"

#include "common/log.h"

#include <mutex>
#include <set>
#include <string>

int seamNotBuilt(std::string_view feature) {
  static std::mutex lock;
  static std::set<std::string, std::less<>> said;
  {
    std::lock_guard guard(lock);
    if (!said.emplace(feature).second) return -1;
  }
  logIt(LOG_PRIO_LOCAL0_NOTICE, "%.*s is not built yet", static_cast<int>(feature.size()), feature.data());
  return -1;
}
