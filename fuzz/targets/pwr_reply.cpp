// The power unit's status reply on its serial line, from the text after
// "current:" on (the line hands no NUL on), taken into the state record.
#include <cstdlib>
#include <string>

#include "web/pwrctrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2047) return 0;
  std::string rest(reinterpret_cast<const char*>(data), size);
  for (char& c : rest)
    if (c == '\0') c = '@';
  pwrState_t state{};
  if (pwrParseState(rest, &state) != 0) return 0;
  for (const pwrOutlet_t& o : state.outlets)
    if (o.on > 1 || o.trouble > 1) abort();
  return 0;
}
