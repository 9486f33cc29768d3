// Names for the X11 keysyms that code outside the tables tests for (the
// keysyms' own numbers, as the RFB protocol carries them).
#pragma once
#include <cstdint>

inline constexpr uint32_t KEYSYM_PAUSE = 0xFF13;
inline constexpr uint32_t KEYSYM_SCROLL_LOCK = 0xFF14;
inline constexpr uint32_t KEYSYM_PRINT = 0xFF61;
inline constexpr uint32_t KEYSYM_NUM_LOCK = 0xFF7F;
inline constexpr uint32_t KEYSYM_F7 = 0xFFC4;
inline constexpr uint32_t KEYSYM_SHIFT_L = 0xFFE1;
inline constexpr uint32_t KEYSYM_SHIFT_R = 0xFFE2;
inline constexpr uint32_t KEYSYM_CONTROL_L = 0xFFE3;
inline constexpr uint32_t KEYSYM_CONTROL_R = 0xFFE4;
inline constexpr uint32_t KEYSYM_CAPS_LOCK = 0xFFE5;
inline constexpr uint32_t KEYSYM_META_L = 0xFFE7;
inline constexpr uint32_t KEYSYM_META_R = 0xFFE8;
inline constexpr uint32_t KEYSYM_ALT_L = 0xFFE9;
inline constexpr uint32_t KEYSYM_ALT_R = 0xFFEA;
