// Finding and addressing the units of the bus, giving each a slot, and their
// stored settings.
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include "common/byteorder.h"
#include "common/log.h"
#include "sermux/discovery.h"
#include "sermux/hub.h"
#include "sermux/proto.h"

// Set by runDaemon at the start and by rxPoll before each later scan, in seconds; rxPoll compares
// it with UNIT_SCAN_SECONDS.
int64_t unitLastScan = 0;

namespace {
// The structure is copied byte for byte to and from the unit, so changing its layout changes the
// stored format.
constexpr int NVRAM_BYTES = sizeof(nvramInfo_t);
// A first byte with this value, or the one below, makes unitReadNV treat the settings as blank and
// write defaults.
constexpr uint8_t NVRAM_ERASED = 255;
constexpr uint8_t NVRAM_OLD_BLANK = 'h';

bool absent(const unitInfo_t& u) { return u.state & UNIT_STATE_ABSENT; }

// Newcomers already refused a slot: each is logged once.
std::set<std::pair<uint32_t, uint32_t>>& refused() {
  // Kept for the life of the process, so a serial refused at every scan is still logged once.
  static std::set<std::pair<uint32_t, uint32_t>> serials;
  return serials;
}

// A fresh record for a unit in slot k.
void takeSlot(int k, uint32_t high, uint32_t low) {
  unitInfo_t& u = sharedData->units[k];
  std::memset(&u, 0, sizeof u);
  u.inUse = 1;
  u.serialHigh = high;
  u.serialLow = low;
  u.node = unitNode(k);
  // Zero is a valid descriptor, so after the memset the listener and clients must be set to -1 to
  // count as closed.
  u.listenFd = -1;
  for (int32_t& fd : u.clientFds) fd = -1;
}

// The slot of a serial just discovered, made ready and counted; -1 when the
// unit gets none.
int slotForDiscovered(const protoSerial_t& s) {
  const uint32_t serial[2] = {s.high, s.low};
  if (unitInfo_t* u = unitFind(serial)) {
    // A known unit keeps its slot and is counted only if it was absent, so one that is already
    // counted is not counted twice.
    if (absent(*u)) {
      u->state &= ~UNIT_STATE_ABSENT;
      unitCount++;
    }
    return unitSlot(u);
  }
  const int k = unitAlloc(s.high, s.low);
  if (k < 0) return -1;
  // The record must come first, because rxPipeSetup builds the socket's path from the serial and
  // looks at listenFd.
  takeSlot(k, s.high, s.low);
  rxPipeSetup(&sharedData->units[k]);
  unitCount++;
  return k;
}
}  // namespace

// The pointer must point into the shared table; a copy of a record gives a meaningless result.
int unitSlot(const unitInfo_t* unit) { return static_cast<int>(unit - sharedData->units); }

// Prefers a slot never used or wiped, then evicts the first absent unit, else returns -1. The slot
// is not marked as taken: takeSlot must do that before the next call, or the same one is handed
// out again.
int unitAlloc(uint32_t serialHigh, uint32_t serialLow) {
  for (int k = 0; k < MAX_UNITS; k++)
    if (!sharedData->units[k].inUse) return k;
  for (int k = 0; k < MAX_UNITS; k++) {
    unitInfo_t& old = sharedData->units[k];
    if (!absent(old)) continue;
    logIt(LOG_PRIO_LOCAL0_ERR, "%s: dropped for new unit.", unitTextName(&old));
    // Closed before the wipe, which would lose the descriptors and the serial that names the
    // socket file.
    rxPipeClose(&old);
    std::memset(&old, 0, sizeof old);
    return k;
  }
  // Every slot holds a unit that answers: taking one would drop its clients
  // and, at the next scan, the unit would take a slot back in turn.
  if (refused().insert({serialHigh, serialLow}).second)
    logIt(LOG_PRIO_LOCAL0_ERR, "More than %d units! Unit %08x%08x gets no slot.", MAX_UNITS, serialHigh, serialLow);
  return -1;
}

// Rebuilds unitCount from zero. Known units are first given their node again and marked present or
// absent by the answer; discovery then finds the rest. An initial scan skips the first step and
// leaves every unit to discovery.
void unitScan(bool initial) {
  protoClearAll();
  unitCount = 0;
  for (int k = 0; k < MAX_UNITS; k++) {
    unitInfo_t& u = sharedData->units[k];
    if (!u.inUse) continue;
    if (initial) {
      u.state |= UNIT_STATE_ABSENT;
      continue;
    }
    u.node = unitNode(k);
    if (protoSetNode(u.node, protoSerial_t{u.serialHigh, u.serialLow}) == 0) {
      u.state &= ~UNIT_STATE_ABSENT;
      unitCount++;
    } else {
      u.state |= UNIT_STATE_ABSENT;
    }
  }
  discoveryHooks hooks;
  hooks.nodeFor = [](const protoSerial_t& s) {
    const int k = slotForDiscovered(s);
    // The node follows from the slot, so a unit keeps its address as long as it keeps its slot; -1
    // means there is no slot for it.
    return k < 0 ? -1 : static_cast<int>(unitNode(k));
  };
  hooks.addressed = [](const protoSerial_t& s, uint8_t, bool ok) {
    const uint32_t serial[2] = {s.high, s.low};
    unitInfo_t* u = unitFind(serial);
    // There is no record for a unit that was refused a slot.
    if (!u) return;
    if (ok) {
      unitReadNV(u);
    } else if (!absent(*u)) {
      u->state |= UNIT_STATE_ABSENT;
      // slotForDiscovered counted the unit before it was addressed, so a failure takes that back.
      unitCount--;
    }
  };
  bool complete = false;
  protoDiscoverRounds(hooks, &complete);
}

// Fills in 8 data bits, no parity, 1 stop bit and a channel one above the highest among the other
// units with valid settings: with 1, 2 and 5 in use it gets 6, with none it gets 1. Nothing is
// sent to the unit here.
void unitDefaultNV(unitInfo_t* unit) {
  int highest = 0;
  for (const unitInfo_t& u : sharedData->units)
    if (&u != unit && u.inUse && u.nvValid && u.nvram.channel > highest) highest = u.nvram.channel;
  nvramInfo_t& nv = unit->nvram;
  std::memset(&nv, 0, sizeof nv);
  nv.format = NVRAM_FORMAT;
  // The rate is stored in units of 300 baud: 115200 gives 384, kept as the bytes 01 80.
  storeBe16(nv.baud300, 115200 / 300);
  nv.dataBits = 8;
  nv.parity = 'N';
  nv.stopBits = 1;
  std::memcpy(nv.name, "(none)", sizeof "(none)");
  nv.channel = static_cast<uint8_t>(highest + 1);
}

// Settings count as invalid until this succeeds. A known format is copied in, a blank area gets
// defaults that are also written to the unit, and any other first byte gives -1 and leaves the
// unit's memory untouched.
int unitReadNV(unitInfo_t* unit) {
  unit->nvValid = 0;
  uint8_t area[PR_NVRAM_SIZE];
  int length = 0;
  if (protoGetNV(unit->node, area, &length) != 0) return -1;
  if (area[0] == NVRAM_FORMAT) {
    std::memcpy(&unit->nvram, area, NVRAM_BYTES);
    unit->nvValid = 1;
    return 0;
  }
  if (area[0] != NVRAM_ERASED && area[0] != NVRAM_OLD_BLANK) return -1;
  unit->nvBlank = 1;
  unitDefaultNV(unit);
  return unitWriteNV(unit);
}

// The flags change only after the unit took the bytes, so after a failure a blank unit stays blank
// and its settings stay invalid.
int unitWriteNV(unitInfo_t* unit) {
  unit->nvram.format = NVRAM_FORMAT;
  uint8_t bytes[NVRAM_BYTES];
  std::memcpy(bytes, &unit->nvram, NVRAM_BYTES);
  if (protoPutNV(unit->node, bytes, NVRAM_BYTES) != 0) return -1;
  unit->nvBlank = 0;
  unit->nvValid = 1;
  return 0;
}

