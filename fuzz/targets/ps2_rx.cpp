// PS/2 set-2 bytes from a keyboard: the first byte picks the locale (the low
// three bits) and the scan set fed (bits 4-5), the rest is the byte stream.
// Only set 2 ever completes an event, and the record never claims more bytes
// than it holds.
#include <cstdlib>

#include "keymap/keytables.h"
#include "keymap/kseq.h"
#include "keymap/locales.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  mapsSetup(data[0] & 7);
  const int scanSet = (data[0] >> 4 & 3) == 0 ? 2 : (data[0] >> 4 & 3);
  kseq_t k{};
  for (size_t i = 1; i < size; i++) {
    const int done = kseqRxPresses(scanSet, data[i], &k);
    if (k.length > KSEQ_MAX_BYTES) abort();
    if (done && scanSet != 2) abort();  // only set 2 is parsed
    if (done) (void)kseqString(&k);
  }
  return 0;
}
