// Seams for the network services (see netseams.h).
#include "netseams.h"

#include "common/seam.h"

// The DHCP and broadcast calls pass the seam's own result on, while the gateway check drops it and
// answers 1.
void menuHouseKeeping() { seamNotBuilt("network housekeeping"); }
int menuDhcpUpdate(int) { return seamNotBuilt("the DHCP lease take-over"); }
int menuRecalcBCast(int) { return seamNotBuilt("the broadcast address recalculation"); }
int menuVerifyNetworkConfig(std::string*) {
  seamNotBuilt("the gateway check");
  return 1;
}
