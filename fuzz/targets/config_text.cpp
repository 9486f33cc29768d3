// The configuration text: any bytes parse without fault, and what the writer
// makes of the table reads back into the same keys and values.
#include <cstdlib>
#include <map>
#include <string>

#include "common/tf.h"

namespace {
std::map<std::string, std::string> contents(tfTable_t t) {
  std::map<std::string, std::string> m;
  tfEntry_t* cursor = nullptr;
  const char *key, *value;
  while (tfWalk(t, &cursor, &key, &value) == 0) m[key] = value;
  return m;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  static tfTable_t first = {}, second = {};
  tfReadText(first, text.c_str());
  char* written = nullptr;
  if (tfWriteText(first, &written) != 0) abort();
  tfReadText(second, written);
  if (contents(first) != contents(second)) abort();  // the round trip lost or changed something
  free(written);
  tfResetAll(first);
  tfResetAll(second);
  return 0;
}
