// Image files as the flash writer reads them: the trailer at the end, and
// for a bundle the items' trailers walked back from it, each decoded and
// checked against the bytes it covers. Text fields always end within their
// bounds, and a decoded trailer encodes back to itself.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "flashwr/flashwr.h"
#include "fuzz_util.h"

namespace {
constexpr size_t MAX_ITEMS = 16;

// Decodes the trailer ending at `end`, checks it against the item before it
// and returns it.
fileTrailer_t decodeAndCheck(std::span<const uint8_t> file, size_t end) {
  uint32_t trailerCrc = 0;
  const fileTrailer_t t = trailerDecode(file.subspan(end - TRAILER_SIZE).first<TRAILER_SIZE>(), &trailerCrc);
  if (!std::memchr(t.contents, '\0', sizeof t.contents) || !std::memchr(t.device, '\0', sizeof t.device)) abort();
  uint8_t raw[TRAILER_SIZE];
  trailerEncode(t, raw);
  uint32_t again = 0;
  const fileTrailer_t back = trailerDecode(raw, &again);
  if (back.magic != t.magic || back.size != t.size || back.dataCrc != t.dataCrc || back.flags != t.flags ||
      back.date != t.date || back.hwType != t.hwType || back.trailerCrc != again ||
      std::strcmp(back.contents, t.contents) != 0 || std::strcmp(back.device, t.device) != 0)
    abort();
  // The item is the trailer and the data before it, as far as the file goes.
  const size_t itemSize = std::max(TRAILER_SIZE, std::min<size_t>(t.size, end));
  const uint32_t dataCrc = flashCrc(0, file.subspan(end - itemSize, itemSize - TRAILER_SIZE));
  (void)trailerProblem(t, trailerCrc, static_cast<uint32_t>(itemSize), dataCrc, 'A');
  return t;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < TRAILER_SIZE || size > 1 << 16) return 0;
  const std::span<const uint8_t> file(data, size);
  const fileTrailer_t outer = decodeAndCheck(file, size);
  if (!(outer.flags & TF_BUNDLE)) return 0;
  // The items of a bundle end one after the other before its trailer.
  size_t end = size - TRAILER_SIZE;
  for (size_t n = 0; n < MAX_ITEMS && end >= TRAILER_SIZE; n++) {
    const fileTrailer_t item = decodeAndCheck(file, end);
    if (item.magic != TRAILER_MAGIC || item.size < TRAILER_SIZE || item.size > end) break;
    end -= item.size;
  }
  return 0;
}
