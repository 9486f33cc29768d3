// The ISL12026 real-time clock at 0x6f: an 8-byte BCD clock block at 0x0030,
// the status register at 0x003f (bit 0: the clock lost its time).
#include <unistd.h>

#include <cstdint>

#include "hw/boardio.h"

namespace {
// Reads and sets the clock chip over the shared I2C bus, converting between its BCD registers and
// struct tm. Reading checks the status register first and gives no time if the clock has lost it.
// Setting unlocks the chip before the clock block and again before the control register, then
// waits and checks the status.
constexpr uint16_t RTC_CLOCK_BLOCK = 0x0030;
constexpr uint16_t RTC_STATUS = 0x003f;
constexpr uint16_t RTC_CONTROL_CLEARED = 0x0014;
constexpr uint8_t RTC_STATUS_FAIL = 0x01;
constexpr uint8_t RTC_UNLOCK_WEL = 0x02;         // write-enable latch
constexpr uint8_t RTC_UNLOCK_WEL_RWEL = 0x06;    // and register write enable
constexpr uint8_t RTC_HOURS_24 = 0x80;
constexpr uint8_t RTC_CENTURY = 0x20;
constexpr useconds_t RTC_SETTLE_US = 30000;

// 0x59 gives 5 * 10 + 9 = 59, and toBCD turns 59 back into 0x59.
int fromBCD(uint8_t v) { return (v >> 4) * 10 + (v & 0x0f); }
uint8_t toBCD(int v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }

int writeRegister(uint16_t reg, uint8_t value) {
  const uint8_t bytes[3] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg), value};
  return iicWrite(I2C_ADDR_RTC, bytes, sizeof bytes);
}

// The order matters: the write-enable latch must be set before the register write enable is
// accepted.
int unlock() {
  if (writeRegister(RTC_STATUS, RTC_UNLOCK_WEL) < 0) return -1;
  return writeRegister(RTC_STATUS, RTC_UNLOCK_WEL_RWEL);
}
}  // namespace

int rtcSetup() { return iicSetup(); }

int rtcIsValid() {
  uint8_t status = 0;
  // A failed read counts as an invalid clock.
  if (iicReadSub2(I2C_ADDR_RTC, RTC_STATUS, &status, 1) < 0) return 0;
  return (status & RTC_STATUS_FAIL) ? 0 : 1;
}

// On failure returns -1 and leaves *out untouched; out may be null.
time_t rtcGetTime(struct tm* out) {
  if (!rtcIsValid()) return -1;
  const uint8_t pointer[2] = {RTC_CLOCK_BLOCK >> 8, RTC_CLOCK_BLOCK & 0xff};
  uint8_t clock[8];
  if (iicWrite(I2C_ADDR_RTC, pointer, sizeof pointer) < 0) return -1;
  if (iicRead(I2C_ADDR_RTC, clock, sizeof clock) < 0) return -1;

  struct tm t = {};
  t.tm_sec = fromBCD(clock[0]);
  t.tm_min = fromBCD(clock[1]);
  // Drops the 24-hour flag that rtcSetTime stores: 0xA3 becomes 0x23, hour 23.
  t.tm_hour = fromBCD(clock[2] & 0x7f);
  t.tm_mday = fromBCD(clock[3]);
  t.tm_mon = fromBCD(clock[4]) - 1;
  // The chip holds two digits, taken as 2000 to 2099: 24 becomes 124, the tm_year of 2024.
  t.tm_year = fromBCD(clock[5]) + 100;
  t.tm_wday = 0;
  t.tm_yday = 0;
  t.tm_isdst = 0;
  // mktime takes the fields as local time.
  time_t result = mktime(&t);  // also fills in the day of week and of year
  if (out) *out = t;
  return result;
}

int rtcSetTime(const struct tm* time) {
  const uint8_t block[10] = {
      RTC_CLOCK_BLOCK >> 8,
      RTC_CLOCK_BLOCK & 0xff,
      toBCD(time->tm_sec),
      toBCD(time->tm_min),
      static_cast<uint8_t>(toBCD(time->tm_hour) | RTC_HOURS_24),
      toBCD(time->tm_mday),
      toBCD(time->tm_mon + 1),
      toBCD(time->tm_year % 100),
      static_cast<uint8_t>(time->tm_wday),
      RTC_CENTURY,
  };
  if (unlock() < 0) return -1;
  if (iicWrite(I2C_ADDR_RTC, block, sizeof block) < 0) return -1;
  if (unlock() < 0) return -1;
  if (writeRegister(RTC_CONTROL_CLEARED, 0) < 0) return -1;
  ::usleep(RTC_SETTLE_US);
  return rtcIsValid() ? 0 : -1;
}
