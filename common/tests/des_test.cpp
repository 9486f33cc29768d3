// DES with the RFB key bit order: known answers of the standard, the parity
// bits, round trips, saved schedules, and the RFB challenge response checked
// against OpenSSL's DES.
#include <openssl/des.h>
#include "common/des.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>

namespace {
using Block = std::array<uint8_t, 8>;

// Puts the top byte first whatever the host's byte order, so 0x0123456789ABCDEF gives b[0] = 0x01
// (shift 56) and b[7] = 0xEF (shift 0).
Block fromHex(uint64_t v) {
  Block b;
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return b;
}

// Bit i moves to bit 7 - i, so 0x13 becomes 0xC8.
uint8_t reverseBits(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1 << i)) r |= static_cast<uint8_t>(0x80 >> i);
  return r;
}

// Reverses the bits inside each byte but keeps the byte order. Applying it twice gives the key
// back, so the same function converts in both directions.
Block reversedKey(const Block& standardKey) {
  Block k;
  for (int i = 0; i < 8; ++i) k[i] = reverseBits(standardKey[i]);
  return k;
}

// des takes no key argument: it works with the schedule that the last deskey or desUseKey loaded.
// The key is therefore set up right before the block, and each call here replaces whatever
// schedule was active.
Block encipher(const Block& key, const Block& in, int mode = DES_MODE_ENCIPHER) {
  Block out;
  deskey(key.data(), mode);
  des(in.data(), out.data());
  return out;
}

// OpenSSL's DES takes the standard key bit order: give it reversed key bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Block opensslEncipher(const Block& rfbKey, const Block& in) {
  DES_cblock key;
  Block rev = reversedKey(rfbKey);
  std::memcpy(key, rev.data(), 8);
  DES_key_schedule schedule;
  // The unchecked variant accepts keys with wrong parity or weak values; the tests pass random and
  // password keys, which rarely have correct parity.
  DES_set_key_unchecked(&key, &schedule);
  DES_cblock input, output;
  std::memcpy(input, in.data(), 8);
  DES_ecb_encrypt(&input, &output, &schedule, 1 /* encrypt */);
  Block out;
  std::memcpy(out.data(), output, 8);
  return out;
}
#pragma GCC diagnostic pop

// The RFB response: the 16-byte challenge enciphered as two blocks under the
// password, cut or padded with zero bytes to 8.
std::array<uint8_t, 16> rfbResponse(const std::string& password, const std::array<uint8_t, 16>& challenge) {
  uint8_t key[8] = {};
  // The array starts zeroed, so "secret" keeps two zero bytes at the end, while "longerthan8" is
  // cut to "longerth".
  std::memcpy(key, password.data(), std::min<size_t>(password.size(), 8));
  deskey(key, DES_MODE_ENCIPHER);
  std::array<uint8_t, 16> response;
  // Both halves use the same schedule and are not chained, so equal halves of a challenge would
  // give equal halves of the response.
  des(challenge.data(), response.data());
  des(challenge.data() + 8, response.data() + 8);
  return response;
}
}  // namespace

TEST(Des, StandardVectorsWithBitReversedKeys) {
  struct Case {
    uint64_t key, plain, cipher;
  };
  const Case cases[] = {
      {0x0123456789ABCDEF, 0x4E6F772069732074, 0x3FA40E8A984D4815},  // "Now is t"
      {0x133457799BBCDFF1, 0x0123456789ABCDEF, 0x85E813540F0AB405},
      {0x0E329232EA6D0D73, 0x8787878787878787, 0x0000000000000000},
      {0x0101010101010101, 0x95F8A5E5DD31D900, 0x8000000000000000},  // variable plaintext
      {0x0101010101010101, 0x0000000000000000, 0x8CA64DE9C1B123A7},
      {0x8001010101010101, 0x0000000000000000, 0x95A8D72813DAA94D},  // variable key
      {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x7359B2163E4EDC58},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "key " << c.key << " plain " << c.plain);
    // Only the key needs reversing; plaintext and ciphertext keep the standard bit order.
    Block key = reversedKey(fromHex(c.key));
    EXPECT_EQ(encipher(key, fromHex(c.plain)), fromHex(c.cipher));
    EXPECT_EQ(encipher(key, fromHex(c.cipher), DES_MODE_DECIPHER), fromHex(c.plain));
  }
}

TEST(Des, MostSignificantKeyBitIsParityLeastSignificantIsNot) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    Block key = fromHex(rng()), plain = fromHex(rng());
    Block base = encipher(key, plain);
    for (int i = 0; i < 8; ++i) {
      Block msb = key, lsb = key;
      // 0x80 here is 0x01 in the standard order, the parity bit that DES leaves out of its key
      // schedule, so the result must not change.
      msb[i] ^= 0x80;
      // 0x01 becomes the standard order's 0x80, a real key bit, so flipping it must change the
      // ciphertext.
      lsb[i] ^= 0x01;
      EXPECT_EQ(encipher(msb, plain), base) << "byte " << i;
      EXPECT_NE(encipher(lsb, plain), base) << "byte " << i;
    }
  }
}

TEST(Des, DecipherUndoesEncipherInPlace) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 100; ++trial) {
    Block key = fromHex(rng()), plain = fromHex(rng());
    Block buffer = plain;
    deskey(key.data(), DES_MODE_ENCIPHER);
    // Input and output are the same buffer, so des must have taken in the whole block before it
    // stores any result.
    des(buffer.data(), buffer.data());
    EXPECT_NE(buffer, plain);
    // The direction belongs to the schedule, not to des, so the key has to be loaded again before
    // the block can be turned back.
    deskey(key.data(), DES_MODE_DECIPHER);
    des(buffer.data(), buffer.data());
    EXPECT_EQ(buffer, plain);
  }
}

TEST(Des, AgreesWithOpenSSL) {
  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 500; ++trial) {
    Block key = fromHex(rng()), plain = fromHex(rng());
    // ASSERT stops at the first mismatch instead of reporting up to 500 failures; the fixed seed
    // makes the reported trial repeatable.
    ASSERT_EQ(encipher(key, plain), opensslEncipher(key, plain)) << "trial " << trial;
  }
}

TEST(Des, SavedSchedulesCanBeSwitched) {
  Block keyA = fromHex(0x1122334455667788), keyB = fromHex(0x0F1E2D3C4B5A6978);
  Block plain = fromHex(0xDEADBEEF01234567);
  Block cipherA = encipher(keyA, plain), cipherB = encipher(keyB, plain);
  // If both keys gave the same ciphertext, the checks below could not tell which schedule was in
  // use.
  ASSERT_NE(cipherA, cipherB);

  // DES has 16 rounds, and a saved schedule takes two 32-bit words for each.
  uint32_t scheduleA[32], scheduleB[32], decipherA[32];
  deskey(keyA.data(), DES_MODE_ENCIPHER);
  desCopyKey(scheduleA);
  deskey(keyB.data(), DES_MODE_ENCIPHER);
  desCopyKey(scheduleB);
  deskey(keyA.data(), DES_MODE_DECIPHER);
  desCopyKey(decipherA);

  Block out;
  // The last deskey left keyA's decipher schedule active, so this passes only if desUseKey really
  // replaces it.
  desUseKey(scheduleA);
  des(plain.data(), out.data());
  EXPECT_EQ(out, cipherA);
  desUseKey(scheduleB);
  des(plain.data(), out.data());
  EXPECT_EQ(out, cipherB);
  // desUseKey gets no mode: the saved words alone must make des decipher.
  desUseKey(decipherA);
  des(cipherA.data(), out.data());
  EXPECT_EQ(out, plain);
}

TEST(Des, RfbChallengeResponseMatchesOpenSSL) {
  std::mt19937 rng(5);
  std::array<uint8_t, 16> challenge;
  for (auto& b : challenge) b = static_cast<uint8_t>(rng());

  struct Case {
    std::string password, keyBytes;  // keyBytes: the 8 bytes the key must be
  };
  // Keys holding zero bytes are built with an explicit length, because a std::string made from a
  // plain literal ends at the first zero.
  const Case cases[] = {
      {"", std::string(8, '\0')},
      {"secret", std::string("secret\0\0", 8)},
      {"12345678", "12345678"},
      {"longerthan8", "longerth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("password \"" + c.password + "\"");
    Block key;
    std::memcpy(key.data(), c.keyBytes.data(), 8);
    Block first, second;
    std::memcpy(first.data(), challenge.data(), 8);
    std::memcpy(second.data(), challenge.data() + 8, 8);
    // The expected halves come from OpenSSL with the padded key written out by hand, so they do
    // not depend on rfbResponse's own cutting and padding.
    Block expect1 = opensslEncipher(key, first), expect2 = opensslEncipher(key, second);

    std::array<uint8_t, 16> response = rfbResponse(c.password, challenge);
    EXPECT_EQ(0, std::memcmp(response.data(), expect1.data(), 8));
    EXPECT_EQ(0, std::memcmp(response.data() + 8, expect2.data(), 8));
  }
  // Only the first 8 characters count.
  EXPECT_EQ(rfbResponse("longerth", challenge), rfbResponse("longerthan8", challenge));
  // 't' and 'T' differ in bit 0x20, which is not the ignored 0x80 bit, so the case of a letter
  // matters.
  EXPECT_NE(rfbResponse("secret", challenge), rfbResponse("secreT", challenge));
}
