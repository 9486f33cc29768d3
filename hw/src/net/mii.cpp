// MII requests to an interface's PHY (see hw/mii.h).
#include "hw/mii.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/unitroot.h"

namespace {
// Carries PHY register reads and writes to the driver through one ioctl path. miiOpen gives the
// channel, miiRead and miiWrite fill a block of words, and the ifreq built here points at that
// block, so a read's result comes back in it. A name too long for the ifreq fails with ENODEV.
int request(int channel, const char* ifname, unsigned long code, miiWords_t& words) {
  ifreq ifr{};
  if (std::strlen(ifname) >= sizeof ifr.ifr_name) {
    errno = ENODEV;
    return -1;
  }
  std::memcpy(ifr.ifr_name, ifname, std::strlen(ifname));
  ifr.ifr_data = reinterpret_cast<char*>(&words);
  return ::ioctl(channel, code, &ifr) < 0 ? -1 : 0;
}
}  // namespace

int miiOpen(const char* ifname) {
  // A plain datagram socket is enough to carry interface ioctls; with a unit root set, a node
  // named after the interface takes them instead.
  if (unitRoot().empty()) return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return ::open(unitPath(std::string(MII_SIM_NODE_DIR) + ifname).c_str(), O_RDWR | O_CLOEXEC);
}

void miiClose(int channel) {
  if (channel >= 0) ::close(channel);
}

int miiRead(int channel, const char* ifname, uint32_t reg, uint16_t* value) {
  miiWords_t words{MII_PHY_ADDR, reg, 0, 0};
  if (request(channel, ifname, MII_REQ_READ, words) != 0) return -1;
  *value = static_cast<uint16_t>(words.valueOut);
  return 0;
}

int miiWrite(int channel, const char* ifname, uint32_t reg, uint16_t value) {
  miiWords_t words{MII_PHY_ADDR, reg, value, 0};
  return request(channel, ifname, MII_REQ_WRITE, words);
}
