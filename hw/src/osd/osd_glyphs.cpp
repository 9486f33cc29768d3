// The chip's glyph codes for the characters below 0x80 (-1: the character is dropped).
#include <array>
#include <cstddef>

#include "hw/osd.h"

namespace {
constexpr std::array<int, 128> glyphTable = [] {
  std::array<int, 128> t{};
  t.fill(OSD_GLYPH_UNKNOWN);
  t[' '] = 0;
  for (int c = '0'; c <= '9'; c++) t[c] = 1 + c - '0';
  t['O'] = 1;  // the chip has one glyph for the digit zero and the capital O
  for (int c = 'A'; c <= 'N'; c++) t[c] = 11 + c - 'A';
  for (int c = 'P'; c <= 'Z'; c++) t[c] = 25 + c - 'P';
  for (int c = 'a'; c <= 'z'; c++) t[c] = 36 + c - 'a';
  const char punct[] = "?+-%/.:";
  for (int i = 0; punct[i]; i++) t[static_cast<unsigned char>(punct[i])] = 113 + i;
  t['<'] = 125;
  t['>'] = 126;
  t['['] = t['('] = OSD_GLYPH_BAR_LEFT;
  t[']'] = t[')'] = OSD_GLYPH_BAR_RIGHT;
  t['\''] = t['_'] = t[','] = -1;
  return t;
}();
static_assert(glyphTable['k'] == 46 && glyphTable['O'] == 1 && glyphTable['Z'] == 35 && glyphTable[':'] == 119);
}  // namespace

int asciiToOSD(int c) {
  c &= 0xFF;
  return c >= 0x80 ? c : glyphTable[static_cast<size_t>(c)];
}
