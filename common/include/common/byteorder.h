// Loads and stores of fixed-order integers in byte buffers: big-endian for
// RFB, SCSI, RADIUS, the .blt file and chip registers; little-endian for USB
// descriptors, reports and FAT. Header-only and allocation-free, so the
// driver modules and the simulator use the same helpers as the programs.
#pragma once
#include <cstdint>

inline constexpr uint16_t loadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline constexpr uint32_t loadBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline constexpr uint64_t loadBe64(const uint8_t* p) { return uint64_t{loadBe32(p)} << 32 | loadBe32(p + 4); }
inline constexpr uint16_t loadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline constexpr uint32_t loadLe32(const uint8_t* p) {
  return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline constexpr void storeBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline constexpr void storeBe32(uint8_t* p, uint32_t v) {
  storeBe16(p, static_cast<uint16_t>(v >> 16));
  storeBe16(p + 2, static_cast<uint16_t>(v));
}
inline constexpr void storeLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline constexpr void storeLe32(uint8_t* p, uint32_t v) {
  storeLe16(p, static_cast<uint16_t>(v));
  storeLe16(p + 2, static_cast<uint16_t>(v >> 16));
}
