// Named BGR233 colours of the in-view toolkit (blue bits 7-6, green 5-3, red 2-0).
#pragma once
#include <cstdint>

inline constexpr uint8_t COLOUR_BACKGROUND = 0x40;  // windows, items, fields; erased areas
inline constexpr uint8_t COLOUR_TEXT = 0x3F;        // normal and button text; outline of borderless windows
inline constexpr uint8_t COLOUR_VALUE = 0xFF;       // value text, button and field borders, caret, title text
inline constexpr uint8_t COLOUR_HEADING = 0xA4;     // headings and their rules; disabled button borders
inline constexpr uint8_t COLOUR_DISABLED = 0x1B;    // text of disabled buttons
inline constexpr uint8_t COLOUR_RED = 0x07;         // close mark; the picture of a failed rendering
inline constexpr uint8_t COLOUR_BLACK = 0x00;       // title band
inline constexpr uint8_t COLOUR_HIGHLIGHT = 0xC0;   // XOR mask for the object under the pointer
