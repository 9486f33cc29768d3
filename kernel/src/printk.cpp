// printk: the kernel log, one timestamped line per message line.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "ksvc_internal.h"

namespace {
std::mutex logMutex;
FILE* logFile = nullptr;  // nullptr = stderr
// Shared by all callers: a message without a newline leaves the line open, and the next one
// continues it without a stamp.
bool atLineStart = true;
}  // namespace

void ksvcSetLogFile(const std::string& path) {
  std::lock_guard<std::mutex> lk(logMutex);
  if (logFile) fclose(logFile);
  logFile = nullptr;
  if (!path.empty()) {
    logFile = fopen(path.c_str(), "ae");
    if (!logFile) fprintf(stderr, "ksvc: cannot open log %s\n", path.c_str());
  }
  // A new destination starts with a stamped line.
  atLineStart = true;
}

// Output beyond 1023 characters is cut, while the return value is the full formatted length.
int printk(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return n;
  unsigned long j = kJiffies();
  std::lock_guard<std::mutex> lk(logMutex);
  FILE* out = logFile ? logFile : stderr;
  const char* p = buf;
  while (*p) {
    if (atLineStart) {
      // The level prefix is dropped at line starts only. With HZ at 100, jiffy 1234 is stamped
      // 12.34.
      if (p[0] == '<' && isdigit(static_cast<unsigned char>(p[1])) && p[2] == '>') p += 3;
      fprintf(out, "[%6lu.%02lu] ", j / HZ, j % HZ);
      atLineStart = false;
      if (!*p) break;
    }
    const char* nl = strchr(p, '\n');
    size_t len = nl ? static_cast<size_t>(nl - p + 1) : strlen(p);
    fwrite(p, 1, len, out);
    p += len;
    if (nl) atLineStart = true;
  }
  fflush(out);
  return n;
}
