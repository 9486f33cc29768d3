// logIt and the fatal-error reporters.
#include "common/log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>

#include "common/fileio.h"

namespace {
// What a syslog daemon on the unit would call the host in its lines.
constexpr std::string_view LOG_HOST = "unit";

// The message is passed as an argument so that percent signs in it are not taken for conversions,
// and with its length because a string_view need not end in NUL.
void syslogSink(int priority, std::string_view message) {
  syslog(priority, "%.*s", static_cast<int>(message.size()), message.data());
}

// The program's name from its executable: argv[0] may since have been
// overwritten with a process title.
const std::string& programName() {
  static const std::string name = [] {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // readlink adds no terminator, so the text is built from the returned count.
    if (n <= 0) return std::string("unknown");
    std::string path(exe, static_cast<size_t>(n));
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
    return path.substr(path.rfind('/') + 1);
  }();
  return name;
}

// syslog unless the environment names a file to write in its stead.
logSink_t defaultSink() {
  const char* file = std::getenv(LOG_FILE_ENV);
  if (file && *file) return logFileSink(file);
  return syslogSink;
}

// The sink is chosen on first use, so logging already works while other static objects are being
// constructed. The environment is consulted at that moment.
logSink_t& currentSink() {
  static logSink_t sink = defaultSink();
  return sink;
}

dieHandler_t dieHandler = nullptr;

[[noreturn]] void dieWith(const char* report) {
  // A handler that throws keeps the process alive. If it returns, the report still goes to
  // standard error and the log, and the process exits with status 1.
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
  // vsnprintf returns the length the full text would have had, so a longer message is clamped to
  // what the buffer really holds.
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
  // An empty sink selects the default again, which reads the environment afresh.
  currentSink() = sink ? std::move(sink) : defaultSink();
  return previous;
}

std::string logFileLine(time_t when, std::string_view program, int pid, std::string_view message) {
  char stamp[32];
  struct tm local{};
  localtime_r(&when, &local);
  // %e pads the day with a space: in the C locale, 5 March at 09:07:03 gives "Mar  5 09:07:03".
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  std::string line = stamp;
  line.append(" ").append(LOG_HOST).append(" ").append(program);
  line.append("[").append(std::to_string(pid)).append("]: ").append(message).append("\n");
  return line;
}

// The sink keeps its own copy of the path and reopens the file for each message, so a file moved
// away in between is created anew.
logSink_t logFileSink(const std::string& path) {
  return [path](int, std::string_view message) {
    // One write per line with O_APPEND: lines of several processes never mix.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    // The message is dropped without a report, since logging from here could lead straight back
    // into this sink.
    if (fd < 0) return;
    writeAll(fd, logFileLine(std::time(nullptr), programName(), static_cast<int>(getpid()), message));
    close(fd);
  };
}

// Passing null removes the handler, leaving only the standard report and exit.
dieHandler_t dieSetHandler(dieHandler_t handler) {
  dieHandler_t previous = dieHandler;
  dieHandler = handler;
  return previous;
}

void _pdie(const char* function, const char* format, ...) {
  // Saved first, because formatting the message may change errno before strerror needs it.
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
