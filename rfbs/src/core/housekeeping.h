// The network housekeeping of the board library (log truncation on child
// exit, the periodic gratuitous ARP) is not built yet. The calls are weak
// references: they run once the library has them, and are skipped until then.
#pragma once

void houseKeeping() __attribute__((weak));
void houseKeepingSecond() __attribute__((weak));

inline void houseKeepingIfBuilt() {
  if (houseKeeping) houseKeeping();
}
inline void houseKeepingSecondIfBuilt() {
  if (houseKeepingSecond) houseKeepingSecond();
}
