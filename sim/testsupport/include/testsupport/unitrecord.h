// Serial units in the hub daemon's unit table, placed by tests as the daemon
// would place the units it finds on the bus. For test programs that link the
// hw library, whose table layout this fills in.
#pragma once
#include <cstdint>
#include <string_view>

#include "hw/unittable.h"

namespace testsupport {

// Clears record `slot` of `table` and fills it in for a unit found on the
// bus: in use, its serial number (high word first in the record), node
// 16 + slot. With `channel` > 0 its settings were read from it too: valid,
// 8N1 at `baud` bit/s, that channel and `name` (cut to fit). The record, for
// a test to change further.
unitInfo_t& placeUnit(unitTable_t& table, int slot, uint64_t serial, int channel, std::string_view name,
                      unsigned baud = 115200);

}  // namespace testsupport
