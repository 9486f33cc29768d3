// Form bodies, query strings and base64 from a browser: any bytes are looked
// up, walked, decoded and escaped without reading or writing past a buffer,
// URL encoding decodes back to the same text, and escaped text holds no "<".
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "web/form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  const char* form = text.c_str();

  const char* value = nullptr;
  size_t length = 0;
  findFormVar(form, "a", &value, &length);
  char fallback[] = "";
  char* copied = copyOut(form, "login_username", fallback);
  if (copied != fallback && *copied) free(copied);

  const char* at = form;
  char *name, *decoded;
  while (nextFormPair(form, &at, &name, &decoded) == 0) {
    free(name);
    free(decoded);
  }
  formPair_t pairs[8];
  freeFormPairs(pairs, splitFormPairs(form, pairs, 8));

  const std::string plain(form);  // up to the first zero byte
  if (urlDecode(urlEncode(plain)) != plain) abort();
  if (htmlEscape(plain).find('<') != std::string::npos) abort();

  for (size_t room : {1, 2, 4, 64}) {
    std::vector<unsigned char> out(room + 1, 0xA5);
    const int n = base64Decode(form, out.data(), room);
    if (n < 0 || static_cast<size_t>(n) >= room || out[room] != 0xA5) abort();
  }
  char* encoded = base64Encode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), '\n');
  free(encoded);

  std::vector<char> lt(plain.begin(), plain.end());
  lt.resize(lt.size() + 16, '\0');
  escapeLessThan(lt.data(), lt.size());
  return 0;
}
