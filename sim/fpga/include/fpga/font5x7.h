// A 5x7 bitmap font for printable ASCII, for the generated host screens.
#pragma once
#include <cstdint>

// Five column bytes (bit 0 = top row) of character c; a box for anything unprintable.
const uint8_t* font5x7Glyph(char c);
