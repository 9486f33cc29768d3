// Names of the keyboard/keypad-page usages (HID usage tables, page 0x07), as
// the host's event log prints them. One row per usage that has a name.
#include "hid_key_names.h"

#include <cstddef>
#include <iterator>

namespace {
// Maps keyboard usage numbers to the fixed names used in the event log. The rows form a constant
// table that is checked for order and duplicates while compiling, and the lookup walks it from the
// start. Nothing here changes at run time.
struct keyNameRow {
  uint8_t usage;
  const char* name;
};

// Usages without a row have no name, and gaps are allowed: 0x81 is followed by 0x85. The codes
// below 0x04 are left out because they are "no key" and the error codes, which the keyboard
// decoder never passes on as keys. A new row has to go at its place in usage order.
constexpr keyNameRow keyNames[] = {
    {0x04, "A"}, {0x05, "B"}, {0x06, "C"}, {0x07, "D"}, {0x08, "E"}, {0x09, "F"},
    {0x0A, "G"}, {0x0B, "H"}, {0x0C, "I"}, {0x0D, "J"}, {0x0E, "K"}, {0x0F, "L"},
    {0x10, "M"}, {0x11, "N"}, {0x12, "O"}, {0x13, "P"}, {0x14, "Q"}, {0x15, "R"},
    {0x16, "S"}, {0x17, "T"}, {0x18, "U"}, {0x19, "V"}, {0x1A, "W"}, {0x1B, "X"},
    {0x1C, "Y"}, {0x1D, "Z"},
    {0x1E, "1"}, {0x1F, "2"}, {0x20, "3"}, {0x21, "4"}, {0x22, "5"}, {0x23, "6"},
    {0x24, "7"}, {0x25, "8"}, {0x26, "9"}, {0x27, "0"},
    {0x28, "ENTER"}, {0x29, "ESC"}, {0x2A, "BACKSPACE"}, {0x2B, "TAB"}, {0x2C, "SPACE"},
    {0x2D, "MINUS"}, {0x2E, "EQUAL"}, {0x2F, "LEFTBRACE"}, {0x30, "RIGHTBRACE"},
    {0x31, "BACKSLASH"}, {0x32, "HASHTILDE"}, {0x33, "SEMICOLON"}, {0x34, "APOSTROPHE"},
    {0x35, "GRAVE"}, {0x36, "COMMA"}, {0x37, "DOT"}, {0x38, "SLASH"}, {0x39, "CAPSLOCK"},
    {0x3A, "F1"}, {0x3B, "F2"}, {0x3C, "F3"}, {0x3D, "F4"}, {0x3E, "F5"}, {0x3F, "F6"},
    {0x40, "F7"}, {0x41, "F8"}, {0x42, "F9"}, {0x43, "F10"}, {0x44, "F11"}, {0x45, "F12"},
    {0x46, "SYSRQ"}, {0x47, "SCROLLLOCK"}, {0x48, "PAUSE"}, {0x49, "INSERT"}, {0x4A, "HOME"},
    {0x4B, "PAGEUP"}, {0x4C, "DELETE"}, {0x4D, "END"}, {0x4E, "PAGEDOWN"}, {0x4F, "RIGHT"},
    {0x50, "LEFT"}, {0x51, "DOWN"}, {0x52, "UP"}, {0x53, "NUMLOCK"}, {0x54, "KPSLASH"},
    {0x55, "KPASTERISK"}, {0x56, "KPMINUS"}, {0x57, "KPPLUS"}, {0x58, "KPENTER"},
    {0x59, "KP1"}, {0x5A, "KP2"}, {0x5B, "KP3"}, {0x5C, "KP4"}, {0x5D, "KP5"},
    {0x5E, "KP6"}, {0x5F, "KP7"}, {0x60, "KP8"}, {0x61, "KP9"}, {0x62, "KP0"},
    {0x63, "KPDOT"}, {0x64, "102ND"}, {0x65, "COMPOSE"}, {0x66, "POWER"}, {0x67, "KPEQUAL"},
    {0x68, "F13"}, {0x69, "F14"}, {0x6A, "F15"}, {0x6B, "F16"}, {0x6C, "F17"}, {0x6D, "F18"},
    {0x6E, "F19"}, {0x6F, "F20"}, {0x70, "F21"}, {0x71, "F22"}, {0x72, "F23"}, {0x73, "F24"},
    {0x74, "OPEN"}, {0x75, "HELP"}, {0x76, "PROPS"}, {0x77, "FRONT"}, {0x78, "STOP"},
    {0x79, "AGAIN"}, {0x7A, "UNDO"}, {0x7B, "CUT"}, {0x7C, "COPY"}, {0x7D, "PASTE"},
    {0x7E, "FIND"}, {0x7F, "MUTE"}, {0x80, "VOLUMEUP"}, {0x81, "VOLUMEDOWN"},
    {0x85, "KPCOMMA"}, {0x87, "RO"}, {0x88, "KATAKANAHIRAGANA"}, {0x89, "YEN"},
    {0x8A, "HENKAN"}, {0x8B, "MUHENKAN"}, {0x8C, "KPJPCOMMA"}, {0x90, "HANGEUL"},
    {0x91, "HANJA"}, {0x92, "KATAKANA"}, {0x93, "HIRAGANA"}, {0x94, "ZENKAKUHANKAKU"},
    {0xB6, "KPLEFTPAREN"}, {0xB7, "KPRIGHTPAREN"},
    {0xE0, "LEFTCTRL"}, {0xE1, "LEFTSHIFT"}, {0xE2, "LEFTALT"}, {0xE3, "LEFTMETA"},
    {0xE4, "RIGHTCTRL"}, {0xE5, "RIGHTSHIFT"}, {0xE6, "RIGHTALT"}, {0xE7, "RIGHTMETA"},
};

// Comparing neighbours with >= catches both faults at once: a row out of order and a usage entered
// twice. For 0x04 followed by 0x04 the test 4 >= 4 holds and the result is false.
constexpr bool sortedUnique() {
  for (size_t i = 1; i < std::size(keyNames); ++i)
    if (keyNames[i - 1].usage >= keyNames[i].usage) return false;
  return true;
}
// A misplaced row therefore stops the build instead of giving a wrong name at run time.
static_assert(sortedUnique(), "rows are in usage order, one per usage");
}  // namespace

// The parameter is wider than the table's usage field and is compared without being cut down, so
// 0x0104 does not match the row for 0x04. The name is a string literal, valid for the whole run; a
// caller has to handle nullptr for usages without a row.
const char* hidKeyNameOrNull(uint16_t usage) {
  for (const keyNameRow& row : keyNames)
    if (row.usage == usage) return row.name;
  return nullptr;
}
