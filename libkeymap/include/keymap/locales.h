// The eight keyboard locales (configuration key kbdLocale): two-letter codes,
// descriptions shown by the web interface (HTML text) and the HID country code
// the emulated USB keyboard reports. Depends on <cstdint> only.
#pragma once
#include <cstdint>

inline constexpr int KBD_LOCALES = 8;

inline constexpr int LOCALE_EN = 0;
inline constexpr int LOCALE_JP = 1;
inline constexpr int LOCALE_DE = 2;
inline constexpr int LOCALE_FR = 3;
inline constexpr int LOCALE_ES = 4;
inline constexpr int LOCALE_KR = 5;
inline constexpr int LOCALE_UK = 6;
inline constexpr int LOCALE_NW = 7;

inline constexpr const char* localeWebNames[KBD_LOCALES] = {
    "EN", "JP", "DE", "FR", "ES", "KR", "UK", "NW",
};

inline constexpr const char* localeNames[KBD_LOCALES] = {
    "Generic or US/English",
    "Japanese (106/109 keys)",
    "German (QWERTZ layout)",
    "French (AZERTY layout)",
    "Spanish (European layout)",
    "Korean (QWERTY + Hangul layout)",
    "UK English (Shift-3 is &pound;)",
    "Norwegian (QWERTY)",
};

// HID country codes (HID 1.11, bCountryCode).
inline constexpr uint8_t localeHIDCountry[KBD_LOCALES] = {
    33,  // US
    15,  // Japan (Katakana)
    9,   // German
    8,   // French
    25,  // Spanish
    16,  // Korean
    32,  // UK
    19,  // Norwegian
};
