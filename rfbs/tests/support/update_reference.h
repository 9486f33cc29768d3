// The reference a viewer's frame is checked against: a host colour as the
// capture samples it (5/6/5 bits) and as any true-colour viewer format must
// then hold it, written from the protocol, not from the server's converters.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace updtest {

using picture_t = std::function<uint32_t(int x, int y)>;  // 0xRRGGBB

struct format_t {
  int bpp, depth;
  bool bigEndian;
  int redMax, greenMax, blueMax;
  int redShift, greenShift, blueShift;
};

inline int bitsOf(int max) {
  int n = 0;
  while ((1 << n) < max + 1) n++;
  return n;
}

// The bytes a viewer in format f must hold for host colour rgb: sampled by
// the capture as 5/6/5 bits, widened to 8 bits (all ones: white), then cut
// to the viewer's channel widths.
inline std::vector<uint8_t> referencePixel(const format_t& f, uint32_t rgb) {
  const uint32_t r5 = rgb >> 19 & 0x1F, g6 = rgb >> 10 & 0x3F, b5 = rgb >> 3 & 0x1F;
  uint32_t r8 = r5 << 3, g8 = g6 << 2, b8 = b5 << 3;
  if (r5 == 0x1F && g6 == 0x3F && b5 == 0x1F) r8 = g8 = b8 = 255;
  const uint32_t v = (r8 >> (8 - bitsOf(f.redMax))) << f.redShift | (g8 >> (8 - bitsOf(f.greenMax))) << f.greenShift |
                     (b8 >> (8 - bitsOf(f.blueMax))) << f.blueShift;
  const int n = f.bpp / 8;
  std::vector<uint8_t> out(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) out[static_cast<size_t>(f.bigEndian ? n - 1 - i : i)] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

// The capture's 16-bit value of a host colour (a big-endian load of the
// pixel bytes).
inline uint16_t hostTo565(uint32_t rgb) {
  uint32_t r = rgb >> 19 & 0x1F, g = rgb >> 10 & 0x3F, b = rgb >> 3 & 0x1F;
  return static_cast<uint16_t>((g & 7) << 13 | r << 8 | b << 3 | g >> 3);
}

// One halving of an n x n tile of 16-bit capture pixels (a big-endian load:
// green's low bits, red | blue, green's high bits), written out from the
// definition of the scaled views: each output pixel averages four pixels per
// channel (5 bits; green's five high bits), rounding down, and the last output
// row of the tile takes the row above instead of the row below. n is 4 or
// more: the one row of a halved 2x2 tile has no row above it.
inline std::vector<uint16_t> halveTile(const std::vector<uint16_t>& in, int n) {
  struct channels {
    int r, g, b;
  };
  auto split = [](uint16_t p) -> channels {
    const uint16_t le = static_cast<uint16_t>(p >> 8 | p << 8);
    return {le & 0x1F, (le >> 6) & 0x1F, le >> 11};
  };
  auto join = [](channels c) {
    const uint16_t le = static_cast<uint16_t>(c.b << 11 | c.g << 6 | c.r);
    return static_cast<uint16_t>(le >> 8 | le << 8);
  };
  const int h = n / 2;
  std::vector<uint16_t> out(static_cast<size_t>(h * h));
  for (int i = 0; i < h; i++) {
    const int r0 = 2 * i, r1 = i == h - 1 ? 2 * i - 1 : 2 * i + 1;
    for (int j = 0; j < h; j++) {
      channels sum{0, 0, 0};
      for (int k : {r0 * n + 2 * j, r0 * n + 2 * j + 1, r1 * n + 2 * j, r1 * n + 2 * j + 1}) {
        const channels c = split(in[static_cast<size_t>(k)]);
        sum.r += c.r, sum.g += c.g, sum.b += c.b;
      }
      out[static_cast<size_t>(i * h + j)] = join({sum.r / 4, sum.g / 4, sum.b / 4});
    }
  }
  return out;
}

// The screen record as the capture fills it for a host picture pw x ph (a
// whole number of tiles wide), as 16-bit capture pixels (a big-endian load:
// green's low bits, red | blue, green's high bits): the picture; the lines
// of the last tile row below a height that is not a multiple of 16, in the
// grey or black of the empty checkerboard at that tile (grey where the
// column's parity is the last row's); plain black everywhere else.
inline constexpr uint16_t CHECKER_GREY = 0x0842;
inline uint16_t recordPixel(const picture_t& pic, int pw, int ph, int x, int y) {
  if (x < pw && y < ph) return hostTo565(pic(x, y));
  const int lastRow = (ph + 15) / 16 - 1;
  if (x < pw && y / 16 == lastRow) return (x / 16 & 1) == (lastRow & 1) ? CHECKER_GREY : 0;
  return 0;
}

// A capture pixel back as a host colour that samples to exactly that pixel.
inline uint32_t hostOf(uint16_t p) {
  const uint32_t r5 = p >> 8 & 0x1F, g6 = (p & 7) << 3 | p >> 13, b5 = p >> 3 & 0x1F;
  return r5 << 19 | g6 << 10 | b5 << 3;
}

// What a view of a host picture pw x ph must show in its whole frame of
// fw x fh view pixels: at scale 1 (full size) the record as it is, else the
// record reduced tile by tile by the scale (a tile of one colour keeps it).
// nullopt where the view may show anything else: the toolbar band of a
// full-size view (32 rows from barY; -1 for none), and at scale 16 a tile
// that is not one colour, which shows the FPGA's colour of the tile (the
// board's model decides it).
using frame_t = std::vector<std::optional<uint32_t>>;
inline frame_t reference(int scale, const picture_t& pic, int pw, int ph, int fw, int fh, int barY = -1) {
  frame_t out(static_cast<size_t>(fw) * fh);
  const int n = 16 / scale;
  for (int row = 0; row * n < fh; row++)
    for (int col = 0; col * n < fw; col++) {
      std::vector<uint16_t> tile(256);
      bool uniform = true;
      for (int i = 0; i < 256; i++) {
        tile[static_cast<size_t>(i)] = recordPixel(pic, pw, ph, col * 16 + i % 16, row * 16 + i / 16);
        uniform = uniform && tile[static_cast<size_t>(i)] == tile[0];
      }
      // At 16 a tile that is not one colour is not compared (below), and
      // halving stops at 2x2: a 1x1 tile has no row above its last.
      if (!uniform && scale < 16)
        for (int m = 16; m > n; m /= 2) tile = halveTile(tile, m);
      for (int y = 0; y < n && row * n + y < fh; y++)
        for (int x = 0; x < n && col * n + x < fw; x++) {
          std::optional<uint32_t>& o = out[static_cast<size_t>(row * n + y) * fw + col * n + x];
          if (!uniform && scale == 16) continue;
          if (barY >= 0 && row * n + y >= barY && row * n + y < barY + 32) continue;
          o = hostOf(uniform ? tile[0] : tile[static_cast<size_t>(y * n + x)]);
        }
    }
  return out;
}

}  // namespace updtest
