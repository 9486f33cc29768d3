// Form pairs, URL coding and base64 of the web interface.
#include "web/form.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"

namespace {
// Length of the pair's name: up to "=", "&" or the end.
size_t nameLength(const char* pair) { return std::strcspn(pair, "=&"); }

// The caller owns the copy and releases it with free. The source needs no terminator, which lets
// callers cut names and values out of the middle of a form.
char* newText(const char* from, size_t length) {
  char* text = static_cast<char*>(std::malloc(length + 1));
  if (!text) __my_assert("malloc", __FILE__, __func__, __LINE__);
  std::memcpy(text, from, length);
  text[length] = '\0';
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c == '=') return 0;
  const char* at = std::strchr(base64Alphabet, c);
  // strchr also finds the alphabet's own terminator, so without the test for '\0' the end of a
  // text would pass as the value 64.
  return c != '\0' && at ? static_cast<int>(at - base64Alphabet) : -1;
}
}  // namespace

// Finds the first pair of that name and returns 1, with *value pointing into the form, still
// URL-coded and not terminated there; *length tells where it ends. A name without "=" gives a null
// value and leaves *length unset.
int findFormVar(const char* form, const char* name, const char** value, size_t* length) {
  if (!form || !name) return 0;
  const size_t wanted = std::strlen(name);
  for (const char* pair = form; *pair;) {
    const size_t n = nameLength(pair);
    // Comparing the lengths first keeps "arg" from matching a field called "argument".
    if (n == wanted && std::strncmp(pair, name, n) == 0) {
      if (pair[n] == '=') {
        *value = pair + n + 1;
        *length = std::strcspn(*value, "&");
      } else {
        *value = nullptr;
      }
      return 1;
    }
    const char* amp = std::strchr(pair, '&');
    if (!amp) break;
    pair = amp + 1;
  }
  return 0;
}

// Yields the caller's fallback when the field is absent, a constant empty string when it has no
// text, and a decoded heap copy otherwise. Only the last may be freed.
char* copyOut(const char* form, const char* name, char* fallback) {
  const char* value = nullptr;
  size_t length = 0;
  if (!findFormVar(form, name, &value, &length)) return fallback;
  if (!value || length == 0) return const_cast<char*>("");
  char* text = newText(value, length);
  decodeURLEncoding(text, text);
  return text;
}

// Each call hands out one pair as heap copies for the caller to free and moves *position on. For
// "a=1&b" the calls give "a" with "1", then "b" with a null value, then -1. Values are decoded,
// names are not.
int nextFormPair(const char* form, const char** position, char** name, char** value) {
  const char* pair = *position;
  if (!pair || pair < form || pair >= form + std::strlen(form)) return -1;
  const size_t n = nameLength(pair);
  *name = newText(pair, n);
  if (pair[n] == '=') {
    const size_t length = std::strcspn(pair + n + 1, "&");
    *value = newText(pair + n + 1, length);
    decodeURLEncoding(*value, *value);
    pair += n + 1 + length;
  } else {
    *value = nullptr;
    pair += n;
  }
  *position = *pair == '&' ? pair + 1 : pair;
  return 0;
}

// Unlike nextFormPair, this leaves the values URL-coded. Pairs beyond max are dropped silently,
// and freeFormPairs releases what was stored.
int splitFormPairs(const char* form, formPair_t* pairs, int max) {
  int count = 0;
  for (const char* pair = form; pair && *pair && count < max;) {
    const size_t n = nameLength(pair);
    pairs[count].name = newText(pair, n);
    if (pair[n] == '=') {
      const size_t length = std::strcspn(pair + n + 1, "&");
      pairs[count].value = newText(pair + n + 1, length);
      pair += n + 1 + length;
    } else {
      pairs[count].value = nullptr;
      pair += n;
    }
    count++;
    if (*pair == '&') pair++;
  }
  return count;
}

void freeFormPairs(formPair_t* pairs, int count) {
  for (int i = 0; i < count; i++) {
    std::free(pairs[i].name);
    std::free(pairs[i].value);
  }
}

// Input and output may be the same buffer, because decoding never lengthens the text and the write
// position never overtakes the read position.
void decodeURLEncoding(const char* input, char* output) {
  if (input != output) std::memmove(output, input, std::strlen(input) + 1);
  // Plus signs are turned into blanks before the escapes are decoded, so that a coded plus
  // survives: "a+b%2Bc" becomes "a b+c".
  for (char* c = output; *c; c++)
    if (*c == '+') *c = ' ';
  char* to = output;
  for (const char* from = output; *from;) {
    if (*from == '%') {
      // Reads from[1] only when it is not the end, from[2] only after that.
      const int high = hexValue(from[1]);
      const int low = high >= 0 ? hexValue(from[2]) : -1;
      // An incomplete or malformed escape is not an error: its "%" is copied as it stands, so "5%"
      // and "%zz" come out unchanged.
      if (low >= 0) {
        *to++ = static_cast<char>(high * 16 + low);
        from += 3;
        continue;
      }
    }
    *to++ = *from++;
  }
  *to = '\0';
}

void encodeURLEncoding(const char* input, char* output) {
  // One byte can grow to three, so encoding in place would overwrite input not yet read. The
  // output needs room for three times the input's length plus the terminator.
  if (input == output) __my_assert("orig != out", __FILE__, __func__, __LINE__);
  static constexpr char hex[] = "0123456789abcdef";
  char* to = output;
  for (const unsigned char* from = reinterpret_cast<const unsigned char*>(input); *from; from++) {
    const unsigned char c = *from;
    if (c == ' ') {
      *to++ = '+';
    } else if (c < 32 || c >= 128 || std::strchr("+#%?/:", c)) {
      *to++ = '%';
      *to++ = hex[c >> 4];
      *to++ = hex[c & 15];
    } else {
      *to++ = static_cast<char>(c);
    }
  }
  *to = '\0';
}

std::string urlEncode(std::string_view input) {
  std::string in(input.substr(0, input.find('\0')));
  std::string out(in.size() * 3 + 1, '\0');
  encodeURLEncoding(in.c_str(), out.data());
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string urlDecode(std::string_view input) {
  std::string text(input.substr(0, input.find('\0')));
  decodeURLEncoding(text.data(), text.data());
  // A decoded "%00" puts a terminator in the middle, and the text is cut there.
  text.resize(std::strlen(text.c_str()));
  return text;
}

// The result is a heap text for the caller to free. The separator is written just before the 73rd,
// 145th and so on character, so it never ends the text; 54 bytes give exactly 72 characters and no
// separator.
char* base64Encode(const unsigned char* bytes, size_t count, char separator) {
  std::string out;
  size_t written = 0;
  auto put = [&](char c) {
    if (separator && written > 0 && written % 72 == 0) out += separator;
    out += c;
    written++;
  };
  // Missing bytes of the last group count as zero and their places become "=": the single byte
  // 0x41 gives 16, 16 and two pads, "QQ==".
  for (size_t i = 0; i < count; i += 3) {
    const unsigned b0 = bytes[i];
    const unsigned b1 = i + 1 < count ? bytes[i + 1] : 0;
    const unsigned b2 = i + 2 < count ? bytes[i + 2] : 0;
    put(base64Alphabet[b0 >> 2]);
    put(base64Alphabet[((b0 & 3) << 4) | (b1 >> 4)]);
    put(i + 1 < count ? base64Alphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=');
    put(i + 2 < count ? base64Alphabet[b2 & 63] : '=');
  }
  return newText(out.data(), out.size());
}

int base64Decode(const char* text, unsigned char* output, size_t size) {
  if (size == 0) return -1;
  size_t written = 0;
  for (const char* group = text; written < size - 1; group += 4) {
    int v[4];
    bool whole = true;
    // Stops at the first character outside the alphabet, the terminator included, so a group cut
    // short by the end of the text is never read beyond it.
    for (int k = 0; k < 4 && whole; k++) whole = (v[k] = base64Value(group[k])) >= 0;
    if (!whole) break;
    const unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    const unsigned char three[3] = {static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 8),
                                    static_cast<unsigned char>(bits)};
    for (int k = 0; k < 3 && written < size - 1; k++) output[written++] = three[k];
  }
  output[written] = 0;
  return static_cast<int>(written);
}

// Works in place: the pointer moves past the opening quote and the last quote becomes the
// terminator. A caller that has to free the text must keep the original pointer.
void stripQuotes(char** text) {
  if (!text || !*text || **text != '"') return;
  char* last = std::strrchr(*text, '"');
  // With a single quote mark, the last one is also the first; stepping over it below is enough.
  if (last != *text) *last = '\0';
  (*text)++;
}

void escapeLessThan(char* text, size_t size) {
  if (size == 0) return;
  std::string out;
  for (const char* c = text; *c; c++) {
    // Whole replacements only: a cut never leaves half an entity.
    const char* piece = (*c == '<' && !((c[1] >= 'A' && c[1] <= 'Z') || c[1] == '/')) ? "&lt;" : nullptr;
    const size_t n = piece ? 4 : 1;
    // One byte of size is reserved for the terminator; the text ends before the first piece that
    // does not fit.
    if (out.size() + n > size - 1) break;
    if (piece) out += piece;
    else out += *c;
  }
  std::memcpy(text, out.data(), out.size());
  text[out.size()] = '\0';
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // This break leaves the switch without appending, so control characters other than tab and
        // line ends vanish.
        if (static_cast<unsigned char>(c) < 32 && c != '\t' && c != '\n' && c != '\r') break;
        out += c;
    }
  }
  return out;
}

std::string jsEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Angle brackets are coded too, so "</script>" inside a string cannot end the script block
    // around it. Bytes from 128 up pass unchanged, which keeps UTF-8 text whole.
    if (u < 32 || std::strchr("\\'\"<>&", c) != nullptr) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", u);
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

std::string safeLink(std::string_view url) {
  const size_t colon = url.find(':');
  const size_t firstSep = url.find_first_of("/?#");
  // A colon marks a scheme only when it stands before any "/", "?" or "#": "javascript:x" has one
  // and becomes "#", while "page?t=10:30" is a relative link and passes.
  const bool hasScheme = colon != std::string_view::npos && (firstSep == std::string_view::npos || colon < firstSep);
  if (hasScheme) {
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return "#";
  }
  for (const char c : url)
    if (static_cast<unsigned char>(c) < 32) return "#";
  return htmlEscape(url);
}
