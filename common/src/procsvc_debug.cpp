// Hex dump of a byte range to standard error, for debugging protocols.
#include <cstdint>
#include <cstdio>

#include "common/procsvc.h"

// Prints 16 bytes per row in hex and then as characters, with a dot for anything outside printable
// ASCII. Rows are labelled with their offset, or with the memory address when flags is nonzero. A
// length of 0 prints nothing.
void hexDump(const void* bytes, size_t length, int flags) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t row = 0; row < length; row += 16) {
    if (flags)
      fprintf(stderr, "%04lx: ", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p + row)));
    else
      fprintf(stderr, "%03zx: ", row);
    for (size_t i = 0; i < 16; ++i) {
      if (row + i < length)
        fprintf(stderr, "%02x ", p[row + i]);
      else
        fputs("   ", stderr);
      // The gap after the eighth byte keeps its width in a short row, so the text column stays
      // aligned.
      if (i == 7) fputs(row + i < length ? "- " : "  ", stderr);
    }
    for (size_t i = 0; i < 16 && row + i < length; ++i) {
      const uint8_t c = p[row + i];
      fputc(c >= 0x20 && c < 0x7f ? c : '.', stderr);
    }
    fputc('\n', stderr);
  }
}
