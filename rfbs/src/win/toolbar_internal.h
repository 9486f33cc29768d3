// The toolbar's files share its tables' builders.
#pragma once
#include "rfbs/inview.h"

inline constexpr int TB_ITEMS = 134;
inline constexpr int TB_FLOATER_ITEMS = 11;

struct tbIcons_t {
  blt_t* resync;
  blt_t* redraw;
  blt_t* tune;
  blt_t* resize;
};
// The built-in 19 x 19 icons on 0x40.
tbIcons_t tbBuiltinIcons();
// Fill the tables (TB_ITEMS, TB_FLOATER_ITEMS entries); return the count.
int tbBuildTable(winStep_t* table, blt_t* logo, const tbIcons_t& icons);
int tbBuildFloaterTable(winStep_t* table, blt_t* logo);
