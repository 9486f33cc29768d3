// Lists the CVT guess walks: the active heights it tries and the widths it
// snaps a computed width to. The standard mode table is in vmode_tables.cpp.
#pragma once
#include <cstdint>

// Ascending; the guess starts at the largest one not above the visible lines.
inline constexpr int32_t vmodeHeightGuesses[] = {400, 450, 480, 483, 512, 525, 576, 600, 624, 672,
                                                 696, 720, 768, 800, 864, 870, 900, 960, 1000, 1024,
                                                 1050, 1080, 1200, 1344, 1392, 1440, 1536, 2048, 2400};
static_assert(sizeof vmodeHeightGuesses / sizeof vmodeHeightGuesses[0] == 29);

// Search order matters: the first of two equally near entries wins, and the
// first entry is only taken when no other is nearer than 10000.
inline constexpr int32_t vmodeWidths[] = {640,  700,  720,  768,  800,  832,  840,  896,  928,
                                          960,  1024, 1152, 1280, 1400, 1440, 1600, 1680, 1792,
                                          1800, 1856, 1920, 1344, 1392, 1440, 1536, 1600};
static_assert(sizeof vmodeWidths / sizeof vmodeWidths[0] == 26);
