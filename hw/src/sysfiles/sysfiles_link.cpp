// Applying the configured link modes (`link`, `link2`) to eth0 and eth1.
#include <cstdio>

#include "common/log.h"
#include "common/tf.h"
#include "hw/oem.h"
#include "hw/sysfiles.h"

void updateSetLinkSpeeds() {
  int channel = netphyOpen();
  if (channel < 0) _pdie("updateSetLinkSpeeds", "MAC address check");
  int interfaces = hasEthernetOption ? 2 : 1;
  for (int i = 0; i < interfaces; ++i) {
    char ifname[16];  // room for any int, as the compiler cannot see i < 2
    std::snprintf(ifname, sizeof ifname, "eth%d", i);
    if (netphySet(channel, ifname, netphyLinkFromConfig(cfgGetN(i == 0 ? "link" : "link2"))) != 0) {
      std::fprintf(stderr, "eth%d: ", i);
      std::perror("ioctl(SIOCETHTOOL:SSET)");
    }
  }
  netphyClose(channel);
}
