// Discovery as a scan of the bus repeats it: ask the units without an address
// for their serials, give each one found a node with "N", and ask again until
// a round finds nobody (addressed units no longer answer). A unit whose
// addressing keeps failing would answer every round, so the rounds are bounded.
#pragma once
#include <functional>

#include "sermux/proto.h"

inline constexpr int DISCOVERY_MAX_SERIALS = 16;  // asked for per round
// At most one round per unit slot, and the one that finds nobody.
inline constexpr int DISCOVERY_MAX_ROUNDS = 17;
// Rounds in a row in which no unit took its node: the first one may have been
// a lost reply, the second one no longer is.
inline constexpr int DISCOVERY_MAX_FRUITLESS = 2;

struct discoveryHooks {
  // The node to give a serial just found, or -1 to leave it without one (a
  // round in which every unit found is left without one ends the scan).
  std::function<int(const protoSerial_t& serial)> nodeFor;
  // What came of giving it: addressed is false when "N" failed.
  std::function<void(const protoSerial_t& serial, uint8_t node, bool addressed)> addressed;
};

// Runs rounds until one finds nobody (*complete = true), or until the bounds
// above end it (*complete = false, logged). Returns the number of rounds run.
int protoDiscoverRounds(const discoveryHooks& hooks, bool* complete);
