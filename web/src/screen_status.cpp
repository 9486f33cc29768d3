// The status file's fields for the pages, read once per request.
#include "screen_status.h"

namespace {
bool haveRead = false;
screenStatusFields_t record{};
}  // namespace

const screenStatusFields_t& screenStatusRead() {
  if (haveRead) return record;
  haveRead = true;
  screenStatusReadFile(&record);
  return record;
}

void screenStatusForget() {
  haveRead = false;
  record = {};
}

int setupStatus() {
  const auto& s = screenStatusRead();
  if (s.hostAlive != 0) return s.hostAlive;
  return s.status == VIDEO_OK ? 1 : 0;
}
