// How the keyboard code reports a broken table invariant. The USB emulation
// driver builds the same sources with its own report: it defines both macros
// before this header is read (a forced include), and this one then steps aside.
#pragma once

#ifndef KEYMAP_ASSERT
#include "common/log.h"

// unit: the source unit named in the report ("maps", "ps2keys", ...).
#define KEYMAP_ASSERT(expr, unit) ((expr) ? (void)0 : __my_assert(#expr, unit, __func__, __LINE__))
#define KEYMAP_FAIL(text, unit) __my_assert(text, unit, __func__, __LINE__)
#endif
