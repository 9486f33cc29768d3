// The trailer's encoding and checks, the device names accepted, and the
// signature check, without a board.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/unitroot.h"
#include "flashwr/flashwr.h"
#include "testsupport/files.h"

namespace {
using testsupport::readFile;

// Encoding first gives a valid numeric head; the letters then overwrite the text fields and what
// follows. The text lengths must equal the full field widths, which works only if the decoder puts
// its own terminator after each field: with no NUL in the raw bytes, a plain string copy would run
// on into the next field.
TEST(Trailer, TextFieldsAreReadWithinTheirWidth) {
  fileTrailer_t t;
  t.magic = TRAILER_MAGIC;
  uint8_t raw[TRAILER_SIZE];
  trailerEncode(t, raw);
  // Fill both text fields and the bytes after them with letters: no NUL anywhere.
  for (size_t i = 24; i < TRAILER_SIZE; i++) raw[i] = 'A' + static_cast<uint8_t>(i % 26);
  // Receives the CRC computed over the raw bytes. It is not compared here, because the bytes were
  // changed after the encoder stored its own.
  uint32_t crc = 0;
  fileTrailer_t d = trailerDecode(raw, &crc);
  EXPECT_EQ(std::string(d.contents).size(), TRAILER_DESC_SIZE);
  EXPECT_EQ(std::string(d.device).size(), TRAILER_DEVICE_SIZE);
  EXPECT_EQ(std::string(d.device), std::string(reinterpret_cast<const char*>(raw + 40), TRAILER_DEVICE_SIZE));
  // Byte 51 holds 'Z' (51 % 26 = 25). It sits right after the device text, so reading the device
  // one byte too far would take it in.
  EXPECT_EQ(d.hwType, raw[51]);
}

// The size 0x01020304 has four different bytes, so a swapped order shows: big-endian puts 0x01 at
// raw[4] and 0x04 at raw[7].
TEST(Trailer, EncodesBigEndianWithItsOwnCrc) {
  fileTrailer_t t;
  t.magic = TRAILER_MAGIC;
  t.size = 0x01020304;
  t.dataCrc = 0xdeadbeef;
  t.flags = 0x380;
  t.date = 1700000000;
  std::snprintf(t.contents, sizeof t.contents, "kernel 1.2");
  std::snprintf(t.device, sizeof t.device, "/dev/mtd/3");
  t.hwType = 'R';
  uint8_t raw[TRAILER_SIZE];
  trailerEncode(t, raw);
  EXPECT_EQ(raw[0], 0x93);
  EXPECT_EQ(raw[3], 0x37);
  EXPECT_EQ(raw[4], 0x01);
  EXPECT_EQ(raw[7], 0x04);
  uint32_t crc = 0;
  fileTrailer_t d = trailerDecode(raw, &crc);
  // trailerCrc was never set in t, so a match means trailerEncode worked out the CRC and stored it
  // itself.
  EXPECT_EQ(d.trailerCrc, crc);
  EXPECT_EQ(d.size, t.size);
  EXPECT_EQ(d.flags, t.flags);
  EXPECT_EQ(std::string(d.contents), "kernel 1.2");
  EXPECT_EQ(std::string(d.device), "/dev/mtd/3");
  // zlib's CRC-32 from 0 of "123456789"
  const std::string check = "123456789";
  EXPECT_EQ(flashCrc(0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(check.data()), check.size())),
            0xCBF43926u);
}

// Where several things are wrong at once, the message tells which check ran first. In "size before
// CRCs" the size is 999 against 1000 and both CRCs differ too, yet only the size may be reported.
TEST(Trailer, ChecksInTheirOrder) {
  struct checkCase {
    const char* what;
    uint32_t magic, size, trailerCrc, dataCrc, flags;  // trailerCrc as stored (7 computed), dataCrc as computed (9 stored)
    uint8_t hw;
    char board;
    const char* problem;
  };
  const checkCase cases[] = {
      {"all good", TRAILER_MAGIC, 1000, 7, 9, 0, 0, 'R', ""},
      {"magic first", 0x12345678, 1, 1, 1, 0, 0, 'R', "Corrupt/missing file trailer."},
      {"size before CRCs", TRAILER_MAGIC, 999, 1, 1, 0, 0, 'R', "File is wrong size."},
      {"trailer CRC before data CRC", TRAILER_MAGIC, 1000, 8, 1, 0, 0, 'R', "Corrupt file trailer (failed CRC test)."},
      {"data CRC", TRAILER_MAGIC, 1000, 7, 10, 0, 0, 'R', "Corrupt file data (failed CRC test)."},
      {"other hardware", TRAILER_MAGIC, 1000, 7, 9, TF_CHECK_HW, 'T', 'R',
       "This file is not intended for this type of hardware."},
      {"same hardware", TRAILER_MAGIC, 1000, 7, 9, TF_CHECK_HW, 'R', 'R', ""},
      {"hardware byte 0 fits any board", TRAILER_MAGIC, 1000, 7, 9, TF_CHECK_HW, 0, 'T', ""},
      {"byte unchecked without the flag", TRAILER_MAGIC, 1000, 7, 9, 0, 'T', 'R', ""},
  };
  // The arguments 7 and 1000 stand for the CRC computed over the trailer and the real file size.
  // An empty problem text means the image is accepted.
  for (const checkCase& c : cases) {
    fileTrailer_t t;
    t.magic = c.magic;
    t.size = c.size;
    t.trailerCrc = c.trailerCrc;
    t.dataCrc = 9;
    t.flags = c.flags;
    t.hwType = c.hw;
    EXPECT_EQ(trailerProblem(t, 7, 1000, c.dataCrc, c.board), c.problem) << c.what;
  }
}

TEST(Trailer, OnlyTheFlashsOwnDevices) {
  std::filesystem::create_directories(UNIT_TEST_OUTPUT);
  // mkdtemp replaces the X characters in place, so the string must be writable, and root then
  // holds the real folder name.
  std::string root = std::string(UNIT_TEST_OUTPUT) + "/flashwr-devices-XXXXXX";
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  std::filesystem::create_directories(root + "/proc");
  // The temporary stream closes at the end of this statement, so the table is complete on disk
  // before anything reads it. It leaves out mtd2 to give a gap in the numbering.
  std::ofstream(root + "/proc/mtd") << "dev:    size   erasesize  name\nmtd0: 01000000 00020000 \"Physically mapped flash\"\n"
                                       "mtd1: 00100000 00020000 \"kern\"\nmtd3: 00080000 00020000 \"fpga\"\n";
  unitRootSet(root);
  struct deviceCase {
    const char* path;
    bool known;
  };
  // The match is exact, not a prefix or a number comparison: "03" and "1x" are refused although 3
  // and 1 exist, and 2 is refused because the table has no such line.
  const deviceCase cases[] = {
      {"/dev/mtd/0", true},    {"/dev/mtd/1", true},    {"/dev/mtd/3", true},  {"/dev/mtd/2", false},
      {"/dev/mtd/03", false},  {"/dev/mtd/", false},    {"/dev/mtd/1/", false}, {"/dev/mtd/../../etc/x", false},
      {"/etc/passwd", false},  {"/dev/mtdblock/1", false}, {"dev/mtd/1", false}, {"/dev/mtd/1x", false},
  };
  for (const deviceCase& c : cases) EXPECT_EQ(flashDeviceKnown(c.path), c.known) << c.path;
  // The root is shared by the whole process, so it is put back before the next test. Only EXPECT
  // checks come after it is set; an ASSERT there would return early and leave it changed.
  unitRootSet("");
  std::filesystem::remove_all(root);
}

TEST(Signature, AcceptsOnlyTheKeysOwnSignatureOfTheseBytes) {
  const std::string keys = FLASHWR_TEST_KEYS;
  const std::string pub = readFile(keys + "/test-key.pub.pem");
  ASSERT_FALSE(pub.empty());
  // A signature made by the OpenSSL command line, not by our own code.
  std::filesystem::create_directories(UNIT_TEST_OUTPUT);
  const std::string data = std::string(UNIT_TEST_OUTPUT) + "/flashwr-sig-data";
  // As a temporary, the stream is flushed and closed here, before the openssl command opens the
  // file.
  std::ofstream(data, std::ios::binary) << "firmware bytes";
  ASSERT_EQ(std::system(("openssl pkeyutl -sign -rawin -inkey " + keys + "/test-key.pem -in " + data + " -out " + data +
                         ".sig")
                            .c_str()),
            0);
  const std::string text = readFile(data), sigText = readFile(data + ".sig");
  std::vector<uint8_t> bytes(text.begin(), text.end()), sig(sigText.begin(), sigText.end());
  EXPECT_TRUE(signatureValid(bytes, sig, pub));
  std::vector<uint8_t> changed = bytes;
  // Flipping one bit keeps the length, so only the content can make the check fail.
  changed[0] ^= 1;
  EXPECT_FALSE(signatureValid(changed, sig, pub)) << "other bytes";
  std::vector<uint8_t> badSig = sig;
  badSig[5] ^= 0x40;
  EXPECT_FALSE(signatureValid(bytes, badSig, pub)) << "damaged signature";
  EXPECT_FALSE(signatureValid(bytes, {}, pub)) << "no signature";
  unitRootSet(UNIT_TEST_OUTPUT);  // a root without a key file: the built-in key
  EXPECT_FALSE(signatureValid(bytes, sig, firmwarePublicKeyPem())) << "the built-in key is not the test key";
  unitRootSet("");
  // A key that cannot be parsed must count as an invalid signature, not as a pass or a crash.
  EXPECT_FALSE(signatureValid(bytes, sig, "not a key")) << "unreadable key";
}
}  // namespace
