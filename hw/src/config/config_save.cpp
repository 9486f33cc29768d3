// Saving the live configuration table: the EEPROM first (written, read back
// and compared), then its mirror file, all under the save lock, with the
// EEPROM's previous text kept aside until both hold the new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/log.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "config/config_store.h"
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

// The text the EEPROM holds now; false when it cannot be read.
bool eepromText(std::string* text) {
  std::vector<uint8_t> image(EEPROM_SIZE);
  if (eepromRead(image.data()) < 0) return false;
  text->assign(reinterpret_cast<const char*>(image.data()), cfgEepromTextLength(image.data(), image.size()));
  return true;
}

// Writes the text and its NUL to the EEPROM and checks it by reading back.
// 0, or -1 with the failed step logged.
int writeEeprom(const std::string& text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.c_str());
  if (eepromWrite(bytes, text.size() + 1) < 0) {
    logIt(LOG_PRIO_LOCAL0_ERR, "EEPROM write failed!");
    return -1;
  }
  std::vector<uint8_t> readBack(EEPROM_SIZE);
  if (eepromRead(readBack.data()) < 0) {
    logIt(LOG_PRIO_LOCAL0_ERR, "EEPROM readback failed!");
    return -1;
  }
  if (std::memcmp(readBack.data(), bytes, text.size() + 1) != 0) {
    logIt(LOG_PRIO_LOCAL0_ERR, "EEPROM verify failed!");
    return -1;
  }
  return 0;
}

// Puts the text the EEPROM held before a failed save back, so that both stores
// hold what the user is told is kept. On failure the undo file stays, for the
// next load or save to try again.
void undoEeprom(const std::string& before) {
  if (writeEeprom(before) == 0) {
    ::unlink(unitPath(CFG_UNDO_FILE).c_str());
    return;
  }
  logIt(LOG_PRIO_LOCAL0_ERR, "EEPROM settings could not be put back after a failed save");
}
}  // namespace

void cfgFinishInterruptedSave() {
  std::string before;
  if (!readWholeFile(unitPath(CFG_UNDO_FILE), &before)) return;
  // The save was cut short somewhere between keeping the old text and removing
  // it again. It is whole only when the mirror, renamed last, already holds
  // what the EEPROM holds; otherwise the EEPROM gets its old text back.
  std::string mirror, chip;
  const bool haveMirror = readWholeFile(unitPath(VAR_CONFIG_FILE), &mirror);
  eepromSetup();
  if (haveMirror && eepromText(&chip) && chip == mirror) {
    ::unlink(unitPath(CFG_UNDO_FILE).c_str());
    return;
  }
  logIt(LOG_PRIO_LOCAL0_ERR, "An interrupted settings save is undone");
  undoEeprom(before);
}

int updateCfgSave() {
  eepromSetup();
  char* raw = nullptr;
  if (cfgWriteText(&raw) != 0 || !raw) return -1;
  const std::string text(raw);
  std::free(raw);

  if (text.size() + 2 >= static_cast<size_t>(EEPROM_SIZE)) {
    logIt(LOG_PRIO_LOCAL0_ERR, "Config file too big for EPROM!!!");
    return -1;
  }

  CfgLock lock(true);
  cfgFinishInterruptedSave();
  // What is kept before this save (the mirror, or the EEPROM's text while
  // there is no mirror yet) goes to disk first: whatever stops the save later
  // (a failure, or the process killed), the EEPROM can be put back to it, and
  // the mirror, renamed last, is what says the save is complete.
  std::string before;
  if (!readWholeFile(unitPath(VAR_CONFIG_FILE), &before) && !eepromText(&before)) {
    logIt(LOG_PRIO_LOCAL0_ERR, "EEPROM readback failed!");
    return -1;
  }
  fileReplaceError error;
  if (fileReplace(unitPath(CFG_UNDO_FILE), before, 0600, &error) != 0) {
    perror(error.temporary.c_str());
    return -1;
  }
  if (writeEeprom(text) < 0 || writeMirror(text.c_str(), text.size()) < 0) {
    undoEeprom(before);
    return -1;
  }
  if (::unlink(unitPath(CFG_UNDO_FILE).c_str()) < 0) perror(CFG_UNDO_FILE);
  return 0;
}

int commitCfgChanges() {
  if (updateCfgSave() < 0) return -1;
  return updateCfgFiles(1);
}
