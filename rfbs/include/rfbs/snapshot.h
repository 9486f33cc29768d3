// Still pictures of the screen: the snapshot child, the thumbnail child and
// the status pictures shown when there is no video. The snapshot and
// thumbnail images are not built yet (rfbs/src/seams/snapshots.cpp).
#pragma once
#include <sys/types.h>

#include "rfbs/blt.h"

// The snapshot child ("PNG"): serves one request on the connected socket.
void pngStart(int fd);
// Forks the thumbnail child ("PTHU"), which starts after delay seconds;
// returns its process id, or -1 when no child was made.
pid_t pngthumbDoit(int delay);

// The status picture: two lines of red 24-pixel text on black, centred.
// fit: sized to the text in whole tiles; else 256 x 192. 0 or -1.
int pngStatusBlt(blt_t** img, const char* first, const char* second, int fit);
// The same with the two lines of a video status.
int statusMessageBlt(blt_t** img, int status, int fit);
