// The system log is cut back once it has grown to LOG_TRUNCATE_SIZE.
#include <sys/stat.h>

#include "common/unitroot.h"
#include "common/util.h"
#include "hw/netcfg.h"

void houseKeeping() {
  struct stat st;
  if (::stat(unitPath("/var/log/messages").c_str(), &st) != 0) return;  // no log yet is fine
  if (st.st_size >= static_cast<off_t>(LOG_TRUNCATE_SIZE)) systemX("truncate-log");
}
