// The Ethernet PHY's management registers, reached through the network
// interface's private MII requests (read register, write register). On the
// board the request goes to the network driver through a socket; under the
// simulator the interfaces are veth pairs, which answer no MII requests, so
// the same request goes to the PHY model's device node /dev/mii/<interface>.
#pragma once
#include <linux/sockios.h>

#include <cstdint>

inline constexpr unsigned long MII_REQ_READ = SIOCDEVPRIVATE;
inline constexpr unsigned long MII_REQ_WRITE = SIOCDEVPRIVATE + 1;
// The simulator's node of an interface's PHY: this prefix and the name.
inline constexpr const char* MII_SIM_NODE_DIR = "/dev/mii/";

// The request's record, pointed at by the interface request's ifr_data.
struct miiWords_t {
  uint32_t phy;       // PHY address on the management bus
  uint32_t reg;       // register number, 0..31
  uint32_t valueIn;   // value to write
  uint32_t valueOut;  // value read
};
static_assert(sizeof(miiWords_t) == 16);

// The unit's one PHY and the registers and bits the network layer uses.
inline constexpr uint32_t MII_PHY_ADDR = 1;
inline constexpr uint32_t MII_CONTROL = 0;
inline constexpr uint32_t MII_STATUS = 1;
inline constexpr uint16_t MII_CONTROL_LOOPBACK = 1u << 14;
inline constexpr uint16_t MII_STATUS_LINK = 1u << 2;

// A channel for an interface's MII requests; -1 with errno when none.
int miiOpen(const char* ifname);
void miiClose(int channel);
// One register of the interface's PHY: 0, or -1 with errno.
int miiRead(int channel, const char* ifname, uint32_t reg, uint16_t* value);
int miiWrite(int channel, const char* ifname, uint32_t reg, uint16_t value);
