// Snapshot and thumbnail images are not built yet. The snapshot child answers
// nothing and closes (the asking side sees the connection end with no image,
// as for any failed snapshot); no thumbnail child is made.
#include <unistd.h>

#include "common/log.h"
#include "rfbs/snapshot.h"

void pngStart(int fd) {
  logIt(LOG_PRIO_LOCAL0_ERR, "rfbs: snapshots are not built yet; request refused");
  close(fd);
}

pid_t pngthumbDoit(int) {
  static bool said = false;
  if (!said) logIt(LOG_PRIO_LOCAL0_NOTICE, "rfbs: thumbnails are not built yet");
  said = true;
  return -1;
}
