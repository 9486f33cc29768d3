// Pieces the session-table files share: the mapping, the allocation lock,
// the session clock, origin texts and log-safe names.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/sessions.h"

// The mapped header and slots (maps the file on first use).
sessionsHeader_t* usesHeader();
session_t* usesSlots();

// Forgets the mapping of the guess turns (usesDetach).
void usesDetachTurns();

// Seconds since 1970 (the virtual clock's milliseconds / 1000 while it is on).
int64_t usesNow();

// Holds the table's write lock for its lifetime: every slot claim and every
// logout decided by the periodic check happen under it, so two processes never
// pick the same free slot. It is a POSIX record lock, owned per process, so a
// forked child never shares its parent's lock. held() is false when locking
// failed (the caller goes on unlocked or gives up, as it sees fit).
class usesLock {
 public:
  usesLock();
  ~usesLock();
  usesLock(const usesLock&) = delete;
  usesLock& operator=(const usesLock&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// The origin text of log lines ("10.0.0.5:1234", "(Local VGA)"...).
struct usesOrigin {
  char text[40];
  usesOrigin(uint32_t ip, uint16_t port);
};

// A copy of an outside text fit for a log line: control and other
// non-printable bytes become '?', and it is cut at 64 characters.
struct usesLogSafe {
  char text[72];
  explicit usesLogSafe(const char* name);
};

// Compares two secrets without an early exit on the first difference.
bool usesSecretEqual(const char* a, const char* b);
bool usesSecretEqual(const uint8_t* a, const uint8_t* b, size_t length);

// Bounded copy that always terminates (size > 0).
void usesCopyText(char* dest, size_t size, const char* src);
