// Locale remap tables: the keysyms that sit on other keys than in the US layout.
// Searched before the main table while their locale is selected.
// Rows: keysym, IBM key number, HID usage, what the keysym needs; ends with a zero row.
#include "keymap/keytables.h"

// Japanese 106/109 keys (JIS).
constexpr ks2knEntry_t ks2knJapan[26] = {
    {0x0022, 3, 0x1F, KN_SHIFT},            // quotedbl
    {0x0023, 4, 0x20, KN_SHIFT},            // numbersign
    {0x0026, 7, 0x23, KN_SHIFT},            // ampersand
    {0x0027, 8, 0x24, KN_SHIFT},            // apostrophe
    {0x0028, 9, 0x25, KN_SHIFT},            // parenleft
    {0x0029, 10, 0x26, KN_SHIFT},           // parenright
    {0x007E, 11, 0x27, KN_SHIFT},           // asciitilde
    {0x002D, 12, 0x2D, 0},                  // minus
    {0x003D, 12, 0x2D, KN_SHIFT},           // equal
    {0x005E, 13, 0x2E, 0},                  // asciicircum
    {0x047E, 13, 0x2E, KN_SHIFT},           // overline
    {0x00A5, 134, 0x89, 0},                 // yen
    {0x007C, 134, 0x89, KN_SHIFT},          // bar
    {0x0040, 27, 0x2F, 0},                  // at
    {0x0060, 27, 0x2F, KN_SHIFT},           // grave
    {0x005B, 28, 0x30, 0},                  // bracketleft
    {0x007B, 28, 0x30, KN_SHIFT},           // braceleft
    {0x003B, 40, 0x33, 0},                  // semicolon
    {0x002B, 40, 0x33, KN_SHIFT},           // plus
    {0x003A, 41, 0x34, 0},                  // colon
    {0x002A, 41, 0x34, KN_SHIFT},           // asterisk
    {0x005D, 42, 0x31, 0},                  // bracketright
    {0x007D, 42, 0x31, KN_SHIFT},           // braceright
    {0x005C, 56, 0x87, 0},                  // backslash
    {0x005F, 56, 0x87, KN_SHIFT},           // underscore
    {0, 0, 0, 0},
};
static_assert(ks2knJapan[24].keysym != 0 && ks2knJapan[25].keysym == 0, "ks2knJapan has 25 rows");

// German QWERTZ.
constexpr ks2knEntry_t ks2knGerman[48] = {
    {0x0079, 46, 0x1D, 0},                  // y
    {0x0059, 46, 0x1D, KN_SHIFT},           // Y
    {0x007A, 22, 0x1C, 0},                  // z
    {0x005A, 22, 0x1C, KN_SHIFT},           // Z
    {0x005E, 1, 0x35, 0},                   // asciicircum
    {0x00B0, 1, 0x35, KN_SHIFT},            // degree
    {0x0022, 3, 0x1F, KN_SHIFT},            // quotedbl
    {0x00B2, 3, 0x1F, KN_ALTGR},            // twosuperior
    {0x00A7, 4, 0x20, KN_SHIFT},            // section
    {0x00B3, 4, 0x20, KN_ALTGR},            // threesuperior
    {0x0026, 7, 0x23, KN_SHIFT},            // ampersand
    {0x002F, 8, 0x24, KN_SHIFT},            // slash
    {0x007B, 8, 0x24, KN_ALTGR},            // braceleft
    {0x0028, 9, 0x25, KN_SHIFT},            // parenleft
    {0x005B, 9, 0x25, KN_ALTGR},            // bracketleft
    {0x0029, 10, 0x26, KN_SHIFT},           // parenright
    {0x005D, 10, 0x26, KN_ALTGR},           // bracketright
    {0x003D, 11, 0x27, KN_SHIFT},           // equal
    {0x007D, 11, 0x27, KN_ALTGR},           // braceright
    {0x00DF, 12, 0x2D, 0},                  // ssharp
    {0x003F, 12, 0x2D, KN_SHIFT},           // question
    {0x005C, 12, 0x2D, KN_ALTGR},           // backslash
    {0x00B4, 13, 0x2E, 0},                  // acute
    {0x0060, 13, 0x2E, KN_SHIFT},           // grave
    {0x00FC, 27, 0x2F, 0},                  // udiaeresis
    {0x00DC, 27, 0x2F, KN_SHIFT},           // Udiaeresis
    {0x00FC, 0, 0x00, KN_ALTGR},            // udiaeresis: no key; an earlier row of this keysym wins
    {0x002B, 28, 0x30, 0},                  // plus
    {0x002A, 28, 0x30, KN_SHIFT},           // asterisk
    {0x007E, 28, 0x30, KN_ALTGR},           // asciitilde
    {0x00F6, 40, 0x33, 0},                  // odiaeresis
    {0x00D6, 40, 0x33, KN_SHIFT},           // Odiaeresis
    {0x00E4, 41, 0x34, 0},                  // adiaeresis
    {0x00C4, 41, 0x34, KN_SHIFT},           // Adiaeresis
    {0x0023, 42, 0x32, 0},                  // numbersign
    {0x0027, 42, 0x32, KN_SHIFT},           // apostrophe
    {0x0023, 0, 0x00, KN_ALTGR},            // numbersign: no key; an earlier row of this keysym wins
    {0x003B, 53, 0x36, KN_SHIFT},           // semicolon
    {0x003A, 54, 0x37, KN_SHIFT},           // colon
    {0x002D, 55, 0x38, 0},                  // minus
    {0x005F, 55, 0x38, KN_SHIFT},           // underscore
    {0x003C, 45, 0x64, 0},                  // less
    {0x003E, 45, 0x64, KN_SHIFT},           // greater
    {0x007C, 45, 0x64, KN_ALTGR},           // bar
    {0x20AC, 19, 0x08, KN_ALTGR},           // EuroSign
    {0x00B5, 52, 0x10, KN_ALTGR},           // mu
    {0x0040, 17, 0x14, KN_ALTGR},           // at
    {0, 0, 0, 0},
};
static_assert(ks2knGerman[46].keysym != 0 && ks2knGerman[47].keysym == 0, "ks2knGerman has 47 rows");

// French AZERTY.
constexpr ks2knEntry_t ks2knFrench[67] = {
    {0x0071, 31, 0x04, 0},                  // q
    {0x0051, 31, 0x04, KN_SHIFT},           // Q
    {0x0077, 46, 0x1D, 0},                  // w
    {0x0057, 46, 0x1D, KN_SHIFT},           // W
    {0x007A, 18, 0x1A, 0},                  // z
    {0x005A, 18, 0x1A, KN_SHIFT},           // Z
    {0x0061, 17, 0x14, 0},                  // a
    {0x0041, 17, 0x14, KN_SHIFT},           // A
    {0xFE52, 27, 0x2F, 0},                  // dead_circumflex
    {0xFE57, 27, 0x2F, KN_SHIFT},           // dead_diaeresis
    {0x0024, 28, 0x30, 0},                  // dollar
    {0x00A3, 28, 0x30, KN_SHIFT},           // sterling
    {0x00A4, 28, 0x30, KN_ALTGR},           // currency
    {0x006D, 40, 0x33, 0},                  // m
    {0x004D, 40, 0x33, KN_SHIFT},           // M
    {0x00F9, 41, 0x34, 0},                  // ugrave
    {0x0025, 41, 0x34, KN_SHIFT},           // percent
    {0x002A, 42, 0x32, 0},                  // asterisk
    {0x00B5, 42, 0x32, KN_SHIFT},           // mu
    {0x002C, 52, 0x10, 0},                  // comma
    {0x003F, 52, 0x10, KN_SHIFT},           // question
    {0x003B, 53, 0x36, 0},                  // semicolon
    {0x002E, 53, 0x36, KN_SHIFT},           // period
    {0x003A, 54, 0x37, 0},                  // colon
    {0x002F, 54, 0x37, KN_SHIFT},           // slash
    {0x0021, 55, 0x38, 0},                  // exclam
    {0x00A7, 55, 0x38, KN_SHIFT},           // section
    {0x003C, 45, 0x64, 0},                  // less
    {0x003E, 45, 0x64, KN_SHIFT},           // greater
    {0x00B2, 1, 0x35, 0},                   // twosuperior
    {0x0026, 2, 0x1E, 0},                   // ampersand
    {0x0031, 2, 0x1E, KN_SHIFT},            // 1
    {0x00E9, 3, 0x1F, 0},                   // eacute
    {0x0032, 3, 0x1F, KN_SHIFT},            // 2
    {0x007E, 3, 0x1F, KN_ALTGR},            // asciitilde
    {0x0022, 4, 0x20, 0},                   // quotedbl
    {0x0033, 4, 0x20, KN_SHIFT},            // 3
    {0x0023, 4, 0x20, KN_ALTGR},            // numbersign
    {0x0027, 5, 0x21, 0},                   // apostrophe
    {0x0034, 5, 0x21, KN_SHIFT},            // 4
    {0x007B, 5, 0x21, KN_ALTGR},            // braceleft
    {0x0028, 6, 0x22, 0},                   // parenleft
    {0x0035, 6, 0x22, KN_SHIFT},            // 5
    {0x005B, 6, 0x22, KN_ALTGR},            // bracketleft
    {0x002D, 7, 0x23, 0},                   // minus
    {0x0036, 7, 0x23, KN_SHIFT},            // 6
    {0x007C, 7, 0x23, KN_ALTGR},            // bar
    {0x00E8, 8, 0x24, 0},                   // egrave
    {0x0037, 8, 0x24, KN_SHIFT},            // 7
    {0x0060, 8, 0x24, KN_ALTGR},            // grave
    {0x005F, 9, 0x25, 0},                   // underscore
    {0x0038, 9, 0x25, KN_SHIFT},            // 8
    {0x005C, 9, 0x25, KN_ALTGR},            // backslash
    {0x00E7, 10, 0x26, 0},                  // ccedilla
    {0x0039, 10, 0x26, KN_SHIFT},           // 9
    {0x005E, 10, 0x26, KN_ALTGR},           // asciicircum
    {0x00E0, 11, 0x27, 0},                  // agrave
    {0x0030, 11, 0x27, KN_SHIFT},           // 0
    {0x0040, 11, 0x27, KN_ALTGR},           // at
    {0x0029, 12, 0x2D, 0},                  // parenright
    {0x00B0, 12, 0x2D, KN_SHIFT},           // degree
    {0x005D, 12, 0x2D, KN_ALTGR},           // bracketright
    {0x003D, 13, 0x2E, 0},                  // equal
    {0x002B, 13, 0x2E, KN_SHIFT},           // plus
    {0x007D, 13, 0x2E, KN_ALTGR},           // braceright
    {0x20AC, 19, 0x08, KN_ALTGR},           // EuroSign
    {0, 0, 0, 0},
};
static_assert(ks2knFrench[65].keysym != 0 && ks2knFrench[66].keysym == 0, "ks2knFrench has 66 rows");

// Spanish.
constexpr ks2knEntry_t ks2knSpanish[40] = {
    {0x00BA, 1, 0x35, 0},                   // masculine
    {0x00AA, 1, 0x35, KN_SHIFT},            // ordfeminine
    {0x005C, 1, 0x35, KN_ALTGR},            // backslash
    {0x007C, 2, 0x1E, KN_ALTGR},            // bar
    {0x0022, 3, 0x1F, KN_SHIFT},            // quotedbl
    {0x0040, 3, 0x1F, KN_ALTGR},            // at
    {0x00B7, 4, 0x20, KN_SHIFT},            // periodcentered
    {0x0023, 4, 0x20, KN_ALTGR},            // numbersign
    {0xFE53, 5, 0x21, KN_ALTGR},            // dead_tilde
    {0x0026, 7, 0x23, KN_SHIFT},            // ampersand
    {0x00AC, 7, 0x23, KN_ALTGR},            // notsign
    {0x002F, 8, 0x24, KN_SHIFT},            // slash
    {0x0028, 9, 0x25, KN_SHIFT},            // parenleft
    {0x0029, 10, 0x26, KN_SHIFT},           // parenright
    {0x003D, 11, 0x27, KN_SHIFT},           // equal
    {0x0027, 12, 0x2D, 0},                  // apostrophe
    {0x003F, 12, 0x2D, KN_SHIFT},           // question
    {0x00A1, 13, 0x2E, 0},                  // exclamdown
    {0x00BF, 13, 0x2E, KN_SHIFT},           // questiondown
    {0xFE50, 27, 0x2F, 0},                  // dead_grave
    {0xFE52, 27, 0x2F, KN_SHIFT},           // dead_circumflex
    {0x005B, 27, 0x2F, KN_ALTGR},           // bracketleft
    {0x002B, 28, 0x30, 0},                  // plus
    {0x002A, 28, 0x30, KN_SHIFT},           // asterisk
    {0x005D, 28, 0x30, KN_ALTGR},           // bracketright
    {0x00E7, 29, 0x31, 0},                  // ccedilla
    {0x00C7, 29, 0x31, KN_SHIFT},           // Ccedilla
    {0x007D, 29, 0x31, KN_ALTGR},           // braceright
    {0x00F1, 40, 0x33, 0},                  // ntilde
    {0x00D1, 40, 0x33, KN_SHIFT},           // Ntilde
    {0xFE51, 41, 0x34, 0},                  // dead_acute
    {0xFE57, 41, 0x34, KN_SHIFT},           // dead_diaeresis
    {0x007B, 41, 0x34, KN_ALTGR},           // braceleft
    {0x003B, 53, 0x36, KN_SHIFT},           // semicolon
    {0x003A, 54, 0x37, KN_SHIFT},           // colon
    {0x002D, 55, 0x38, 0},                  // minus
    {0x005F, 55, 0x38, KN_SHIFT},           // underscore
    {0x003C, 45, 0x64, 0},                  // less
    {0x003E, 45, 0x64, KN_SHIFT},           // greater
    {0, 0, 0, 0},
};
static_assert(ks2knSpanish[38].keysym != 0 && ks2knSpanish[39].keysym == 0, "ks2knSpanish has 39 rows");

// UK English.
constexpr ks2knEntry_t ks2knEngland[11] = {
    {0x00AC, 1, 0x35, KN_SHIFT},            // notsign
    {0x00A6, 1, 0x35, KN_ALTGR},            // brokenbar
    {0x0022, 3, 0x1F, KN_SHIFT},            // quotedbl
    {0x00A3, 4, 0x20, KN_SHIFT},            // sterling
    {0x20AC, 5, 0x21, KN_ALTGR},            // EuroSign
    {0x0040, 41, 0x34, KN_SHIFT},           // at
    {0x0023, 42, 0x32, 0},                  // numbersign
    {0x007E, 42, 0x32, KN_SHIFT},           // asciitilde
    {0x005C, 45, 0x64, 0},                  // backslash
    {0x007C, 45, 0x64, KN_SHIFT},           // bar
    {0, 0, 0, 0},
};
static_assert(ks2knEngland[9].keysym != 0 && ks2knEngland[10].keysym == 0, "ks2knEngland has 10 rows");

// Norwegian.
constexpr ks2knEntry_t ks2knNorwegian[50] = {
    {0x007C, 1, 0x35, 0},                   // bar
    {0x00A7, 1, 0x35, KN_SHIFT},            // section
    {0x0021, 2, 0x1E, KN_SHIFT},            // exclam
    {0x0022, 3, 0x1F, KN_SHIFT},            // quotedbl
    {0x0040, 3, 0x1F, KN_ALTGR},            // at
    {0x0023, 4, 0x20, KN_SHIFT},            // numbersign
    {0x00A3, 4, 0x20, KN_ALTGR},            // sterling
    {0x00A4, 5, 0x21, KN_SHIFT},            // currency
    {0x0024, 5, 0x21, KN_ALTGR},            // dollar
    {0x0025, 6, 0x22, KN_SHIFT},            // percent
    {0x0026, 7, 0x23, KN_SHIFT},            // ampersand
    {0x002F, 8, 0x24, KN_SHIFT},            // slash
    {0x007B, 8, 0x24, KN_ALTGR},            // braceleft
    {0x0028, 9, 0x25, KN_SHIFT},            // parenleft
    {0x005B, 9, 0x25, KN_ALTGR},            // bracketleft
    {0x0029, 10, 0x26, KN_SHIFT},           // parenright
    {0x005D, 10, 0x26, KN_ALTGR},           // bracketright
    {0x003D, 11, 0x27, KN_SHIFT},           // equal
    {0x007D, 11, 0x27, KN_ALTGR},           // braceright
    {0x002B, 12, 0x2D, 0},                  // plus
    {0x003F, 12, 0x2D, KN_SHIFT},           // question
    {0x005C, 13, 0x2E, 0},                  // backslash
    {0xFE50, 13, 0x2E, KN_SHIFT},           // dead_grave
    {0xFE51, 13, 0x2E, KN_ALTGR},           // dead_acute
    {0x0060, 13, 0x2E, KN_SHIFT},           // grave
    {0x00B4, 13, 0x2E, KN_ALTGR},           // acute
    {0x20AC, 19, 0x08, KN_ALTGR},           // EuroSign
    {0x00E5, 27, 0x2F, 0},                  // aring
    {0x00C5, 27, 0x2F, KN_SHIFT},           // Aring
    {0xFE57, 28, 0x30, 0},                  // dead_diaeresis
    {0xFE52, 28, 0x30, KN_SHIFT},           // dead_circumflex
    {0xFE53, 28, 0x30, KN_ALTGR},           // dead_tilde
    {0x00A8, 28, 0x30, 0},                  // diaeresis
    {0x005E, 28, 0x30, KN_SHIFT},           // asciicircum
    {0x007E, 28, 0x30, KN_ALTGR},           // asciitilde
    {0x0027, 29, 0x31, 0},                  // apostrophe
    {0x002A, 29, 0x31, KN_SHIFT},           // asterisk
    {0x00F8, 40, 0x33, 0},                  // oslash
    {0x00D8, 40, 0x33, KN_SHIFT},           // Oslash
    {0x00E6, 41, 0x34, 0},                  // ae
    {0x00C6, 41, 0x34, KN_SHIFT},           // AE
    {0x002C, 53, 0x36, 0},                  // comma
    {0x003B, 53, 0x36, KN_SHIFT},           // semicolon
    {0x002E, 54, 0x37, 0},                  // period
    {0x003A, 54, 0x37, KN_SHIFT},           // colon
    {0x002D, 55, 0x38, 0},                  // minus
    {0x005F, 55, 0x38, KN_SHIFT},           // underscore
    {0x003C, 45, 0x64, 0},                  // less
    {0x003E, 45, 0x64, KN_SHIFT},           // greater
    {0, 0, 0, 0},
};
static_assert(ks2knNorwegian[48].keysym != 0 && ks2knNorwegian[49].keysym == 0, "ks2knNorwegian has 49 rows");

constexpr const ks2knEntry_t* localeRemaps[8] = {
    nullptr,         // EN: the main table as it is
    ks2knJapan,      // JP
    ks2knGerman,     // DE
    ks2knFrench,     // FR
    ks2knSpanish,    // ES
    nullptr,         // KR: Hangul and Hanja are in the main table
    ks2knEngland,    // UK
    ks2knNorwegian,  // NW
};
