// The keyboard-page usage name table's lookup.
#pragma once
#include <cstdint>

// The table's name for a keyboard/keypad-page usage, or nullptr.
const char* hidKeyNameOrNull(uint16_t usage);
