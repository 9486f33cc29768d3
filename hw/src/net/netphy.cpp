// Link modes of the Ethernet PHYs. On the board: the kernel's ethtool set
// request. Under the simulator the interfaces are veth pairs, which take no
// link mode, so the requested mode is recorded in a file under the unit root
// after the same check that the interface exists.
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/unitroot.h"
#include "hw/sysfiles.h"

namespace {
constexpr uint32_t kAdvertiseAll = ADVERTISED_10baseT_Half | ADVERTISED_10baseT_Full | ADVERTISED_100baseT_Half |
                                   ADVERTISED_100baseT_Full | ADVERTISED_Autoneg | ADVERTISED_TP;
static_assert(kAdvertiseAll == 0xcf);

bool simulated() { return !unitRoot().empty(); }

int setOnBoard(int channel, ifreq& ifr, const netphyLink_t& link) {
  // Start from what the PHY reports so that port and PHY address stay as
  // they are; a PHY that cannot report gets the mode on a clean record.
  ethtool_cmd cmd{};
  cmd.cmd = ETHTOOL_GSET;
  ifr.ifr_data = reinterpret_cast<char*>(&cmd);
  if (::ioctl(channel, SIOCETHTOOL, &ifr) != 0) cmd = ethtool_cmd{};
  cmd.cmd = ETHTOOL_SSET;
  ethtool_cmd_speed_set(&cmd, link.speed == 100 ? SPEED_100 : SPEED_10);
  cmd.duplex = link.fullDuplex ? DUPLEX_FULL : DUPLEX_HALF;
  cmd.autoneg = link.autoneg ? AUTONEG_ENABLE : AUTONEG_DISABLE;
  cmd.advertising = link.advertising;
  return ::ioctl(channel, SIOCETHTOOL, &ifr);
}

int recordInSimulator(const char* ifname, const netphyLink_t& link) {
  char text[128];
  int length = std::snprintf(text, sizeof text, "autoneg=%s speed=%u duplex=%s advertising=0x%x\n",
                             link.autoneg ? "on" : "off", link.speed, link.fullDuplex ? "full" : "half",
                             link.advertising);
  const std::string path = unitPath(netphyRecordPath(ifname));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  bool ok = ::write(fd, text, static_cast<size_t>(length)) == length;
  int error = errno;
  ::close(fd);
  if (!ok) {
    errno = error ? error : EIO;
    return -1;
  }
  return 0;
}
}  // namespace

netphyLink_t netphyLinkFromConfig(uint32_t value) {
  switch (value) {
    case 10: case 12: case 100: case 102:
      return {0, static_cast<uint16_t>(value >= 100 ? 100 : 10), static_cast<uint8_t>(value % 10 == 2), 0};
    default:
      // Negotiation picks the speed; 100 is what the PHY offers at best.
      return {1, 100, 1, kAdvertiseAll};
  }
}

int netphyOpen() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

void netphyClose(int channel) {
  if (channel >= 0) ::close(channel);
}

std::string netphyRecordPath(const char* ifname) { return std::string("/var/run/netphy-") + ifname; }

int netphySet(int channel, const char* ifname, const netphyLink_t& link) {
  ifreq ifr{};
  if (std::strlen(ifname) >= sizeof ifr.ifr_name) {
    errno = ENODEV;
    return -1;
  }
  std::strncpy(ifr.ifr_name, ifname, sizeof ifr.ifr_name - 1);
  if (!simulated()) return setOnBoard(channel, ifr, link);
  // A missing interface fails as it would on the board.
  if (::ioctl(channel, SIOCGIFINDEX, &ifr) != 0) return -1;
  return recordInSimulator(ifname, link);
}
