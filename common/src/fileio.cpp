// Whole-buffer writes, and whole-file replacement through a private temporary and rename.
#include "common/fileio.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

// Writes whole buffers to a descriptor and replaces or reads whole files. fileReplace fills a
// temporary beside the target through writeAll and then renames it over the path, so a reader
// opening the path finds the old content or the new, not a half-written file. Both leave the cause
// of a failure in errno.
bool writeAll(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const char*>(data);
  bool socket = true;  // until the descriptor says otherwise
  while (len > 0) {
    ssize_t n = socket ? ::send(fd, p, len, MSG_NOSIGNAL) : -1;
    if (n < 0 && errno == ENOTSOCK) socket = false;
    if (!socket) n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

int fileReplace(const std::string& path, std::string_view data, mode_t mode, fileReplaceError* error) {
  fileReplaceError local;
  fileReplaceError& err = error ? *error : local;
  // A unique name: several processes may replace the same file at once.
  err.temporary = path + ".tmp-XXXXXX";
  err.step = fileReplaceStep::Temporary;
  int fd = ::mkostemp(err.temporary.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  // mkostemp creates the file with mode 0600, so the wanted mode is set explicitly, unaffected by
  // the umask. The fsync comes before the rename so that the new name does not appear ahead of its
  // data.
  bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok) {
    err.step = fileReplaceStep::Rename;
    ok = ::rename(err.temporary.c_str(), path.c_str()) == 0;
    saved = errno;
  }
  if (!ok) {
    ::unlink(err.temporary.c_str());
    // The unlink may have changed errno, so the first failure is put back for the caller.
    errno = saved;
    return -1;
  }
  err.step = fileReplaceStep::None;
  return 0;
}

bool readWholeFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  // An empty file inserts nothing here and still counts as success, with empty text.
  bytes << in.rdbuf();
  *text = bytes.str();
  return true;
}
