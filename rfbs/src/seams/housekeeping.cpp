// Stand-in for the board library's network housekeeping (log truncation when
// a child ends, the periodic gratuitous ARP): says once that it is missing.
#include "common/seam.h"
#include "seams/seams.h"

void houseKeeping() { seamNotBuilt("network housekeeping"); }
void houseKeepingSecond() { seamNotBuilt("network housekeeping"); }
