// Fixed desktop-like frames for the encoder benchmarks: text, gradients, a
// photo and solid areas, as a 16-bit capture (little-endian BGR565) picture
// and as the capture's tile grid.
#pragma once
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vexa/tile.h"

enum class FrameKind { Text, Gradient, Photo, Solid };
// Solid is served by the default branch, so a new kind would be printed as "solid" until it gets
// its own case.
inline const char* frameKindName(FrameKind k) {
  switch (k) {
    case FrameKind::Text: return "text";
    case FrameKind::Gradient: return "gradient";
    case FrameKind::Photo: return "photo";
    default: return "solid";
  }
}

// makeBenchFrame fills this by position, so the order of the fields matters.
struct benchFrame_t {
  int w, h;
  std::vector<uint8_t> px;    // w x h little-endian BGR565
  std::vector<tile_t> tiles;  // MAX_TILE_X per row
  std::vector<uint8_t> px8;   // the same picture as BGR233
  std::vector<tile_t> tiles8;
};

// Channels must lie in 0 to 255; their low bits are cut off. For example, (0, 64, 128) gives 16 <<
// 11 | 16 << 5 = 0x8200.
inline uint16_t bgr565(int r, int g, int b) { return static_cast<uint16_t>((b >> 3) << 11 | (g >> 2) << 5 | r >> 3); }

// B is the bytes per pixel, 2 or 1. Whole 16x16 tiles are copied, so w and h must be multiples of
// 16 and the columns must fit in MAX_TILE_X. Tiles to the right of the picture stay zeroed.
inline void makeTileGrid(const uint8_t* px, int w, int h, int B, std::vector<tile_t>& tiles) {
  const int cols = (w + 15) / 16, rows = (h + 15) / 16;
  tiles.assign(static_cast<size_t>(MAX_TILE_X) * rows, tile_t{});
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++) {
      tile_t& t = tiles[static_cast<size_t>(r) * MAX_TILE_X + c];
      for (int y = 0; y < 16; y++)
        std::memcpy(t.pixels + y * 16 * B, px + ((static_cast<size_t>(r) * 16 + y) * w + c * 16) * B, 16 * B);
      bool uniform = true;
      for (int i = 1; i < 256 && uniform; i++) uniform = std::memcmp(t.pixels, t.pixels + i * B, B) == 0;
      // The colour goes in by memory order, first byte high: 0x8200 is stored as 00 82 and gives
      // 0x0082.
      if (uniform) t.descriptor = TILE_SOLID | (B == 2 ? (t.pixels[0] << 8 | t.pixels[1]) : t.pixels[0]);
    }
}

inline benchFrame_t makeBenchFrame(FrameKind kind, int w, int h) {
  benchFrame_t f{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 2), {}, {}, {}};
  // The fixed seed makes every run draw the same picture.
  std::mt19937 rng(42);
  auto set = [&](int x, int y, uint16_t v) {
    f.px[(static_cast<size_t>(y) * w + x) * 2] = static_cast<uint8_t>(v);
    f.px[(static_cast<size_t>(y) * w + x) * 2 + 1] = static_cast<uint8_t>(v >> 8);
  };
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint16_t v = 0;
      switch (kind) {
        case FrameKind::Text: v = 0xFFFF; break;
        case FrameKind::Gradient: v = bgr565(x * 255 / w, y * 255 / h, (x + y) * 255 / (w + h)); break;
        case FrameKind::Photo: {
          // One noise value shifts all three channels, and the wrap at 256 adds hard edges to the
          // ramps.
          int n = static_cast<int>(rng() % 48);
          v = bgr565((x * 3 + n) % 256, (y * 2 + n) % 256, ((x ^ y) + n) % 256);
          break;
        }
        case FrameKind::Solid:
          // At width 1024 the left area ends at x = 341, inside the tile column 336 to 351, so
          // that column is not uniform.
          v = x < w / 3 ? bgr565(0, 64, 128) : (y < h / 2 ? bgr565(192, 192, 192) : bgr565(255, 255, 255));
          break;
      }
      set(x, y, v);
    }
  if (kind == FrameKind::Text) // lines of glyph-like strokes, 8 x 14 cells
    for (int line = 0; line + 14 < h; line += 16)
      for (int cx = 8; cx + 8 < w * 9 / 10; cx += 8)
        for (int s = 0; s < 4; s++) {
          int ox = static_cast<int>(rng() % 6), oy = static_cast<int>(rng() % 12), len = 2 + static_cast<int>(rng() % 8);
          bool vertical = rng() & 1;
          for (int i = 0; i < len; i++) {
            int x = cx + ox + (vertical ? 0 : i), y = line + oy + (vertical ? i : 0);
            // A stroke may leave its cell, but it is clipped at the picture's right edge and after
            // 14 rows, which keeps two white rows between lines.
            if (x < w && y < line + 14) set(x, y, 0);
          }
        }
  f.px8.resize(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < f.px8.size(); i++) {
    uint16_t v = static_cast<uint16_t>(f.px[2 * i] | f.px[2 * i + 1] << 8);
    // Keeps the top bits of each channel, two of blue and three each of green and red: 0x8200
    // becomes 2 << 6 | 2 << 3 | 0 = 0x90.
    f.px8[i] = static_cast<uint8_t>((v >> 14) << 6 | ((v >> 8) & 7) << 3 | ((v >> 2) & 7));
  }
  makeTileGrid(f.px.data(), w, h, 2, f.tiles);
  makeTileGrid(f.px8.data(), w, h, 1, f.tiles8);
  return f;
}
