// The video ADC driver: opens its own descriptor of the I2C bus node with the
// chip selected, so that every process sharing the state (after fork) writes
// through the same open file, one transaction per call.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/unitroot.h"
#include "hw/adc.h"

namespace {
// One write call; a short write is a failure like any other.
int sendAll(const adcState_t* state, const uint8_t* bytes, size_t length, const char* what) {
  ssize_t n;
  do n = ::write(state->fd, bytes, length);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(length)) return 0;
  if (n >= 0) errno = EIO;
  perror(what);
  return -1;
}
}  // namespace

int adcSetup(adcState_t* state, int flags) {
  memset(state, 0, sizeof *state);
  state->fd = -1;
  const char* node = (flags & ADC_FLAG_BUS1) ? "/dev/i2c/1" : "/dev/i2c/0";
  int fd = ::open(unitPath(node).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    perror("open /dev/i2c/0");
    return -1;
  }
  state->addr = static_cast<uint8_t>(ADC_I2C_ADDRESS | (flags & ADC_FLAG_ADDR1));
  if (::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(state->addr)) < 0) {
    perror("set i2c addr");
    ::close(fd);
    return -1;
  }
  state->fd = fd;
  return adcRead(state);
}

int adcRead(adcState_t* state) {
  uint8_t start = 0;
  i2c_msg msgs[2] = {};
  msgs[0].addr = state->addr;
  msgs[0].len = 1;
  msgs[0].buf = &start;
  msgs[1].addr = state->addr;
  msgs[1].flags = I2C_M_RD;
  msgs[1].len = ADC_REGISTERS;
  msgs[1].buf = state->regs;
  i2c_rdwr_ioctl_data request = {msgs, 2};
  int rc;
  do rc = ::ioctl(state->fd, I2C_RDWR, &request);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    perror("adcRead");
    return -1;
  }
  return 0;
}

int adcWrite(adcState_t* state) {
  auto bytes = adcWriteBytes(state);
  return sendAll(state, bytes.data(), bytes.size(), "adcWrite via i2c");
}

int _adcWriteReg(adcState_t* state, int reg) {
  if (reg < 0 || reg >= ADC_REGISTERS) {
    errno = EINVAL;
    perror("adcWriteReg via i2c");
    return -1;
  }
  auto bytes = adcWriteRegBytes(state, reg);
  return sendAll(state, bytes.data(), bytes.size(), "adcWriteReg via i2c");
}

int adcSetPhase(adcState_t* state, int phase) {
  uint8_t& r = state->regs[ADC_REG_PHASE];
  r = static_cast<uint8_t>((phase & 31) << 3 | (r & 7));
  return _adcWriteReg(state, ADC_REG_PHASE);
}
