// The 8192-byte configuration EEPROM at 0x50: whole-chip read and paged write
// (32-byte pages, 16-bit big-endian addresses), both at raised priority.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "hw/boardio.h"

namespace {
constexpr int EEPROM_NICE = -10;
constexpr useconds_t EEPROM_RETRY_US = 10000;  // also the chip's page write time

// Runs the transfer at nice -10 so that a page sequence is not stretched by
// other work, and gives the caller back exactly the priority it had.
class RaisedPriority {
 public:
  RaisedPriority() {
    errno = 0;
    int prio = ::getpriority(PRIO_PROCESS, 0);
    saved_ = (prio == -1 && errno != 0) ? kUnknown : prio;
    ::setpriority(PRIO_PROCESS, 0, EEPROM_NICE);  // refused without privilege: fine
  }
  ~RaisedPriority() {
    if (saved_ != kUnknown) ::setpriority(PRIO_PROCESS, 0, saved_);
  }
  RaisedPriority(const RaisedPriority&) = delete;
  RaisedPriority& operator=(const RaisedPriority&) = delete;

 private:
  static constexpr int kUnknown = 1000;
  int saved_;
};
}  // namespace

int eepromSetup() { return iicSetup(); }

int eepromRead(uint8_t buffer[EEPROM_SIZE]) {
  RaisedPriority raised;
  const uint8_t start[2] = {0, 0};
  if (iicWrite(I2C_ADDR_EEPROM, start, sizeof start) < 0) return -1;
  return iicRead(I2C_ADDR_EEPROM, buffer, EEPROM_SIZE);
}

int eepromWrite(const uint8_t* buffer, size_t length) {
  int result = 0;
  {
    RaisedPriority raised;
    uint16_t address = 0;
    for (size_t done = 0; done < length; done += EEPROM_PAGE, address += EEPROM_PAGE) {
      std::array<uint8_t, 2 + EEPROM_PAGE> page{};
      page[0] = static_cast<uint8_t>(address >> 8);
      page[1] = static_cast<uint8_t>(address);
      size_t take = std::min<size_t>(EEPROM_PAGE, length - done);
      std::memcpy(page.data() + 2, buffer + done, take);

      // The chip refuses transfers while it still writes the previous page,
      // so the retries double as the page write time.
      int attempt = 1;
      while (iicWrite(I2C_ADDR_EEPROM, page.data(), page.size()) < 0) {
        if (attempt++ == EEPROM_WRITE_ATTEMPTS) {
          result = -1;
          break;
        }
        ::usleep(EEPROM_RETRY_US);
      }
      if (result < 0) break;
    }
  }
  ::usleep(EEPROM_RETRY_US);  // the last page's write time
  return result;
}
