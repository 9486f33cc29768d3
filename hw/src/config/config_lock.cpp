// The save lock of the configuration EEPROM and its mirror, and the text
// found in an EEPROM image.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/unitroot.h"
#include "config/config_store.h"

CfgLock::CfgLock(bool exclusive) {
  const std::string path = unitPath(CFG_LOCK_FILE);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // Without the lock the EEPROM read-back still catches a lost race.
    perror(path.c_str());
    return;
  }
  int rc;
  do rc = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
  while (rc < 0 && errno == EINTR);
}

CfgLock::~CfgLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

size_t cfgEepromTextLength(const uint8_t* image, size_t size) {
  if (size == 0 || image[0] == 0xff) return 0;
  if (const void* nul = std::memchr(image, 0, size)) return static_cast<size_t>(static_cast<const uint8_t*>(nul) - image);
  size_t length = size;
  while (length > 0 && image[length - 1] == 0xff) --length;
  return length;
}
