// Inside the configuration loader: the lock that orders EEPROM access between
// processes, and the EEPROM's text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr const char* CFG_LOCK_FILE = "/var/run/cur-config.lock";
// The EEPROM's text from before a save, present only while a save runs (or
// after one was cut short).
inline constexpr const char* CFG_UNDO_FILE = "/var/cur-config.undo";

// flock on the lock file for as long as the object lives. Saves hold it
// exclusively (EEPROM write, read-back, mirror write and rename); a load that
// falls back to the EEPROM holds it shared so it never sees a half-written chip.
class CfgLock {
 public:
  explicit CfgLock(bool exclusive);
  ~CfgLock();
  CfgLock(const CfgLock&) = delete;
  CfgLock& operator=(const CfgLock&) = delete;

 private:
  int fd_ = -1;
};

// Completes the cleanup of a save that was cut short: when the undo file is
// there and the mirror does not hold the EEPROM's text, the EEPROM gets its
// text from before that save back. The caller holds the lock exclusively.
void cfgFinishInterruptedSave();

// Length of the text in an EEPROM image of `size` bytes: up to the first NUL;
// a chip that was never written (first byte 0xff) holds no text, and a text
// without its NUL ends where the erased (0xff) tail begins.
size_t cfgEepromTextLength(const uint8_t* image, size_t size);
