// The simulated Ethernet PHY of the unit's eth0. The interface itself is a
// veth, which answers no MII requests; the PHY's registers are on the device
// node mii/eth0 instead, reached with the same requests (ifreq naming the
// interface, ifr_data pointing at the four request words). It models the
// link bit of the status register, the control register with its loopback
// bit, and a PHY that stops answering.
#pragma once
#include <string>
#include <vector>

// Registers the node; false with *err when it cannot.
bool phyModelLoad(std::string* err);
void phyModelUnload();

// Control command (the words after "phy"): true with the output in `text`,
// or false with the error in `text`.
//   status | reset (as at power-on, no requests seen) | link up|down |
//   fail N|off (every request after the next N fails)
bool phyCommand(const std::vector<std::string>& args, std::string& text);
