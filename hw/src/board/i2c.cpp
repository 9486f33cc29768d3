// The one I2C bus of the board: opened once per process, shared by the EEPROM,
// the clock and the other chips; plain and combined (write, then read) transfers.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/unitroot.h"
#include "hw/boardio.h"

namespace {
int busFd = -1;

int selectSlave(int address) {
  if (::ioctl(busFd, I2C_SLAVE, static_cast<unsigned long>(address)) < 0) {
    perror("set i2c addr");
    return -1;
  }
  return 0;
}

int combined(int address, uint8_t* sub, uint16_t subLength, void* buffer, size_t length) {
  if (length > UINT16_MAX) {
    errno = EINVAL;
    return -1;
  }
  i2c_msg msgs[2] = {};
  msgs[0].addr = static_cast<uint16_t>(address);
  msgs[0].flags = 0;
  msgs[0].len = subLength;
  msgs[0].buf = sub;
  msgs[1].addr = static_cast<uint16_t>(address);
  msgs[1].flags = I2C_M_RD;
  msgs[1].len = static_cast<uint16_t>(length);
  msgs[1].buf = static_cast<uint8_t*>(buffer);
  i2c_rdwr_ioctl_data request = {msgs, 2};
  int rc;
  do rc = ::ioctl(busFd, I2C_RDWR, &request);
  while (rc < 0 && errno == EINTR);
  return rc < 0 ? -1 : 0;
}
}  // namespace

int iicDescriptor() { return busFd; }

int iicSetup() {
  if (busFd >= 0) return 0;
  std::string path = unitPath(I2C_BUS_PATH);
  busFd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (busFd < 0) {
    perror("open /dev/i2c/0");
    return -1;
  }
  return 0;
}

int iicWrite(int address, const void* buffer, size_t length) {
  if (iicSetup() < 0 || selectSlave(address) < 0) return -1;
  ssize_t n;
  do n = ::write(busFd, buffer, length);
  while (n < 0 && errno == EINTR);
  // A chip that does not acknowledge (an EEPROM busy with its last page) is
  // an ordinary outcome here, so it is not reported.
  return n == static_cast<ssize_t>(length) ? 0 : -1;
}

int iicRead(int address, void* buffer, size_t length) {
  if (iicSetup() < 0 || selectSlave(address) < 0) return -1;
  ssize_t n;
  do n = ::read(busFd, buffer, length);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(length)) {
    if (n >= 0) errno = EIO;
    perror("i2c read");
    return -1;
  }
  return 0;
}

int iicReadSub(int address, uint8_t subAddress, void* buffer, size_t length) {
  if (iicSetup() < 0) return -1;
  uint8_t sub[1] = {subAddress};
  if (combined(address, sub, 1, buffer, length) < 0) {
    perror("iicReadSub");
    return -1;
  }
  return 0;
}

int iicReadSub2(int address, uint16_t subAddress, void* buffer, size_t length) {
  if (iicSetup() < 0) return -1;
  uint8_t sub[2] = {static_cast<uint8_t>(subAddress >> 8), static_cast<uint8_t>(subAddress)};
  if (combined(address, sub, 2, buffer, length) < 0) {
    perror("iicReadSub2");
    return -1;
  }
  return 0;
}
