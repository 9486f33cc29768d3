// The tf text form: one "key=value" line per entry, values quoted and
// backslash-escaped when they hold blanks, quotes, backslashes or line breaks.
#include "common/tf.h"
#include "common/fileio.h"

#include "common/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {
bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool needsQuotes(char c) {
  return c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == ' ';
}

const char* escapeOf(char c) {
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '"': return "\\\"";
    case '\\': return "\\\\";
    default: return nullptr;
  }
}

// Length of the entry's line as the writer emits it, LF included.
size_t renderedLength(const char* key, const char* value) {
  size_t len = std::strlen(key) + 2;  // "=" and LF
  bool quoted = false;
  for (const char* p = value; *p; ++p) {
    quoted |= needsQuotes(*p);
    len += escapeOf(*p) ? 2 : 1;
  }
  return quoted ? len + 2 : len;
}

char* render(char* out, const char* key, const char* value) {
  size_t keyLen = std::strlen(key);
  std::memcpy(out, key, keyLen);
  out += keyLen;
  *out++ = '=';
  bool quoted = false;
  for (const char* p = value; *p && !quoted; ++p) quoted = needsQuotes(*p);
  if (quoted) *out++ = '"';
  for (const char* p = value; *p; ++p) {
    if (const char* esc = escapeOf(*p)) {
      *out++ = esc[0];
      *out++ = esc[1];
    } else {
      *out++ = *p;
    }
  }
  if (quoted) *out++ = '"';
  *out++ = '\n';
  return out;
}

int writeStdout(const char* text) {
  if (std::fprintf(stdout, "%s\n%s", TF_HEADER, text) < 0) return -1;
  return std::fflush(stdout) == 0 ? 0 : -1;
}
}  // namespace

const char* tfParseLine(tfTable_t table, const char* text) {
  // Blank and white-space-only lines are skipped along with the leading
  // white space of the line that holds the entry.
  const char* p = text;
  while (isWhite(*p)) ++p;
  if (*p == '\0') return nullptr;

  const char* lineEnd = std::strchr(p, '\n');
  if (!lineEnd) lineEnd = p + std::strlen(p);
  const char* next = *lineEnd ? lineEnd + 1 : lineEnd;
  if (*p == '#') return next;

  const char* equals = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(lineEnd - p)));
  if (!equals || equals == p) return next;

  const char* keyEnd = equals;
  while (keyEnd > p && isWhite(keyEnd[-1])) --keyEnd;
  // Keys the text form cannot carry (over-long, or with a CR inside) are not
  // stored; tfSet would treat them as a program bug.
  size_t keyLen = static_cast<size_t>(keyEnd - p);
  if (keyLen > MAX_KEY_LEN - 2) return next;
  char key[MAX_KEY_LEN];
  std::memcpy(key, p, keyLen);
  key[keyLen] = '\0';
  if (!tfKeyIsValid(key)) return next;

  // Only blanks and TABs are skipped here, so an empty value stays empty
  // instead of taking the next line's text.
  const char* v = equals + 1;
  while (v < lineEnd && isBlank(*v)) ++v;
  bool quoted = v < lineEnd && *v == '"';
  if (quoted) ++v;

  std::string value;
  value.reserve(static_cast<size_t>(lineEnd - v));
  for (; v < lineEnd; ++v) {
    char c = *v;
    if (quoted && c == '"') break;
    if (c == '\\') {
      // A backslash at the end of the line escapes nothing: the line
      // ends there, it never runs on into the next one.
      if (v + 1 >= lineEnd) break;
      c = *++v;
      value += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
      continue;
    }
    if (c == '\r') continue;
    value += c;
  }
  tfSet(table, key, value.c_str());
  return next;
}

int tfReadText(tfTable_t table, const char* text) {
  const char* p = text;
  while (p && *p) p = tfParseLine(table, p);
  return 0;
}

int tfReadFile(tfTable_t table, const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) < 0) {
    ::close(fd);
    return -1;
  }
  // Read on until end of file: the size is only a hint for the buffer, and
  // a directory must fail in read even when it reports a size of 0.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == text.size()) text.resize(text.size() * 2);
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return tfReadText(table, text.c_str());
}

int tfWriteText(tfTable_t table, char** text) {
  size_t size = 8192;
  for (;;) {
    char* buffer = static_cast<char*>(std::malloc(size));
    if (!buffer) _die("tfWriteText", "out of memory");
    char* out = buffer;
    bool fits = true;
    tfEntry_t* cursor = nullptr;
    const char* key;
    const char* value;
    while (tfWalk(table, &cursor, &key, &value) == 0) {
      if (static_cast<size_t>(buffer + size - out) < renderedLength(key, value) + 20) {
        fits = false;
        break;
      }
      out = render(out, key, value);
    }
    if (fits) {
      *out = '\0';
      *text = buffer;
      return 0;
    }
    std::free(buffer);
    size *= 2;
  }
}

int tfWriteFile(tfTable_t table, const char* path) {
  char* text = nullptr;
  tfWriteText(table, &text);
  if (!path) {
    int rc = writeStdout(text);
    std::free(text);
    return rc;
  }

  // The file holds secrets: it is private from the moment it exists, and
  // only a completely written file replaces the old one.
  std::string data = std::string(TF_HEADER) + "\n" + text;
  std::free(text);
  return fileReplace(path, data, 0600);
}
