// Small files and text: first line of a file, whole file, trimming, copying
// one line from a text, bounded copy, numbers with thousands separators.
#include "common/log.h"
#include "common/util.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

char* newText(const char* text, size_t length) {
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (!copy) _die("newText", "out of memory");
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}
}  // namespace

char* readFirstLine(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (!f) return newText("<none>", 6);
  char line[1023] = "";
  if (!std::fgets(line, sizeof line, f)) line[0] = '\0';
  std::fclose(f);
  char* start = trimL(line);
  trimR(start);  // start is empty or begins with a non-blank
  return newText(start, std::strlen(start));
}

char* readFileIntoString(const char* path) {
  std::string content;
  if (FILE* f = std::fopen(path, "rb")) {
    // Read to the end rather than trusting the size: /proc files say 0.
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) content.append(chunk, n);
    std::fclose(f);
  }
  return newText(content.data(), content.size());
}

char* trimR(char* text) {
  size_t length = std::strlen(text);
  while (length > 1 && isBlank(text[length - 1])) text[--length] = '\0';
  return text;
}

char* trimL(char* text) {
  while (*text && isBlank(*text)) ++text;
  return text;
}

const char* trimL(const char* text) {
  while (*text && isBlank(*text)) ++text;
  return text;
}

void copyLine(char* dest, const char** cursor, size_t size) {
  my_assert(size >= 2);
  const char* p = *cursor;
  size_t n = 0;
  while (*p && *p != '\n' && *p != '\r' && n < size - 1) dest[n++] = *p++;
  dest[n] = '\0';
  // LF CR and CR LF count as one line end; a cut line leaves p inside it.
  if (*p == '\n') {
    if (*++p == '\r') ++p;
  } else if (*p == '\r') {
    if (*++p == '\n') ++p;
  }
  *cursor = p;
}

size_t strlcpy(char* dest, const char* src, size_t size) {
  size_t length = std::strlen(src);
  if (size != 0) {
    size_t n = length < size - 1 ? length : size - 1;
    std::memcpy(dest, src, n);
    dest[n] = '\0';
  }
  return length;
}

char* numToCommas(char* buffer, uint32_t number) {
  constexpr size_t kSize = 16;
  if (number > 999999)
    std::snprintf(buffer, kSize, "%u,%03u,%03u", number / 1000000, number / 1000 % 1000, number % 1000);
  else if (number > 999)
    std::snprintf(buffer, kSize, "%u,%03u", number / 1000, number % 1000);
  else
    std::snprintf(buffer, kSize, "%u", number);
  return buffer;
}

int fprintCommas(FILE* stream, const char* format, uint32_t number) {
  char text[16];
  numToCommas(text, number);
  // The format is the caller's own text with one "%s".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return std::fprintf(stream, format, text);
#pragma GCC diagnostic pop
}
