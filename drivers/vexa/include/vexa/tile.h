// The 16 x 16 capture tile: the FPGA's tile descriptor (the FIFO word), the
// pixel layout of its tile-data window, and the tile record that holds one
// tile with its pixels. The FPGA model queues tile records, the capture
// stores them in the screen record, and the encoders read them from there.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexa/regs.h"

inline constexpr int TILE_SIDE = 16;
inline constexpr int TILE_PIXELS = TILE_SIDE * TILE_SIDE;
inline constexpr int TILE_BYTES = 2 * TILE_PIXELS;
static_assert(TILE_BYTES == VEXA_TILE_BYTES);

// The largest picture the capture takes, 1600 x 1232, in tiles.
inline constexpr int MAX_TILE_X = 100;
inline constexpr int MAX_TILE_Y = 77;

// Descriptor: bit 31 first tile of a frame, bit 30 solid, bits 29..23 row,
// bits 22..16 column, bits 15..0 colour of a solid tile. In 16-bit capture
// that colour is the pixel read high byte first (pixel bytes {c >> 8, c & 0xff});
// in 8-bit capture only its low byte counts.
inline constexpr uint32_t TILE_FIRST = 1u << 31;
inline constexpr uint32_t TILE_SOLID = 1u << 30;
inline constexpr uint32_t TILE_COLOUR_MASK = 0xFFFF;
inline constexpr uint32_t tileDescriptor(uint32_t row, uint32_t col, uint32_t colour, bool solid, bool first = false) {
  return (first ? TILE_FIRST : 0) | (solid ? TILE_SOLID : 0) | (row & 0x7F) << 23 | (col & 0x7F) << 16 |
         (colour & TILE_COLOUR_MASK);
}
inline constexpr uint32_t tileRow(uint32_t d) { return (d >> 23) & 0x7F; }
inline constexpr uint32_t tileCol(uint32_t d) { return (d >> 16) & 0x7F; }
static_assert(MAX_TILE_X <= 0x80 && MAX_TILE_Y <= 0x80);

// pixels: 256 pixels in raster order, 2 bytes each (little-endian BGR565) in
// 16-bit capture, or 1 byte each (BGR233) in the first 256 bytes. The record
// is part of the screen record's shared layout.
struct tile_t {
  uint32_t descriptor;
  uint32_t generation;  // the capture's stamp; in the simulator's tile ring, the frame it was queued in
  uint32_t heat;        // 0..16, the capture's count of recent changes
  uint8_t pixels[TILE_BYTES];
};
static_assert(sizeof(tile_t) == 524);
static_assert(offsetof(tile_t, generation) == 4 && offsetof(tile_t, heat) == 8);
static_assert(offsetof(tile_t, pixels) == 12);

inline bool tileIsSolid(const tile_t& t) { return (t.descriptor & TILE_SOLID) != 0; }
// The solid colour in the capture's depth (16 bits, or the low byte).
inline uint32_t tileColour(const tile_t& t, bool sixteen) {
  return sixteen ? (t.descriptor & TILE_COLOUR_MASK) : (t.descriptor & 0xFF);
}
