// Writing one generated system file in place, and helpers the writers share.
#include "sysfiles/sysfiles_out.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "common/fileio.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"

SysFile::SysFile(const char* unitFile, mode_t mode) : path_(unitPath(unitFile)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd_ < 0) {
    perror(path_.c_str());
    return;
  }
  // An existing file keeps its old mode through O_CREAT, and the umask may
  // have taken bits away: set it before the new text is in it.
  if (::fchmod(fd_, mode) != 0) {
    perror(path_.c_str());
    ::close(fd_);
    fd_ = -1;
  }
}

SysFile::~SysFile() {
  if (fd_ >= 0) ::close(fd_);
}

void SysFile::putf(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buffer) {
    text_.append(buffer, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  big.pop_back();
  text_ += big;
}

int SysFile::finish() {
  if (fd_ < 0) return -1;
  bool ok = writeAll(fd_, text_);
  if (!ok) perror(path_.c_str());
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && ok) {
    perror(path_.c_str());
    ok = false;
  }
  return ok ? 0 : -1;
}

std::string cfgAddressText(const char* key) { return ipToStr(cfgGetN(key)); }

bool hasControlChar(std::string_view text) {
  for (unsigned char c : text)
    if (c < 32 || c == 127) return true;
  return false;
}
