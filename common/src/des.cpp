// Single-block DES for RFB password authentication and one-time passwords.
// Standard FIPS 46 DES, except that each key byte is read least significant
// bit first (the RFB convention), so the ignored parity bit is each byte's MSB.
#include "common/des.h"

#include "common/byteorder.h"

#include <array>
#include <cstring>

namespace {

// ---- Tables of the standard (1-based bit numbers, bit 1 = most significant).

constexpr std::array<uint8_t, 56> kPC1 = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr std::array<uint8_t, 48> kPC2 = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Cumulative left rotations of C and D before each round.
constexpr std::array<uint8_t, 16> kRotations = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};

constexpr std::array<uint8_t, 32> kP = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                        2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// S-boxes as rows of 16 (row = outer bits, column = inner four bits).
constexpr uint8_t kS[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

// Every S-box row is a permutation of 0..15.
constexpr bool sBoxRowsArePermutations() {
  for (const auto& box : kS)
    for (const auto& row : box) {
      unsigned seen = 0;
      for (uint8_t v : row) seen |= 1u << v;
      if (seen != 0xffff) return false;
    }
  return true;
}
static_assert(sBoxRowsArePermutations());

constexpr uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// One S-box merged with P. Index: the six expanded input bits, first bit most
// significant. The halves are kept rotated left by one bit throughout the
// rounds (that is what lets one rotation of R line up the E expansion with
// the round-key words), so the table entries are rotated the same way.
using SPTable = std::array<std::array<uint32_t, 64>, 8>;

constexpr SPTable makeSP() {
  SPTable sp{};
  for (int box = 0; box < 8; ++box) {
    for (int six = 0; six < 64; ++six) {
      int row = ((six >> 4) & 2) | (six & 1);
      int col = (six >> 1) & 0xf;
      // S-box output bits occupy pre-P positions 4*box+1 .. 4*box+4.
      uint32_t pre = static_cast<uint32_t>(kS[box][row][col]) << (28 - 4 * box);
      uint32_t out = 0;
      for (int i = 0; i < 32; ++i)
        if (pre & (0x80000000u >> (kP[i] - 1))) out |= 0x80000000u >> i;
      sp[box][six] = rotl(out, 1);
    }
  }
  return sp;
}

constexpr SPTable kSP = makeSP();

// The current schedule: per round, word 0 holds 6-bit groups 1, 3, 5, 7 and
// word 1 groups 2, 4, 6, 8 (each at bits 29-24, 21-16, 13-8, 5-0).
uint32_t currentSchedule[32];

// Key bit n (1-based) in the RFB order: bit 1 is the LSB of byte 0.
bool keyBit(const uint8_t key[8], int n) {
  --n;
  return (key[n >> 3] >> (n & 7)) & 1;
}

uint32_t groupsToWord(const uint8_t g[8], int first) {
  return (uint32_t{g[first]} << 24) | (uint32_t{g[first + 2]} << 16) | (uint32_t{g[first + 4]} << 8) |
         uint32_t{g[first + 6]};
}

// Masked swap: exchanges the bits of b selected by mask with the bits of a
// selected by mask << shift.
inline void swapBits(uint32_t& a, uint32_t& b, int shift, uint32_t mask) {
  uint32_t t = ((a >> shift) ^ b) & mask;
  b ^= t;
  a ^= t << shift;
}

inline uint32_t feistel(uint32_t r, const uint32_t* k) {
  uint32_t w = rotl(r, 28) ^ k[0];
  uint32_t f = kSP[6][w & 0x3f] | kSP[4][(w >> 8) & 0x3f] | kSP[2][(w >> 16) & 0x3f] | kSP[0][(w >> 24) & 0x3f];
  w = r ^ k[1];
  f |= kSP[7][w & 0x3f] | kSP[5][(w >> 8) & 0x3f] | kSP[3][(w >> 16) & 0x3f] | kSP[1][(w >> 24) & 0x3f];
  return f;
}

}  // namespace

void deskey(const uint8_t key[8], int mode) {
  uint8_t pc1[56];
  for (int i = 0; i < 56; ++i) pc1[i] = keyBit(key, kPC1[i]);

  for (int round = 0; round < 16; ++round) {
    // C is pc1[0..27], D is pc1[28..55]; each rotates by kRotations[round].
    uint8_t cd[56];
    for (int i = 0; i < 28; ++i) {
      cd[i] = pc1[(i + kRotations[round]) % 28];
      cd[28 + i] = pc1[28 + (i + kRotations[round]) % 28];
    }
    uint8_t groups[8] = {};
    for (int i = 0; i < 48; ++i) groups[i / 6] = static_cast<uint8_t>((groups[i / 6] << 1) | cd[kPC2[i] - 1]);

    int slot = mode == DES_MODE_DECIPHER ? 15 - round : round;
    currentSchedule[2 * slot] = groupsToWord(groups, 0);
    currentSchedule[2 * slot + 1] = groupsToWord(groups, 1);
  }
}

void des(const uint8_t in[8], uint8_t out[8]) {
  uint32_t left = loadBe32(in);
  uint32_t right = loadBe32(in + 4);

  // Initial permutation as masked swaps; leaves both halves rotated left by 1.
  swapBits(left, right, 4, 0x0f0f0f0f);
  swapBits(left, right, 16, 0x0000ffff);
  swapBits(right, left, 2, 0x33333333);
  swapBits(right, left, 8, 0x00ff00ff);
  right = rotl(right, 1);
  uint32_t t = (left ^ right) & 0xaaaaaaaa;
  left ^= t;
  right ^= t;
  left = rotl(left, 1);

  const uint32_t* k = currentSchedule;
  for (int pair = 0; pair < 8; ++pair, k += 4) {
    left ^= feistel(right, k);
    right ^= feistel(left, k + 2);
  }

  // Final permutation: the inverse sequence, with the halves exchanged.
  right = rotl(right, 31);
  t = (left ^ right) & 0xaaaaaaaa;
  left ^= t;
  right ^= t;
  left = rotl(left, 31);
  swapBits(left, right, 8, 0x00ff00ff);
  swapBits(left, right, 2, 0x33333333);
  swapBits(right, left, 16, 0x0000ffff);
  swapBits(right, left, 4, 0x0f0f0f0f);

  const uint32_t words[2] = {right, left};
  for (int i = 0; i < 2; ++i) storeBe32(out + 4 * i, words[i]);
}

void desCopyKey(uint32_t schedule[32]) { std::memcpy(schedule, currentSchedule, sizeof currentSchedule); }

void desUseKey(const uint32_t schedule[32]) { std::memcpy(currentSchedule, schedule, sizeof currentSchedule); }
