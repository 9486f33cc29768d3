// Lines typed at the serial console's setup menu: each read as the address
// prompt reads it (at most 19 characters, the rest of the line dropped) and
// taken as an address, a mask length or a user name; the serial line's bytes
// also go through the getty's PPP frame detector. A line read always ends
// within the buffer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/procsvc.h"
#include "common/util.h"
#include "fuzz_util.h"
#include "setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  fuzz::quietLog();
  pppDetector_t ppp;
  for (size_t i = 0; i < size; i++) (void)pppFrameDetect(ppp, data[i]);
  FILE* typed = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!typed) abort();
  FILE* const saved = stdin;
  stdin = typed;
  constexpr int MAX = 19;
  char buf[MAX + 1];
  int length;
  while ((length = readline(buf, MAX)) >= 0) {
    if (length > MAX || std::strlen(buf) > static_cast<size_t>(length)) abort();
    const char* text = trimL(static_cast<const char*>(buf));
    uint32_t value = 0;
    if (isDottedQuad(text)) (void)strToIP(text, &value);
    if (userNameIsValid(text) && (std::strchr(text, ':') || std::strlen(text) > 31)) abort();
  }
  stdin = saved;
  std::fclose(typed);
  return 0;
}
