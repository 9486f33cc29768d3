// The 16 x 16 capture tile as the encoders read it: the layout of the screen
// record's tile records (same fields, sizes and offsets), and the helpers
// that read its descriptor word.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr int TILE_SIZE = 16;
inline constexpr int MAX_TILE_X = 100; // tile columns in the screen record
inline constexpr int MAX_TILE_Y = 77;  // tile rows in the screen record

// descriptor: bit 31 first tile of a frame, bit 30 solid, bits 29..23 row,
// bits 22..16 column, bits 15..0 colour of a solid tile. In 16-bit capture
// that colour is the pixel read high byte first (pixel bytes {c >> 8, c & 0xff});
// in 8-bit capture only its low byte counts.
// pixels: 256 pixels in raster order, 2 bytes each (little-endian BGR565) in
// 16-bit capture, or 1 byte each (BGR233) in the first 256 bytes.
struct captureTile_t {
  uint32_t descriptor;
  uint32_t generation;
  uint32_t heat;
  uint8_t pixels[TILE_SIZE * TILE_SIZE * 2];
};
static_assert(sizeof(captureTile_t) == 524);
static_assert(offsetof(captureTile_t, pixels) == 12);

inline constexpr uint32_t TILE_FIRST_OF_FRAME = 1u << 31;
inline constexpr uint32_t TILE_SOLID = 1u << 30;

inline bool tileIsSolid(const captureTile_t& t) { return (t.descriptor & TILE_SOLID) != 0; }
// The solid colour in the capture's depth (16 bits, or the low byte).
inline uint32_t tileColour(const captureTile_t& t, bool sixteen) {
  return sixteen ? (t.descriptor & 0xFFFF) : (t.descriptor & 0xFF);
}
