// logIt and the fatal-error reporters.
#include "common/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <syslog.h>

namespace {
void syslogSink(int priority, std::string_view message) {
  syslog(priority, "%.*s", static_cast<int>(message.size()), message.data());
}

logSink_t& currentSink() {
  static logSink_t sink = syslogSink;
  return sink;
}

dieHandler_t dieHandler = nullptr;

[[noreturn]] void dieWith(const char* report) {
  if (dieHandler) dieHandler(report);
  std::fprintf(stderr, "%s\n", report);
  logIt(LOG_PRIO_LOCAL0_ERR, "%s", report);
  std::exit(1);
}
}  // namespace

void logItV(int priority, const char* format, va_list args) {
  char message[LOG_MAX_MESSAGE + 1];
  int n = std::vsnprintf(message, sizeof message, format, args);
  if (n < 0) return;
  size_t len = std::min<size_t>(static_cast<size_t>(n), LOG_MAX_MESSAGE);
  currentSink()(priority, std::string_view(message, len));
}

void logIt(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logItV(priority, format, args);
  va_end(args);
}

logSink_t logSetSink(logSink_t sink) {
  logSink_t previous = currentSink();
  currentSink() = sink ? std::move(sink) : logSink_t(syslogSink);
  return previous;
}

logSink_t logFileSink(const std::string& path) {
  return [path](int priority, std::string_view message) {
    FILE* f = std::fopen(path.c_str(), "a");
    if (!f) return;
    std::fprintf(f, "<%d> %.*s\n", priority, static_cast<int>(message.size()), message.data());
    std::fclose(f);
  };
}

dieHandler_t dieSetHandler(dieHandler_t handler) {
  dieHandler_t previous = dieHandler;
  dieHandler = handler;
  return previous;
}

void _pdie(const char* function, const char* format, ...) {
  int saved = errno;
  char message[LOG_MAX_MESSAGE + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  std::string report = std::string(function) + ": " + message + ": " + std::strerror(saved);
  dieWith(report.c_str());
}

void _die(const char* function, const char* format, ...) {
  char message[LOG_MAX_MESSAGE + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  std::string report = std::string(function) + ": " + message;
  dieWith(report.c_str());
}

void __my_assert(const char* expression, const char* source, const char* function, int line) {
  char report[LOG_MAX_MESSAGE + 1];
  std::snprintf(report, sizeof report, "assertion \"%s\" failed in %s() at %s:%d", expression, function,
                source, line);
  dieWith(report);
}
