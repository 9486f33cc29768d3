// Stand-in for snapshot and thumbnail images. The snapshot child answers
// nothing and closes (the asking side sees the connection end with no image,
// as for any failed snapshot); no thumbnail child is made.
#include <unistd.h>

#include "common/seam.h"
#include "rfbs/snapshot.h"

void pngStart(int fd) {
  seamNotBuilt("the snapshot service");
  close(fd);
}

pid_t pngthumbDoit(int) { return seamNotBuilt("the thumbnail image"); }
