// The network summary page of the local OSD.
#include <cstdio>
#include <string>

#include "common/tf.h"
#include "common/util.h"
#include "hw/config.h"
#include "hw/netcfg.h"
#include "hw/oem.h"
#include "hw/osd.h"

namespace {
constexpr int ATTR_TEXT = 7, ATTR_URL = 2;

std::string address(const char* key) { return ipToStr(cfgGetN(key)); }

// The lease's default router stands for the LAN's default gateway only: the
// WAN's gateway is always the configured one.
std::string gatewayText(const char* key, bool leased) {
  const uint32_t value = leased && dhcpDefGateway ? dhcpDefGateway : cfgGetN(key);
  return value ? ipToStr(value) : "n/a";
}

std::string portSuffix(const char* key) {
  const uint32_t port = cfgGetN(key);
  return port == 443 ? "" : ":" + std::to_string(port);
}

std::string ethernetText() {
  uint8_t mac[6] = {};
  netifHwAddr("eth0", mac);
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}
}  // namespace

void genNetworkSummary(int chan, int y) {
  readConfigUpdate();
  if (cfgGetN("dhcpEnable")) dhcpUpdate(0);
  else dhcpDefGateway = 0;
  const bool wan = hasEthernetOption && cfgGetN("bridgeEnable") == 0;

  mtvDraw(chan, 1, y + 2, ATTR_TEXT, "Enter this web URL:");
  const std::string own = ipToStr(oemGetEth0Addr());
  // Port 0: the unit serves no https there, and an address with ":0" would lead nowhere.
  if (cfgGetN("httpsPort"))
    mtvDraw(chan, 4, wan ? y + 3 : y + 4, ATTR_URL, "https://%s%s", own.c_str(), portSuffix("httpsPort").c_str());
  if (wan && cfgGetN("https2Port"))
    mtvDraw(chan, 4, y + 4, ATTR_URL, "https://%s%s", address("ip2").c_str(), portSuffix("https2Port").c_str());

  const struct {
    const char* label;
    std::string value;
  } rows[] = {
      {"     DHCP", cfgGetN("dhcpEnable") ? "Yes" : "No"},
      {" LAN addr", address("ip")},
      {"  Netmask", address("netmask")},
      {"  Gateway", gatewayText("gateway", true)},
      {" Ethernet", ethernetText()},
      {" WAN addr", address("ip2")},
      {"W Netmask", address("netmask2")},
      {"W Gateway", gatewayText("gateway2", false)},
  };
  int row = wan ? y + 6 : y + 7;
  for (const auto& r : rows) {
    mtvDraw(chan, 1, row++, ATTR_TEXT, "%s: %s", r.label, r.value.c_str());
    if (!wan && std::string(r.label) == " Ethernet") break;
  }
}
