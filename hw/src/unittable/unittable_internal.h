// What the table's files share: bounded views of the fields a reader takes
// from the shared file.
#pragma once
#include <cstring>
#include <string_view>

#include "hw/unittable.h"

// Maps the table as a client; *noServer when the recorded daemon is not
// running (the message was printed).
int unitClientSetup(bool* noServer);

// The name up to its NUL, never past the field.
inline std::string_view unitNameView(const unitInfo_t& u) {
  return {u.nvram.name, strnlen(u.nvram.name, sizeof u.nvram.name)};
}
// A log line's text count, never past the text field.
inline int unitLogCount(const unitLogLine_t& line) {
  const int n = static_cast<int>(line.flags & UNIT_LOG_COUNT_MASK);
  return n < UNIT_LOG_TEXT ? n : UNIT_LOG_TEXT;
}
