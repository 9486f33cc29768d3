// Still pictures of the screen: PNG and BMP images of the screen record, the
// snapshot child that serves one on the snapshot socket, the thumbnail child
// that keeps "/var/thumbnail.png" fresh, and the status pictures shown when
// there is no video.
#pragma once
#include <sys/types.h>

#include "common/channels.h"
#include "rfbs/blt.h"

// The thumbnail (THUMBNAIL_FILE) is written here first, then renamed into place.
inline constexpr const char* THUMBNAIL_TEMP = "/var/thumbnail.png.tmp";

// The snapshot child ("PNG"): reads the request byte (500 ms), writes the
// image to the socket and closes it. A request that does not arrive ends
// the child.
void pngStart(int fd);
// Forks the thumbnail child ("PTHU"), which starts after delay seconds and
// replaces the thumbnail file atomically; returns its process id, or -1 when
// no child was made. While an earlier thumbnail child still runs no second
// one is made (-1).
pid_t pngthumbDoit(int delay);
// Called by the main process for every child it reaps.
void pngthumbReaped(pid_t pid);

// The PNG scales: 1, 2, 4, 8, 16 stay; 6, 7, 9..12 give 8; 13..15 give 16;
// anything else 4.
int pngNormaliseScale(int scale);
// One PNG of the picture reduced by the scale (the status picture, 256 x
// 192, when there is no video) to fd; 0 with the image size, or -1.
int pngWrite(int fd, int scale, int* width, int* height);
// One BMP of the picture at full size (or of the status picture): 0 or -1.
int bmpWrite(int fd);

// The status picture: two lines of red 24-pixel text on black, centred.
// fit: sized to the text in whole tiles; else 256 x 192. 0 or -1.
int pngStatusBlt(blt_t** img, const char* first, const char* second, int fit);
// The same with the two lines of a video status.
int statusMessageBlt(blt_t** img, int status, int fit);
