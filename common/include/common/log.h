// Logging to syslog and the fatal-error and assertion reporters every program uses.
#pragma once
#include <cstdarg>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

// Priorities the system logs with.
inline constexpr int LOG_PRIO_AUTH_NOTICE = 37;    // logins and logouts
inline constexpr int LOG_PRIO_LOCAL0_ERR = 131;    // errors
inline constexpr int LOG_PRIO_LOCAL0_NOTICE = 133; // events

inline constexpr int LOG_MAX_MESSAGE = 1023;

// Formats at most 1023 characters and hands them to the current sink
// (syslog unless replaced). The message is never used as a format again.
void logIt(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logItV(int priority, const char* format, va_list args);

// Where logged messages go. The default sink calls syslog(priority, "%s", msg).
using logSink_t = std::function<void(int priority, std::string_view message)>;
// Installs a sink (an empty function restores the default one); returns the
// previous one.
logSink_t logSetSink(logSink_t sink);

// When this environment variable names a file, the default sink appends to
// that file instead of calling syslog: the sandbox has no syslog daemon and
// points every program at <root>/var/log/messages.
inline constexpr const char* LOG_FILE_ENV = "UNIT_LOG_FILE";
// A sink that appends one line per message to a file, as a syslog daemon
// writes them (see logFileLine). A file that cannot be opened drops the line.
logSink_t logFileSink(const std::string& path);
// "Dec 16 18:00:00 unit rfbs[123]: message\n": local time, the unit, the
// program and its process; trailing newlines of the message are dropped.
std::string logFileLine(time_t when, std::string_view program, int pid, std::string_view message);

// Ends the process after reporting "function: message: system error text".
[[noreturn]] void _pdie(const char* function, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Ends the process after reporting "function: message".
[[noreturn]] void _die(const char* function, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Reports a broken invariant and ends the process.
[[noreturn]] void __my_assert(const char* expression, const char* source, const char* function, int line);

// Programs with their own way of dying (the web interface answers with an
// HTTP 500 page) replace the three reporters through this hook. The handler
// gets the full report text and must not return.
using dieHandler_t = void (*)(const char* report);
dieHandler_t dieSetHandler(dieHandler_t handler);

#define my_assert(expr) \
  ((expr) ? (void)0 : __my_assert(#expr, __FILE__, __func__, __LINE__))
