// Single-block DES with the RFB key convention (each key byte read least
// significant bit first). One process-wide current key schedule.
#pragma once
#include <cstdint>

inline constexpr int DES_MODE_ENCIPHER = 0;
inline constexpr int DES_MODE_DECIPHER = 1;

void deskey(const uint8_t key[8], int mode);
void des(const uint8_t in[8], uint8_t out[8]);
// The current schedule as 32 words, and back.
void desCopyKey(uint32_t schedule[32]);
void desUseKey(const uint32_t schedule[32]);
