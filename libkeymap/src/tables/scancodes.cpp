// PS/2 scan codes of every IBM key number in sets 1, 2 and 3, and the
// special sequences of Print Screen and Pause. Row n is key number n.
#include "keymap/scancodes.h"

// Columns: set 1, set 2, set 3.
constexpr uint16_t keymap[KEYMAP_ROWS][3] = {
    {0, 0, 0},                            //   0
    {0x29, 0x0E, 0x0E},                   //   1 ` ~
    {0x02, 0x16, 0x16},                   //   2 1
    {0x03, 0x1E, 0x1E},                   //   3 2
    {0x04, 0x26, 0x26},                   //   4 3
    {0x05, 0x25, 0x25},                   //   5 4
    {0x06, 0x2E, 0x2E},                   //   6 5
    {0x07, 0x36, 0x36},                   //   7 6
    {0x08, 0x3D, 0x3D},                   //   8 7
    {0x09, 0x3E, 0x3E},                   //   9 8
    {0x0A, 0x46, 0x46},                   //  10 9
    {0x0B, 0x45, 0x45},                   //  11 0
    {0x0C, 0x4E, 0x4E},                   //  12 - _
    {0x0D, 0x55, 0x55},                   //  13 = +
    {0, 0, 0},                            //  14
    {0x0E, 0x66, 0x66},                   //  15 Backspace
    {0x0F, 0x0D, 0x0D},                   //  16 Tab
    {0x10, 0x15, 0x15},                   //  17 Q
    {0x11, 0x1D, 0x1D},                   //  18 W
    {0x12, 0x24, 0x24},                   //  19 E
    {0x13, 0x2D, 0x2D},                   //  20 R
    {0x14, 0x2C, 0x2C},                   //  21 T
    {0x15, 0x35, 0x35},                   //  22 Y
    {0x16, 0x3C, 0x3C},                   //  23 U
    {0x17, 0x43, 0x43},                   //  24 I
    {0x18, 0x44, 0x44},                   //  25 O
    {0x19, 0x4D, 0x4D},                   //  26 P
    {0x1A, 0x54, 0x54},                   //  27 [ {
    {0x1B, 0x5B, 0x5B},                   //  28 ] }
    {0x2B, 0x5D, 0x5C},                   //  29 \ | (US)
    {0x3A, 0x58, 0x14},                   //  30 Caps Lock
    {0x1E, 0x1C, 0x1C},                   //  31 A
    {0x1F, 0x1B, 0x1B},                   //  32 S
    {0x20, 0x23, 0x23},                   //  33 D
    {0x21, 0x2B, 0x2B},                   //  34 F
    {0x22, 0x34, 0x34},                   //  35 G
    {0x23, 0x33, 0x33},                   //  36 H
    {0x24, 0x3B, 0x3B},                   //  37 J
    {0x25, 0x42, 0x42},                   //  38 K
    {0x26, 0x4B, 0x4B},                   //  39 L
    {0x27, 0x4C, 0x4C},                   //  40 ; :
    {0x28, 0x52, 0x52},                   //  41 ' "
    {0x2B, 0x5D, 0x53},                   //  42 # ~ (ISO, left of Enter)
    {0x1C, 0x5A, 0x5A},                   //  43 Enter
    {0x2A, 0x12, 0x12},                   //  44 Left Shift
    {0x56, 0x61, 0x13},                   //  45 < > (ISO, right of Left Shift)
    {0x2C, 0x1A, 0x1A},                   //  46 Z
    {0x2D, 0x22, 0x22},                   //  47 X
    {0x2E, 0x21, 0x21},                   //  48 C
    {0x2F, 0x2A, 0x2A},                   //  49 V
    {0x30, 0x32, 0x32},                   //  50 B
    {0x31, 0x31, 0x31},                   //  51 N
    {0x32, 0x3A, 0x3A},                   //  52 M
    {0x33, 0x41, 0x41},                   //  53 , <
    {0x34, 0x49, 0x49},                   //  54 . >
    {0x35, 0x4A, 0x4A},                   //  55 / ?
    {0x73, 0x51, 0x51},                   //  56 JIS \ _ (right of /)
    {0x36, 0x59, 0x59},                   //  57 Right Shift
    {0x1D, 0x14, 0x11},                   //  58 Left Ctrl
    {0x00, 0x00, 0x8B},                   //  59 (set 3 only)
    {0x38, 0x11, 0x19},                   //  60 Left Alt
    {0x39, 0x29, 0x29},                   //  61 Space
    {0xE038, 0xE011, 0x39},               //  62 Right Alt
    {0, 0, 0},                            //  63
    {0xE01D, 0xE014, 0x58},               //  64 Right Ctrl
    {0, 0, 0},                            //  65
    {0, 0, 0},                            //  66
    {0, 0, 0},                            //  67
    {0, 0, 0},                            //  68
    {0, 0, 0},                            //  69
    {0, 0, 0},                            //  70
    {0, 0, 0},                            //  71
    {0, 0, 0},                            //  72
    {0, 0, 0},                            //  73
    {0, 0, 0},                            //  74
    {0xE052, 0xE070, 0x67},               //  75 Insert
    {0xE053, 0xE071, 0x64},               //  76 Delete
    {0, 0, 0},                            //  77
    {0, 0, 0},                            //  78
    {0xE04B, 0xE06B, 0x61},               //  79 Left
    {0xE047, 0xE06C, 0x6E},               //  80 Home
    {0xE04F, 0xE069, 0x65},               //  81 End
    {0, 0, 0},                            //  82
    {0xE048, 0xE075, 0x63},               //  83 Up
    {0xE050, 0xE072, 0x60},               //  84 Down
    {0xE049, 0xE07D, 0x6F},               //  85 Page Up
    {0xE051, 0xE07A, 0x6D},               //  86 Page Down
    {0, 0, 0},                            //  87
    {0, 0, 0},                            //  88
    {0xE04D, 0xE074, 0x6A},               //  89 Right
    {0x45, 0x77, 0x76},                   //  90 Num Lock
    {0x47, 0x6C, 0x6C},                   //  91 KP 7
    {0x4B, 0x6B, 0x6B},                   //  92 KP 4
    {0x4F, 0x69, 0x69},                   //  93 KP 1
    {0, 0, 0},                            //  94
    {0xE035, 0xE04A, 0x77},               //  95 KP /
    {0x48, 0x75, 0x75},                   //  96 KP 8
    {0x4C, 0x73, 0x73},                   //  97 KP 5
    {0x50, 0x72, 0x72},                   //  98 KP 2
    {0x52, 0x70, 0x70},                   //  99 KP 0
    {0x37, 0x7C, 0x7E},                   // 100 KP *
    {0x49, 0x7D, 0x7D},                   // 101 KP 9
    {0x4D, 0x74, 0x74},                   // 102 KP 6
    {0x51, 0x7A, 0x7A},                   // 103 KP 3
    {0x53, 0x71, 0x71},                   // 104 KP .
    {0x4A, 0x7B, 0x84},                   // 105 KP -
    {0x4E, 0x79, 0x7C},                   // 106 KP +
    {0x7E, 0x6D, 0x7B},                   // 107 KP , (Brazil)
    {0xE01C, 0xE05A, 0x79},               // 108 KP Enter
    {0, 0, 0},                            // 109
    {0x01, 0x76, 0x08},                   // 110 Escape
    {0, 0, 0},                            // 111
    {0x3B, 0x05, 0x07},                   // 112 F1
    {0x3C, 0x06, 0x0F},                   // 113 F2
    {0x3D, 0x04, 0x17},                   // 114 F3
    {0x3E, 0x0C, 0x1F},                   // 115 F4
    {0x3F, 0x03, 0x27},                   // 116 F5
    {0x40, 0x0B, 0x2F},                   // 117 F6
    {0x41, 0x83, 0x37},                   // 118 F7
    {0x42, 0x0A, 0x3F},                   // 119 F8
    {0x43, 0x01, 0x47},                   // 120 F9
    {0x44, 0x09, 0x4F},                   // 121 F10
    {0x57, 0x78, 0x56},                   // 122 F11
    {0x58, 0x07, 0x5E},                   // 123 F12
    {SC_SPECIAL, SC_SPECIAL, 0x57},       // 124 Print Screen
    {0x46, 0x7E, 0x5F},                   // 125 Scroll Lock
    {SC_SPECIAL, SC_SPECIAL, 0x62},       // 126 Pause
    {0x00, 0x00, 0x8D},                   // 127 (set 3 only)
    {0, 0, 0},                            // 128
    {0, 0, 0},                            // 129
    {0, 0, 0},                            // 130
    {0x7B, 0x67, 0x85},                   // 131 Muhenkan
    {0x79, 0x64, 0x86},                   // 132 Henkan
    {0x70, 0x13, 0x87},                   // 133 Hiragana/Katakana
    {0x7D, 0x6A, 0x5D},                   // 134 JIS yen
    {0, 0, 0},                            // 135
    {0, 0, 0},                            // 136
    {0, 0, 0},                            // 137
    {0, 0, 0},                            // 138
    {0, 0, 0},                            // 139
    {0, 0, 0},                            // 140
    {0, 0, 0},                            // 141
    {0, 0, 0},                            // 142
    {0, 0, 0},                            // 143
    {0, 0, 0},                            // 144
    {0, 0, 0},                            // 145
    {0, 0, 0},                            // 146
    {0, 0, 0},                            // 147
    {0, 0, 0},                            // 148
    {0, 0, 0},                            // 149
    {0xF1, 0xF1, 0xF1},                   // 150 Hanja
    {0xF2, 0xF2, 0xF2},                   // 151 Hangul
    {0xE05B, 0xE01F, 0x8B},               // 152 Left Windows
    {0xE05C, 0xE027, 0x8C},               // 153 Right Windows
    {0xE05D, 0xE02F, 0x8D},               // 154 Menu
    {0xE05E, 0xE037, 0x00},               // 155 Power (set 3 has no system keys)
    {0xE05F, 0xE03F, 0x00},               // 156 Sleep
    {0xE063, 0xE05E, 0x00},               // 157 Wake
    {0x54, 0x84, 0x57},                   // 158 SysRq (Alt + Print Screen)
    {0xE037, 0xE07C, 0x57},               // 159 Print Screen with Ctrl or Shift
    {0xE030, 0xE032, 0x00},               // 160 Volume Up
    {0xE02E, 0xE021, 0x00},               // 161 Volume Down
    {0xE020, 0xE023, 0x00},               // 162 Mute
};

// Sets 1 and 2. Pause and Break have no release sequence.
constexpr ps2Special_t ps2Pause[2] = {
    {{0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5}, 6, {}, 0},
    {{0xE1, 0x14, 0x77, 0xE1, 0xF0, 0x14, 0xF0, 0x77}, 8, {}, 0},
};
constexpr ps2Special_t ps2Break[2] = {
    {{0xE0, 0x46, 0xE0, 0xC6}, 4, {}, 0},
    {{0xE0, 0x7E, 0xE0, 0xF0, 0x7E}, 5, {}, 0},
};
constexpr ps2Special_t ps2PrintScreen[2] = {
    {{0xE0, 0x2A, 0xE0, 0x37}, 4, {0xE0, 0xB7, 0xE0, 0xAA}, 4},
    {{0xE0, 0x12, 0xE0, 0x7C}, 4, {0xE0, 0xF0, 0x7C, 0xE0, 0xF0, 0x12}, 6},
};

// Multi-byte set-2 events the receive parser takes as a whole; the first full
// match wins once no longer row can still grow out of the bytes held.
constexpr specialM2_t specialsM2[SPECIALS_M2_ROWS] = {
    {{0xE1, 0x14, 0x77, 0xE1, 0xF0, 0x77}, 6, 0xFF13, 126, SPECIAL_MAKE},                  // Pause
    {{0xE0, 0x12, 0xE0, 0x7C}, 4, 0xFF61, 124, SPECIAL_MAKE},                              // Print
    {{0xE0, 0xF0, 0x7C, 0xE0, 0xF0, 0x12}, 6, 0xFF61, 124, 0},                             // Print
    {{0xE1, 0x14, 0x77, 0xE1, 0xF0, 0x14, 0xF0, 0x77}, 8, 0xFF13, 126, SPECIAL_MAKE},      // Pause
    {{0xE1, 0x14, 0x77, 0xE1, 0xF0, 0x14}, 6, 0xFF13, 126, SPECIAL_MAKE},                  // Pause
};
