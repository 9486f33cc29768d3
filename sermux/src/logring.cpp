// The log ring of a unit: 200 lines of at most 80 bytes. A line ends when it
// is full, when a byte other than CR or LF follows a CR or LF, or when more
// than 2 seconds passed since its first byte; events are lines of their own.
#include <cstdio>
#include <ctime>

#include "sermux/hub.h"

namespace {
constexpr uint32_t LINE_SECONDS = 2;

bool lineEnd(char c) { return c == '\r' || c == '\n'; }
int used(const unitLogLine_t& line) { return static_cast<int>(line.flags & UNIT_LOG_COUNT_MASK); }

void start(unitLogLine_t& line, bool event, uint32_t now) {
  line.time = now;
  line.flags = (line.flags & ~(UNIT_LOG_EVENT | UNIT_LOG_COUNT_MASK)) | (event ? UNIT_LOG_EVENT : 0);
}

unitLogLine_t& newEntry(unitInfo_t* u, bool event, uint32_t now) {
  u->logHead = static_cast<uint16_t>((u->logHead + 1) % UNIT_LOG_LINES);
  if (u->logHead == u->logTail) u->logTail = static_cast<uint16_t>((u->logTail + 1) % UNIT_LOG_LINES);
  unitLogLine_t& line = u->log[u->logHead];
  start(line, event, now);
  return line;
}
}  // namespace

void rxLogDataAt(unitInfo_t* u, const uint8_t* bytes, int count, bool event, uint32_t now) {
  // The indexes live in a file others can write: never trust them.
  if (u->logHead >= UNIT_LOG_LINES || u->logTail >= UNIT_LOG_LINES) u->logHead = u->logTail = 0;
  unitLogLine_t* line = &u->log[u->logHead];
  if (used(*line) > UNIT_LOG_TEXT) start(*line, false, now);
  if (event) {
    if (used(*line) > 0) line = &newEntry(u, true, now);
    else start(*line, true, now);
  } else if (line->time == 0 || used(*line) == 0) {
    start(*line, false, now);
  } else if (now - line->time > LINE_SECONDS || (line->flags & UNIT_LOG_EVENT)) {
    // Serial bytes never continue an event's line.
    line = &newEntry(u, false, now);
  }
  for (int i = 0; i < count; i++) {
    const char c = static_cast<char>(bytes[i]);
    int n = used(*line);
    if (n == UNIT_LOG_TEXT || (n > 0 && lineEnd(line->text[n - 1]) && !lineEnd(c))) {
      line = &newEntry(u, event, now);
      n = 0;
    }
    line->text[n] = c;
    line->flags = (line->flags & ~UNIT_LOG_COUNT_MASK) | static_cast<uint32_t>(n + 1);
  }
}

void rxLogData(unitInfo_t* u, const uint8_t* bytes, int count, bool event) {
  rxLogDataAt(u, bytes, count, event, static_cast<uint32_t>(std::time(nullptr)));
}

void rxLogEvent(unitInfo_t* u, const char* text) {
  char line[UNIT_LOG_TEXT + 1];
  const int n = std::snprintf(line, sizeof line, "<%s>\r\n", text);
  const int length = n < 0 ? 0 : n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1;
  rxLogData(u, reinterpret_cast<const uint8_t*>(line), length, true);
}
