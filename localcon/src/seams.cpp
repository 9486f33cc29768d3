// What later parts of the local console provide: the lightpen adapter.
#include "common/seam.h"
#include "localcon.h"

void lightpenSetup() {}
void lightpenMoveTo(int, int, int) { seamNotBuilt("the lightpen adapter"); }
void lightpenSetVideo(const vmode_t&) {}
