// RFB sessions are not built yet: a viewer connection is told nothing and
// closed, and no slot can hold control.
#include <unistd.h>

#include "common/log.h"
#include "rfbs/session.h"

void vncInit() {}

void vncStart(int fd, const sockaddr_in*, int) {
  logIt(LOG_PRIO_LOCAL0_ERR, "rfbs: RFB sessions are not built yet");
  close(fd);
}

int vncIdleCheck(int* slot) {
  *slot = -1;
  return 0;
}
