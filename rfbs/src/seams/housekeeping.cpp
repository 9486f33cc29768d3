// Stand-in for the board library's periodic gratuitous ARP: says once that
// it is missing. The log truncation after a child ended is the library's own
// houseKeeping (hw/netcfg.h).
#include "common/seam.h"
#include "seams/seams.h"

void houseKeepingSecond() { seamNotBuilt("network housekeeping"); }
