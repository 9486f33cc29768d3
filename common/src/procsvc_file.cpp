// Whole-file reads into memory and read-only mappings.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/procsvc.h"
#include "common/unitroot.h"

namespace {

// Closes the descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

// Returns a malloc buffer that the caller must free, or null with *length set to 0. A NUL follows
// the data and is not counted in *length, so the result also serves as text.
char* qreadFile(const char* path, size_t* length, int flags) {
  if (length) *length = 0;
  if (!path) return nullptr;
  const std::string file = unitPath(path);
  // Reads errno, so it must still hold the cause when this is called.
  const auto fail = [&](const char* what) -> char* {
    if (!(flags & QREAD_QUIET)) logIt(LOG_PRIO_LOCAL0_ERR, "qreadFile: %s: %s: %s", file.c_str(), what, strerror(errno));
    return nullptr;
  };

  FdCloser in{open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return fail("open");
  struct stat st{};
  if (fstat(in.fd, &st) < 0) return fail("stat");
  // Opening a directory read-only succeeds, so it is turned away here with a fitting error.
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return fail("open");
  }

  // Files under /proc report size 0, so read to end of file rather than trust it.
  size_t capacity = st.st_size > 0 ? size_t(st.st_size) + 1 : 4096;
  size_t used = 0;
  char* buf = static_cast<char*>(malloc(capacity));
  if (!buf) return fail("memory");
  for (;;) {
    // One byte is kept for the NUL. A 10-byte file starts with capacity 11; after 10 bytes the
    // buffer doubles to 22, and the next read returns 0 and ends the loop.
    if (used + 1 >= capacity) {
      char* bigger = static_cast<char*>(realloc(buf, capacity * 2));
      if (!bigger) {
        free(buf);
        return fail("memory");
      }
      buf = bigger;
      capacity *= 2;
    }
    const ssize_t n = read(in.fd, buf + used, capacity - used - 1);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      free(buf);
      errno = saved;
      return fail("read");
    }
    used += size_t(n);
  }
  buf[used] = '\0';
  if (length) *length = used;
  return buf;
}

// The caller releases the mapping with munmap and needs the length for that, so a null length is
// refused. Failures are not logged.
void* mmapFile(const char* path, size_t* length, int /*flags*/) {
  if (length) *length = 0;
  if (!path || !length) return nullptr;
  FdCloser in{open(unitPath(path).c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return nullptr;
  struct stat st{};
  // Empty files are refused too, as mmap rejects a length of 0.
  if (fstat(in.fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
  // The mapping stays valid after FdCloser closes the descriptor on return.
  void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, in.fd, 0);
  if (map == MAP_FAILED) return nullptr;
  *length = size_t(st.st_size);
  return map;
}
