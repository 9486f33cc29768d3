/*
 * Fills in one record of a unit table as if a unit had been found on the bus, with its settings
 * only when a channel is given. The record returned is the one in the table, so later changes to
 * it take effect there.
 */
#include "testsupport/unitrecord.h"

#include <algorithm>
#include <cstring>

#include "common/byteorder.h"

namespace testsupport {

unitInfo_t& placeUnit(unitTable_t& table, int slot, uint64_t serial, int channel, std::string_view name,
                      unsigned baud) {
  unitInfo_t& u = table.units[slot];
  u = unitInfo_t{};
  u.inUse = 1;
  // Serial 0x0000000100000002 is stored as high word 1 and low word 2.
  u.serialHigh = static_cast<uint32_t>(serial >> 32);
  u.serialLow = static_cast<uint32_t>(serial);
  u.node = static_cast<uint8_t>(16 + slot);
  if (channel > 0) {
    u.nvValid = 1;
    u.nvram.format = NVRAM_FORMAT;
    // The rate is kept in units of 300 bit/s, as 115200 would not fit in 16 bits: 115200 / 300 =
    // 384.
    storeBe16(u.nvram.baud300, static_cast<uint16_t>(baud / 300));
    u.nvram.dataBits = 8;
    u.nvram.parity = 'N';
    u.nvram.stopBits = 1;
    u.nvram.channel = static_cast<uint8_t>(channel);
    // Copies at most one byte less than the field, so the zero left by clearing the record still
    // ends the name.
    std::memcpy(u.nvram.name, name.data(), std::min(name.size(), sizeof u.nvram.name - 1));
  }
  return u;
}

}  // namespace testsupport
