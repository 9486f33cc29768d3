// The session table file: the shared mapping every login process keeps, the
// allocation lock, slot indexes, the header counters and per-slot helpers.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/clock.h"
#include "common/log.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "sessions_internal.h"

namespace {

// Null until the first usesHeader or usesSlots call; mapTable sets it together with tableFd, and
// usesDetach clears both.
uint8_t* mapping = nullptr;  // SESSIONS_FILE_SIZE bytes, shared
// POSIX drops a process's fcntl locks on a file when it closes any descriptor of that file, so
// opening and closing the table elsewhere would silently end a held lock.
int tableFd = -1;            // kept open for the allocation lock

void mapTable() {
  const std::string path = unitPath(SESSIONS_PATH);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) _pdie("usesSetup", "%s", path.c_str());
  struct stat st {};
  // An older file with looser rights would show session keys to anyone.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  // Extends a new file with zero bytes and leaves a full-sized one unchanged. Without it, touching
  // mapped pages past the end of the file would raise SIGBUS.
  if (::ftruncate(fd, static_cast<off_t>(SESSIONS_FILE_SIZE)) < 0) _pdie("usesSetup", "%s", path.c_str());
  void* p = ::mmap(nullptr, SESSIONS_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) _pdie("usesSetup", "usesSetup mmap");
  mapping = static_cast<uint8_t*>(p);
  tableFd = fd;
  // Must come after both variables are set: the check takes the lock itself, which needs tableFd
  // and would map again if mapping were still null.
  usesUpdateCheck();
}

// l_start and l_len stay zero, which covers the whole file. The lock belongs to the process, so it
// neither excludes other threads nor nests: one unlock releases everything.
int lockTable(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  for (;;) {
    if (::fcntl(tableFd, F_SETLKW, &fl) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

sessionsHeader_t* usesHeader() {
  if (!mapping) mapTable();
  return reinterpret_cast<sessionsHeader_t*>(mapping);
}

session_t* usesSlots() {
  if (!mapping) mapTable();
  return reinterpret_cast<session_t*>(mapping + sizeof(sessionsHeader_t));
}

// Slot and header pointers obtained earlier are invalid afterwards; the next usesHeader or
// usesSlots call maps the file again.
void usesDetach() {
  if (mapping) ::munmap(mapping, SESSIONS_FILE_SIZE);
  if (tableFd >= 0) ::close(tableFd);
  mapping = nullptr;
  tableFd = -1;
  usesDetachTurns();
}

usesLock::usesLock() {
  usesHeader();  // map first: the first mapping runs a check that locks on its own
  if (lockTable(F_WRLCK) == 0) {
    held_ = true;
  } else {
    // The failure is only logged, so the caller carries on without exclusion.
    logIt(LOG_PRIO_LOCAL0_ERR, "usesLock: cannot lock %s: %s", SESSIONS_PATH, std::strerror(errno));
  }
}

usesLock::~usesLock() {
  if (held_) lockTable(F_UNLCK);
}

int64_t usesNow() {
  if (clockIsVirtual()) return clockNowMs() / 1000;
  return static_cast<int64_t>(::time(nullptr));
}

session_t* usesGetFromIndex(int index) {
  if (index < 0 || index >= MAX_CONCURRENT_USERS) return nullptr;
  return usesSlots() + index;
}

// The slot must point into the current mapping; nothing here checks it.
int usesGetIndex(const session_t* slot) { return static_cast<int>(slot - usesSlots()); }

// *index is the next position to examine, so start it at 0. With only slots 0 and 2 in use, calls
// yield slot 0 (*index 1), slot 2 (*index 3), then -1. No lock is taken.
int usesSessionIter(int* index, session_t** slot) {
  session_t* slots = usesSlots();
  for (int i = std::max(*index, 0); i < MAX_CONCURRENT_USERS; ++i) {
    if (slots[i].inUse) {
      *slot = &slots[i];
      *index = i + 1;
      return 0;
    }
  }
  *index = MAX_CONCURRENT_USERS;
  return -1;
}

uint32_t usesGetGoodLoginCount() { return __atomic_load_n(&usesHeader()->goodLogins, __ATOMIC_ACQUIRE); }

int usesSetServer(session_t* slot, int32_t kind) {
  slot->kind = kind;
  slot->pid = static_cast<int32_t>(::getpid());
  return slot->pid;
}

int usesHasPreference(const session_t* slot, char letter) {
  if (!slot || letter == '\0') return 0;
  const size_t n = ::strnlen(slot->prefs, sizeof slot->prefs);
  return std::memchr(slot->prefs, letter, n) ? 1 : 0;
}

int usesUserKey(const session_t* slot, const char* suffix, char* out, size_t size) {
  if (!slot || size == 0) return -1;
  // The extra zero byte ends the name even when it fills slot->user completely.
  char name[sizeof slot->user + 1] = {};
  std::memcpy(name, slot->user, sizeof slot->user);
  const uint32_t count = cfgGetN("numusers");
  for (uint32_t n = 0; n < count; ++n) {
    char key[MAX_KEY_LEN];
    std::snprintf(key, sizeof key, "user_%u_name", n);
    if (!cfgIsDefined(key) || std::strcmp(cfgGet(key), name) != 0) continue;
    const int len = std::snprintf(out, size, "user_%u_%s", n, suffix);
    // A cut-off key could name a different setting, so the caller gets an empty string and -1.
    if (len < 0 || static_cast<size_t>(len) >= size) {
      out[0] = '\0';
      return -1;
    }
    return 0;
  }
  return -1;
}

// Size must be at least 1, since size - 1 would wrap at 0. Longer text is cut; a null src gives an
// empty string.
void usesCopyText(char* dest, size_t size, const char* src) {
  const size_t n = src ? ::strnlen(src, size - 1) : 0;
  if (n) std::memcpy(dest, src, n);
  dest[n] = '\0';
}

bool usesSecretEqual(const char* a, const char* b) {
  const size_t la = std::strlen(a);
  const size_t lb = std::strlen(b);
  volatile unsigned diff = la != lb;
  // The work depends only on the length of b (the text the caller typed).
  for (size_t i = 0; i < lb; ++i) {
    // Past the end of a, its first byte stands in to stay within bounds; diff is already nonzero
    // from the length mismatch.
    const unsigned char x = static_cast<unsigned char>(a[i < la ? i : 0]);
    diff = diff | ((x ^ static_cast<unsigned char>(b[i])) & 0xffu);
  }
  return diff == 0;
}

bool usesSecretEqual(const uint8_t* a, const uint8_t* b, size_t length) {
  volatile unsigned diff = 0;
  for (size_t i = 0; i < length; ++i) diff = diff | unsigned(a[i] ^ b[i]);
  return diff == 0;
}

usesOrigin::usesOrigin(uint32_t ip, uint16_t port) {
  if (ip == SESSION_LOCAL_IP) {
    if (port)
      std::snprintf(text, sizeof text, "(User%d port)", port);
    else
      std::snprintf(text, sizeof text, "(Local VGA)");
  } else if (ip) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%d", ip >> 24, ip >> 16 & 0xff, ip >> 8 & 0xff, ip & 0xff,
                  port);
  } else {
    std::snprintf(text, sizeof text, "(unknown)");
  }
}

usesLogSafe::usesLogSafe(const char* name) {
  constexpr size_t kMax = 64;
  size_t n = 0;
  for (const char* p = name ? name : ""; *p && n < kMax; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // Control and non-ASCII bytes each become one '?', so a newline cannot split a log line.
    text[n++] = (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
  }
  text[n] = '\0';
}
