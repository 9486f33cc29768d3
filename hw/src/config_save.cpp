// Saving the live configuration table: the EEPROM first (written, read back
// and compared), then its mirror file, all under the save lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "config_store.h"
#include "hw/boardio.h"
#include "hw/config.h"
#include "hw/sysfiles.h"

namespace {
bool writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The mirror gets the text without its NUL, replaced whole by rename. The
// temporary name is this process's own, so concurrent savers never share one.
int writeMirror(const char* text, size_t length) {
  const std::string mirror = unitPath(VAR_CONFIG_FILE);
  const std::string temp = mirror + ".tmp-" + std::to_string(::getpid());
  ::unlink(temp.c_str());  // a leftover of an earlier process with this id
  int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror(temp.c_str());
    return -1;
  }
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text, length);
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    errno = error;
    perror(temp.c_str());
    ::unlink(temp.c_str());
    return -1;
  }
  if (::rename(temp.c_str(), mirror.c_str()) != 0) {
    perror("rename /var/cur-config.txt");
    ::unlink(temp.c_str());
    return -1;
  }
  return 0;
}
}  // namespace

int updateCfgSave() {
  eepromSetup();
  char* raw = nullptr;
  if (cfgWriteText(&raw) != 0 || !raw) return -1;
  std::unique_ptr<char, decltype(&std::free)> text(raw, &std::free);
  const size_t length = std::strlen(text.get());

  if (length + 2 >= static_cast<size_t>(EEPROM_SIZE)) {
    logIt(LOG_PRIO_LOCAL0_ERR, "Config file too big for EPROM!!!");
    return -1;
  }

  CfgLock lock(true);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.get());
  if (eepromWrite(bytes, length + 1) < 0) {
    logIt(LOG_PRIO_LOCAL0_ERR, "EEPROM write failed!");
    return -1;
  }
  std::vector<uint8_t> readBack(EEPROM_SIZE);
  if (eepromRead(readBack.data()) < 0) {
    logIt(LOG_PRIO_LOCAL0_ERR, "EEPROM readback failed!");
    return -1;
  }
  if (std::memcmp(readBack.data(), bytes, length + 1) != 0) {
    logIt(LOG_PRIO_LOCAL0_ERR, "EEPROM verify failed!");
    return -1;
  }
  return writeMirror(text.get(), length);
}

int commitCfgChanges() {
  if (updateCfgSave() < 0) return -1;
  return updateCfgFiles(1);
}
