// Internals shared by the bus and its chips.
#pragma once
#include <mutex>
#include <string>

#include "i2cmodel/i2cmodel.h"
#include "ksvc/ksvc.h"

// The adapter lock: serialises transfers on both buses, changes of the slot
// tables and the control commands that touch a chip's state.
std::mutex& i2cBusLock();

// Jiffies covering at least `ms` milliseconds (a chip's write cycle).
inline unsigned long i2cMsecsToJiffies(unsigned ms) { return (ms * HZ + 999) / 1000; }

// Each chip file: loads its state from `path` and attaches to its bus.
int eepromLoad(const std::string& path);
void eepromUnload();
int rtcLoad(const std::string& path);
void rtcUnload();

// Writes `text` to `path` through a temporary file and a rename; false on failure.
bool i2cSaveFile(const std::string& path, const std::string& text);
// Creates the folders above `path` that are missing.
void i2cMakeParentDirs(const std::string& path);
