// Network facts of the configuration: lease, gateway checks, broadcast.
#include "hw/netcfg.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "hw/cfgcheck.h"
#include "hw/config.h"
#include "hw/machine.h"
#include "hw/oem.h"

// Checks that gateways lie on the configured subnets, derives broadcast addresses, and copies a
// DHCP lease into the configuration. Addresses are 32-bit numbers in host byte order, and a
// gateway of 0 means none. dhcpUpdate ties this together: it reads a lease file or else the
// kernel's boot log, sets the address items, then recomputes and verifies what depends on them.
// The lease's router is kept in dhcpDefGateway, apart from the configured gateway, and is 0 when
// the lease names none.
uint32_t dhcpDefGateway = 0;

namespace {
bool onSubnet(uint32_t address, uint32_t ip, uint32_t mask) { return (address & mask) == (ip & mask); }

// A dotted quad from a lease table; false when absent or not exactly one.
bool leaseAddress(tfTable_t lease, const char* key, uint32_t* value) {
  in_addr address{};
  if (!tfIsDefined(lease, key) || inet_pton(AF_INET, tfGet(lease, key), &address) != 1) return false;
  *value = ntohl(address.s_addr);
  return true;
}

// The lease's DNS list: trimmed, each run of blanks one comma.
std::string dnsList(const char* text) {
  std::string out;
  bool blank = false;
  for (const char* p = trimL(text); *p; p++) {
    if (*p == ' ' || *p == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ',';
    blank = false;
    out += *p;
  }
  return out;
}


// A network-booted development unit (root=/dev/nfs) has no lease: its kernel
// configured eth0 itself and said how in its log, in the lines after
// "IP-Config: Complete:". Their gw=, addr= and mask= items become the lease's
// router, ip and subnet. False on any other unit.
bool kernelIpConfig(tfTable_t& lease) {
  char* line = readFirstLine(unitPath("/proc/cmdline").c_str());
  const bool nfsRoot = line && std::strstr(line, "root=/dev/nfs");
  std::free(line);
  if (!nfsRoot) return false;
  const std::string saved = unitPath("/tmp/kdhcp");
  // The first sed keeps the block from the Complete line up to a line starting with ip_; the
  // second drops that first line and keeps the three after it.
  const std::string command = shellQuote(machineCommand("dmesg")) + " | sed -ne '/^IP-Config: Complete:/,/^ip_/p' | sed -ne '2,4p' > " +
                              shellQuote(saved);
  systemXS(command.c_str());
  std::ifstream in(saved);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(saved.c_str());
  const struct {
    std::string_view item;
    const char* key;
  } items[] = {{"gw=", "router"}, {"addr=", "ip"}, {"mask=", "subnet"}};
  for (const auto& i : items) {
    // An item starts the text or follows a blank or a comma ("gw=" is not "nogw=").
    size_t at = text.find(i.item);
    while (at != std::string::npos && at > 0 && text[at - 1] != ' ' && text[at - 1] != ',' && text[at - 1] != '\n')
      at = text.find(i.item, at + 1);
    if (at == std::string::npos) continue;
    const size_t start = at + i.item.size();
    // The value runs to the next comma or newline. With neither, find_first_of gives npos and
    // substr stops at the end of the text.
    const std::string value = text.substr(start, text.find_first_of(",\n", start) - start);
    tfSet(lease, i.key, value.c_str());
  }
  return true;
}
}  // namespace

void recalcBCast(int second) {
  cfgSetN("bcast", cfgGetN("ip") | ~cfgGetN("netmask"));
  if (second) cfgSetN("bcast2", cfgGetN("ip2") | ~cfgGetN("netmask2"));
}

// Returns 1 when the gateways fit and 0 when not, unlike checkGateways, where 0 is success.
// message may be null when just the verdict matters, and is written on failure only.
int verifyNetworkConfig(char* message, size_t size) {
  struct pair {
    const char *gateway, *mask, *ip;
  };
  for (const pair& p : {pair{"gateway1", "netmask", "ip"}, pair{"gateway2", "netmask2", "ip2"}}) {
    const uint32_t gw = cfgGetN(p.gateway), mask = cfgGetN(p.mask), ip = cfgGetN(p.ip);
    if (gw && !onSubnet(gw, ip, mask)) {
      if (message) {
        // Copied first, so that the second ipToStr in the same call cannot disturb this text.
        std::string g = ipToStr(gw);
        std::snprintf(message, size, "Gateway router (%s) is not on same subnet as this machine (%s).", g.c_str(),
                      ipToStr(ip & mask));
      }
      return 0;
    }
  }
  const uint32_t gw = cfgGetN("gateway");
  if (gw == 0 || onSubnet(gw, cfgGetN("ip"), cfgGetN("netmask"))) return 1;
  if (hasEthernetOption && onSubnet(gw, cfgGetN("ip2"), cfgGetN("netmask2"))) return 1;
  if (message)
    std::snprintf(message, size,
                  hasEthernetOption ? "Default gateway router (%s) is not on either subnet of this machine."
                                    : "Default gateway router (%s) is not on same subnet as this machine.",
                  ipToStr(gw));
  return 0;
}

// Returns 0, or -1 with the first problem found. *reason then points to a string literal, so it
// needs no freeing; on success it is left untouched.
int checkGateways(const char** reason) {
  const uint32_t ip = cfgGetN("ip"), mask = cfgGetN("netmask"), gw1 = cfgGetN("gateway1"), gw = cfgGetN("gateway");
  const char* why = nullptr;
  if (gw1 && !onSubnet(gw1, ip, mask)) {
    why = "LAN Gateway router is not on same subnet as this machine? Impossible. Please correct either the IP "
          "address, the gateway or the netmask.";
  } else if (hasEthernetOption) {
    const uint32_t ip2 = cfgGetN("ip2"), mask2 = cfgGetN("netmask2"), gw2 = cfgGetN("gateway2");
    // Two unset ports, both 0, count as equal too.
    if (ip2 == ip)
      why = "Do not configure both ports to the same IP address. It doesn't work. Change one or both IP addresses.";
    else if (gw2 && !onSubnet(gw2, ip2, mask2))
      why = "WAN Gateway router is not on same subnet as this machine? Impossible. Please correct either the IP "
            "address, the gateway or the netmask.";
    else if (gw && !onSubnet(gw, ip, mask) && !onSubnet(gw, ip2, mask2))
      why = "DEFAULT Gateway router is not on either subnet defined (LAN nor WAN)? Please correct either the IP "
            "address(es), the default gateway value or the netmask(s).";
  } else if (gw && !onSubnet(gw, ip, mask)) {
    why = "DEFAULT Gateway router is not on same subnet as this machine? Please correct either the IP address, the "
          "default gateway or the netmask.";
  }
  if (!why) return 0;
  if (reason) *reason = why;
  return -1;
}

int dhcpUpdate(int save) {
  // Kept between calls, hence emptied before use as well as at the end.
  static tfTable_t lease{};
  tfResetAll(lease);
  const char* file = cfgGetN("bridgeEnable") ? DHCP_LEASE_BR0 : DHCP_LEASE_ETH0;
  // If neither source yields a lease, the configuration stays as it was.
  if (tfReadFile(lease, unitPath(file).c_str()) != 0 && !kernelIpConfig(lease)) return -1;
  struct {
    const char *leaseKey, *cfgKey;
  } const addresses[] = {{"broadcast", "bcast"}, {"ip", "ip"}, {"subnet", "netmask"}, {"logsvr", "syslog"}};
  for (const auto& a : addresses) {
    uint32_t value;
    if (leaseAddress(lease, a.leaseKey, &value)) cfgSetN(a.cfgKey, value);
  }
  // Cleared before the check below: a gateway1 left from another subnet would make
  // verifyNetworkConfig fail and cost the default gateway.
  cfgSetN("gateway1", 0);
  uint32_t router = 0;
  dhcpDefGateway = leaseAddress(lease, "router", &router) ? router : 0;
  uint32_t unused;
  // Needs the ip and netmask set above; a lease without a usable broadcast address gets one
  // computed from them.
  if (!leaseAddress(lease, "broadcast", &unused)) recalcBCast(0);
  if (!verifyNetworkConfig(nullptr)) cfgSetN("gateway", 0);
  if (tfIsDefined(lease, "dns")) cfgSet("dns", dnsList(tfGet(lease, "dns")).c_str());
  // The lease comes from any DHCP server on the LAN: its domain passes the
  // same check as one typed into the settings, or is not taken.
  if (tfIsDefined(lease, "domain")) {
    if (const char* bad = cfgCheckValue("dnsDomain", tfGet(lease, "domain")))
      logIt(LOG_PRIO_LOCAL0_ERR, "DHCP lease: domain not taken: %s", bad);
    else
      cfgSet("dnsDomain", tfGet(lease, "domain"));
  }
  tfResetAll(lease);
  // A failed save returns -1 although the new values have already been set.
  if (save && updateCfgSave() != 0) return -1;
  return 0;
}
