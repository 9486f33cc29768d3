// The colour of each BGR233 pixel value: blue in bits 7-6, green in 5-3, red
// in 2-0, each field spread evenly over 0..255.
#include <cstdint>

#include "common/procsvc.h"

namespace {

constexpr uint8_t scale(unsigned field, unsigned max) { return uint8_t((field * 255 + max / 2) / max); }

struct Table {
  uint8_t rgb[256][3];
};

constexpr Table makeTable() {
  Table t{};
  for (unsigned v = 0; v < 256; ++v) {
    t.rgb[v][0] = scale(v & 7, 7);
    t.rgb[v][1] = scale((v >> 3) & 7, 7);
    t.rgb[v][2] = scale(v >> 6, 3);
  }
  return t;
}

constexpr Table TABLE = makeTable();

}  // namespace

// Spelled out element by element so the exported array is constant-initialised.
const uint8_t bgr233Palette[256][3] = {
#define ROW(v) {TABLE.rgb[v][0], TABLE.rgb[v][1], TABLE.rgb[v][2]}
#define ROW4(v) ROW(v), ROW(v + 1), ROW(v + 2), ROW(v + 3)
#define ROW16(v) ROW4(v), ROW4(v + 4), ROW4(v + 8), ROW4(v + 12)
#define ROW64(v) ROW16(v), ROW16(v + 16), ROW16(v + 32), ROW16(v + 48)
    ROW64(0), ROW64(64), ROW64(128), ROW64(192)
#undef ROW64
#undef ROW16
#undef ROW4
#undef ROW
};
