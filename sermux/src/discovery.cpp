// Repeated discovery with its bounds.
#include "common/log.h"
#include "sermux/discovery.h"

// Each round collects serials, asks nodeFor for a node, sets it and reports the outcome to
// addressed. A serial refused by nodeFor is skipped without a report. Without a nodeFor hook, the
// first answered round ends the scan as complete.
int protoDiscoverRounds(const discoveryHooks& hooks, bool* complete) {
  *complete = false;
  int fruitless = 0;
  for (int round = 1; round <= DISCOVERY_MAX_ROUNDS; round++) {
    protoSerial_t serials[DISCOVERY_MAX_SERIALS];
    int count = DISCOVERY_MAX_SERIALS;
    if (protoDiscover(&count, serials) == 0) {
      *complete = true;
      return round;
    }
    bool anyAddressed = false, anyOffered = false;
    for (int i = 0; i < count; i++) {
      const int node = hooks.nodeFor ? hooks.nodeFor(serials[i]) : -1;
      if (node < 0) continue;
      anyOffered = true;
      const bool ok = protoSetNode(static_cast<uint8_t>(node), serials[i]) == 0;
      anyAddressed = anyAddressed || ok;
      if (hooks.addressed) hooks.addressed(serials[i], static_cast<uint8_t>(node), ok);
    }
    // Only units left without a node on purpose answered: the next round
    // would hear the same ones.
    if (!anyOffered) {
      *complete = true;
      return round;
    }
    // One success resets the count even if other units failed. With one stubborn unit among good
    // ones, round 1 resets it and rounds 2 and 3 end the scan.
    fruitless = anyAddressed ? 0 : fruitless + 1;
    if (fruitless == DISCOVERY_MAX_FRUITLESS || round == DISCOVERY_MAX_ROUNDS) {
      logIt(LOG_PRIO_LOCAL0_NOTICE, "Bus scan stopped after %d rounds: a unit does not take its address.", round);
      return round;
    }
  }
  return DISCOVERY_MAX_ROUNDS;
}
