// The image trailer: decoding with bounded text fields, encoding, the checks
// in the order they are reported, and which device paths are the flash's own.
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "common/byteorder.h"
#include "common/unitroot.h"
#include "flashwr/flashwr.h"

namespace {
// The text fields are packed without gaps: 24 + 16 = 40 and 40 + 11 = 51. Bytes 52 to 63 have no
// field; they are encoded as zero but still count in the trailer CRC.
constexpr size_t OFF_MAGIC = 0, OFF_SIZE = 4, OFF_DATA_CRC = 8, OFF_TRAILER_CRC = 12, OFF_FLAGS = 16, OFF_DATE = 20,
                 OFF_DESC = 24, OFF_DEVICE = 40, OFF_HW = 51;

// Copies a text field up to its first NUL or its width, whichever comes first.
template <size_t N>
void boundedText(const uint8_t* from, size_t width, char (&to)[N]) {
  static_assert(N > 0);
  size_t n = 0;
  // Stopping at N - 1 leaves room for the NUL, so a 16-byte field with no NUL in it still yields
  // 16 characters and a terminator.
  while (n < width && n < N - 1 && from[n] != 0) {
    to[n] = static_cast<char>(from[n]);
    n++;
  }
  to[n] = 0;
}
}  // namespace

uint32_t flashCrc(uint32_t crc, std::span<const uint8_t> data) {
  while (!data.empty()) {
    // zlib takes the length as a uInt, so long input goes in pieces of at most 1 GiB. Empty input
    // returns `crc` unchanged.
    const uInt n = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, data.data(), n));
    data = data.subspan(n);
  }
  return crc;
}

// Only decodes; nothing is judged here. Callers pass the result and the computed CRC to
// trailerProblem.
fileTrailer_t trailerDecode(std::span<const uint8_t, TRAILER_SIZE> raw, uint32_t* computedCrc) {
  fileTrailer_t t;
  const uint8_t* p = raw.data();
  t.magic = loadBe32(p + OFF_MAGIC);
  t.size = loadBe32(p + OFF_SIZE);
  t.dataCrc = loadBe32(p + OFF_DATA_CRC);
  t.trailerCrc = loadBe32(p + OFF_TRAILER_CRC);
  t.flags = loadBe32(p + OFF_FLAGS);
  t.date = loadBe32(p + OFF_DATE);
  boundedText(p + OFF_DESC, TRAILER_DESC_SIZE, t.contents);
  boundedText(p + OFF_DEVICE, TRAILER_DEVICE_SIZE, t.device);
  t.hwType = p[OFF_HW];
  if (computedCrc) {
    uint8_t copy[TRAILER_SIZE];
    std::memcpy(copy, p, TRAILER_SIZE);
    // The CRC was made while its own field was zero, so it must be zero again here; the copy
    // leaves `raw` untouched.
    storeBe32(copy + OFF_TRAILER_CRC, 0);
    *computedCrc = flashCrc(0, copy);
  }
  return t;
}

void trailerEncode(const fileTrailer_t& t, std::span<uint8_t, TRAILER_SIZE> raw) {
  uint8_t* p = raw.data();
  std::memset(p, 0, TRAILER_SIZE);
  storeBe32(p + OFF_MAGIC, t.magic);
  storeBe32(p + OFF_SIZE, t.size);
  storeBe32(p + OFF_DATA_CRC, t.dataCrc);
  storeBe32(p + OFF_FLAGS, t.flags);
  storeBe32(p + OFF_DATE, t.date);
  // Text that fills its field is stored without a NUL, which boundedText allows for.
  std::memcpy(p + OFF_DESC, t.contents, strnlen(t.contents, TRAILER_DESC_SIZE));
  std::memcpy(p + OFF_DEVICE, t.device, strnlen(t.device, TRAILER_DEVICE_SIZE));
  p[OFF_HW] = t.hwType;
  // Must stay last: the sum covers all the other fields and relies on memset having left this one
  // zero. The value in t.trailerCrc is ignored.
  storeBe32(p + OFF_TRAILER_CRC, flashCrc(0, raw));
}

std::string trailerProblem(const fileTrailer_t& t, uint32_t computedTrailerCrc, uint32_t itemSize,
                           uint32_t computedDataCrc, char board) {
  if (t.magic != TRAILER_MAGIC) return "Corrupt/missing file trailer.";
  if (t.size != itemSize) return "File is wrong size.";
  if (t.trailerCrc != computedTrailerCrc) return "Corrupt file trailer (failed CRC test).";
  if (t.dataCrc != computedDataCrc) return "Corrupt file data (failed CRC test).";
  // A hardware type of 0 fits every board, and without TF_CHECK_HW the type is not looked at.
  if ((t.flags & TF_CHECK_HW) && t.hwType != 0 && t.hwType != static_cast<uint8_t>(board))
    return "This file is not intended for this type of hardware.";
  return "";
}

bool flashDeviceKnown(std::string_view path) {
  constexpr std::string_view prefix = "/dev/mtd/";
  if (path.substr(0, prefix.size()) != prefix) return false;
  std::string_view number = path.substr(prefix.size());
  if (number.empty() || number.size() > 2) return false;
  for (char c : number)
    if (c < '0' || c > '9') return false;
  // Each device has one accepted spelling: "/dev/mtd/3" and "/dev/mtd/0" pass this point,
  // "/dev/mtd/03" does not.
  if (number.size() > 1 && number[0] == '0') return false;
  // The device must be one /proc/mtd lists ("mtdN: ...").
  const std::string wanted = "mtd" + std::string(number) + ":";
  // The colon in `wanted` keeps mtd1 from matching the line of mtd10. If the list cannot be read,
  // no device is known.
  std::ifstream mtd(unitPath("/proc/mtd"));
  std::string line;
  while (std::getline(mtd, line))
    if (line.compare(0, wanted.size(), wanted) == 0) return true;
  return false;
}
