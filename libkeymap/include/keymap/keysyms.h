// Names for the X11 keysyms that code outside the tables tests for (the
// keysyms' own numbers, as the RFB protocol carries them).
#pragma once
#include <cstdint>

// Gives numbers to the keys that other code compares with a received or looked-up keysym, using
// the uint32_t type of ks2knEntry_t::keysym and of keysymToKey's argument. The constants hold no
// state and stand in ascending order. A printable Latin-1 character has its own character code as
// keysym, as with Space at 0x20, while most of the keys here lie in the 0xFF00 range.
inline constexpr uint32_t KEYSYM_SPACE = 0x0020;
// X11 commonly reports Shift+Tab as this keysym, so a test for KEYSYM_TAB alone can miss it.
inline constexpr uint32_t KEYSYM_ISO_LEFT_TAB = 0xFE20;
inline constexpr uint32_t KEYSYM_BACKSPACE = 0xFF08;
inline constexpr uint32_t KEYSYM_TAB = 0xFF09;
inline constexpr uint32_t KEYSYM_RETURN = 0xFF0D;
inline constexpr uint32_t KEYSYM_PAUSE = 0xFF13;
inline constexpr uint32_t KEYSYM_SCROLL_LOCK = 0xFF14;
inline constexpr uint32_t KEYSYM_ESCAPE = 0xFF1B;
inline constexpr uint32_t KEYSYM_HOME = 0xFF50;
inline constexpr uint32_t KEYSYM_LEFT = 0xFF51;
inline constexpr uint32_t KEYSYM_UP = 0xFF52;
inline constexpr uint32_t KEYSYM_RIGHT = 0xFF53;
inline constexpr uint32_t KEYSYM_DOWN = 0xFF54;
inline constexpr uint32_t KEYSYM_PAGE_UP = 0xFF55;  // Prior
inline constexpr uint32_t KEYSYM_PAGE_DOWN = 0xFF56;  // Next
inline constexpr uint32_t KEYSYM_END = 0xFF57;
inline constexpr uint32_t KEYSYM_BEGIN = 0xFF58;
inline constexpr uint32_t KEYSYM_PRINT = 0xFF61;
inline constexpr uint32_t KEYSYM_NUM_LOCK = 0xFF7F;
inline constexpr uint32_t KEYSYM_KP_ENTER = 0xFF8D;
// The keypad's navigation keysyms differ from those of the main keys, so a test for Home must name
// both.
inline constexpr uint32_t KEYSYM_KP_HOME = 0xFF95;
inline constexpr uint32_t KEYSYM_KP_LEFT = 0xFF96;
inline constexpr uint32_t KEYSYM_KP_UP = 0xFF97;
inline constexpr uint32_t KEYSYM_KP_RIGHT = 0xFF98;
inline constexpr uint32_t KEYSYM_KP_DOWN = 0xFF99;
inline constexpr uint32_t KEYSYM_KP_INSERT = 0xFF9E;
inline constexpr uint32_t KEYSYM_KP_DELETE = 0xFF9F;
inline constexpr uint32_t KEYSYM_KP_DECIMAL = 0xFFAE;
inline constexpr uint32_t KEYSYM_KP_DIVIDE = 0xFFAF;
// Keypad digits are consecutive: digit n is 0xFFB0 + n, so 3 gives 0xFFB3.
inline constexpr uint32_t KEYSYM_KP_0 = 0xFFB0;
inline constexpr uint32_t KEYSYM_KP_3 = 0xFFB3;
inline constexpr uint32_t KEYSYM_KP_9 = 0xFFB9;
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
inline constexpr uint32_t KEYSYM_DELETE = 0xFFFF;
