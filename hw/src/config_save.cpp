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

#include "common/fileio.h"
#include "common/log.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "config_store.h"
#include "hw/boardio.h"
#include "hw/config.h"
#include "hw/sysfiles.h"

namespace {
// The mirror gets the text without its NUL, replaced whole by rename.
int writeMirror(const char* text, size_t length) {
  fileReplaceError error;
  if (fileReplace(unitPath(VAR_CONFIG_FILE), std::string_view(text, length), 0600, &error) == 0) return 0;
  perror(error.step == fileReplaceStep::Rename ? "rename /var/cur-config.txt" : error.temporary.c_str());
  return -1;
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
