// The I2C adapter and its i2c-dev character nodes: I2C_SLAVE selects the chip
// for plain read and write, I2C_RDWR runs a combined transfer whose message
// list and buffers live in the caller's memory.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include <sys/stat.h>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include "i2c_internal.h"

namespace {
struct i2cBus {
  std::array<const i2cChip*, I2C_SLOTS> slots{};  // guarded by i2cBusLock()
};
i2cBus buses[I2C_BUSES];

// Per open file, as i2c-dev keeps its i2c_client: the selected slave.
struct i2cClient {
  int bus;
  uint16_t addr = 0;
};

const i2cChip* chipAt(const i2cBus& b, uint16_t addr) {
  for (const i2cChip* c : b.slots)
    if (c && c->address == addr) return c;
  return nullptr;
}

int i2cOpen(kFile* f) {
  f->private_data = new i2cClient{static_cast<int>(f->minor)};
  return 0;
}

int i2cRelease(kFile* f) {
  delete static_cast<i2cClient*>(f->private_data);
  f->private_data = nullptr;
  return 0;
}

ssize_t i2cRead(kFile* f, char* buf, size_t count, loff_t*) {
  auto* c = static_cast<i2cClient*>(f->private_data);
  std::vector<uint8_t> data(std::min(count, I2C_MAX_MESSAGE));
  i2cMessage m{c->addr, true, data};
  int rc = i2cTransfer(c->bus, {&m, 1});
  if (rc < 0) return rc;
  if (copy_to_user(buf, data.data(), data.size())) return -EFAULT;
  return static_cast<ssize_t>(data.size());
}

ssize_t i2cWrite(kFile* f, const char* buf, size_t count, loff_t*) {
  auto* c = static_cast<i2cClient*>(f->private_data);
  std::vector<uint8_t> data(std::min(count, I2C_MAX_MESSAGE));
  if (copy_from_user(data.data(), buf, data.size())) return -EFAULT;
  i2cMessage m{c->addr, false, data};
  int rc = i2cTransfer(c->bus, {&m, 1});
  return rc < 0 ? rc : static_cast<ssize_t>(data.size());
}

// I2C_RDWR: the record, the message array and every buffer are copied in
// before the transfer; read buffers are copied back after it.
int i2cRdwr(i2cClient* c, unsigned long arg) {
  i2c_rdwr_ioctl_data req{};
  if (copy_from_user(&req, reinterpret_cast<const void*>(arg), sizeof req)) return -EFAULT;
  if (!req.msgs || req.nmsgs == 0 || req.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return -EINVAL;
  std::vector<i2c_msg> msgs(req.nmsgs);
  if (copy_from_user(msgs.data(), req.msgs, msgs.size() * sizeof(i2c_msg))) return -EFAULT;

  std::vector<std::vector<uint8_t>> bufs(msgs.size());
  std::vector<i2cMessage> transfer;
  for (size_t i = 0; i < msgs.size(); i++) {
    const i2c_msg& m = msgs[i];
    if (m.len > I2C_MAX_MESSAGE) return -EINVAL;
    if (m.flags & (I2C_M_TEN | I2C_M_RECV_LEN)) return -EOPNOTSUPP;  // a plain 7-bit adapter
    bufs[i].resize(m.len);
    if (copy_from_user(bufs[i].data(), m.buf, m.len)) return -EFAULT;
    transfer.push_back({m.addr, (m.flags & I2C_M_RD) != 0, bufs[i]});
  }
  int rc = i2cTransfer(c->bus, transfer);
  if (rc < 0) return rc;
  for (size_t i = 0; i < msgs.size(); i++)
    if ((msgs[i].flags & I2C_M_RD) && copy_to_user(msgs[i].buf, bufs[i].data(), bufs[i].size())) return -EFAULT;
  return rc;
}

int i2cIoctl(kFile* f, unsigned int cmd, unsigned long arg) {
  auto* c = static_cast<i2cClient*>(f->private_data);
  switch (cmd) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:  // no kernel driver holds an address here, so both behave alike
      if (arg > 0x7f) return -EINVAL;
      c->addr = static_cast<uint16_t>(arg);
      return 0;
    case I2C_FUNCS:
      return put_user(static_cast<unsigned long>(I2C_FUNC_I2C), reinterpret_cast<void*>(arg));
    case I2C_RDWR:
      return i2cRdwr(c, arg);
    case I2C_RETRIES:
      return 0;
    case I2C_TIMEOUT:
      return arg > INT_MAX ? -EINVAL : 0;
    default:
      return -ENOTTY;
  }
}

const file_operations i2cFops = [] {
  file_operations ops;
  ops.open = i2cOpen;
  ops.release = i2cRelease;
  ops.read = i2cRead;
  ops.write = i2cWrite;
  ops.ioctl = i2cIoctl;
  return ops;
}();

const char* const nodeNames[I2C_BUSES] = {"i2c/0", "i2c/1"};
bool loaded = false;
}  // namespace

std::mutex& i2cBusLock() {
  static std::mutex m;
  return m;
}

int i2cAttach(int bus, const i2cChip* chip) {
  if (bus < 0 || bus >= I2C_BUSES || !chip || chip->address > 0x7f) return -EINVAL;
  std::lock_guard<std::mutex> lk(i2cBusLock());
  if (chipAt(buses[bus], chip->address)) return -EBUSY;
  for (const i2cChip*& s : buses[bus].slots)
    if (!s) {
      s = chip;
      return 0;
    }
  return -ENOSPC;
}

void i2cDetach(int bus, uint8_t address) {
  if (bus < 0 || bus >= I2C_BUSES) return;
  std::lock_guard<std::mutex> lk(i2cBusLock());
  for (const i2cChip*& s : buses[bus].slots)
    if (s && s->address == address) s = nullptr;
}

int i2cTransfer(int bus, std::span<const i2cMessage> messages) {
  if (bus < 0 || bus >= I2C_BUSES) return -EINVAL;
  std::lock_guard<std::mutex> lk(i2cBusLock());
  // Consecutive messages to one address reach its chip together; a stop
  // follows only the last group.
  size_t i = 0;
  while (i < messages.size()) {
    size_t end = i;
    std::vector<i2cSegment> segments;
    while (end < messages.size() && messages[end].addr == messages[i].addr) {
      segments.push_back({messages[end].read, messages[end].data});
      end++;
    }
    const i2cChip* chip = chipAt(buses[bus], messages[i].addr);
    if (!chip) return -EREMOTEIO;  // nobody acknowledges the address
    int rc = chip->transfer(chip->ctx, segments, end == messages.size());
    if (rc < 0) return rc;
    i = end;
  }
  return static_cast<int>(messages.size());
}

int i2cModelLoad(const std::string& root) {
  if (loaded) return -EEXIST;
  std::string dir = root + "/run/board";
  int rc = eepromLoad(dir + "/eeprom.bin");
  if (rc == 0) rc = rtcLoad(dir + "/rtc.txt");
  // Later chips take their slots here: the video ADC (0x4c or 0x4d, bus 0 or 1)
  // and the OSD character chip (0x3d, bus 0).
  for (int b = 0; rc == 0 && b < I2C_BUSES; b++) {
    rc = kRegisterNode(nodeNames[b], &i2cFops, nullptr, S_IFCHR | 0666);
    if (rc != 0)
      for (int u = 0; u < b; u++) kUnregisterNode(nodeNames[u]);
  }
  if (rc != 0) {
    rtcUnload();
    eepromUnload();
    return rc;
  }
  loaded = true;
  return 0;
}

bool i2cModelLoad(const std::string& root, std::string* err) {
  int rc = i2cModelLoad(root);
  if (rc != 0 && err) *err = "cannot load the I2C buses under " + root + ": " + strerror(-rc);
  return rc == 0;
}

void i2cModelUnload() {
  if (!loaded) return;
  for (const char* n : nodeNames) kUnregisterNode(n);
  rtcUnload();
  eepromUnload();
  loaded = false;
}
