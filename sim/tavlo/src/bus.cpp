// "/dev/tavlo": the bus as its driver shows it. A write puts one frame on the
// bus; every open file hears it (the writer too, unless the echo fault is on),
// then the powered units take it and their replies are heard the same way.
// A frame and the replies it draws take their time on the wire, and the
// write returns once they are through: a hub that polls its units over and
// over runs at the pace of the bus, not as fast as the machine can go.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "tavlo_internal.h"

tavloBusState tavloBus;

namespace {
constexpr const char* NODE_PATH = "tavlo";
constexpr size_t READER_QUEUE = 64;  // frames an open file keeps before it drops new ones
// 19200 baud, ten bit times a byte (start bit, eight data bits, stop bit).
constexpr auto BYTE_TIME = std::chrono::microseconds(10 * 1000000 / 19200);
bool registered = false;
std::chrono::steady_clock::time_point wireFreeAt;  // big lock: when the last frame on the wire is through

// Big lock held. Books the wire for `bytes` after whatever is on it now;
// returns when they are through.
std::chrono::steady_clock::time_point bookWire(size_t bytes) {
  wireFreeAt = std::max(wireFreeAt, std::chrono::steady_clock::now()) + BYTE_TIME * static_cast<long>(bytes);
  return wireFreeAt;
}

tavloReader* reader(kFile* f) { return static_cast<tavloReader*>(f->private_data); }

// Big lock held.
void hear(const std::string& frame) {
  tavloBus.stats.rxPackets++;
  for (tavloReader* r : tavloBus.readers) {
    if (r->frames.size() >= READER_QUEUE) {
      tavloBus.stats.rxOverflow++;
      continue;
    }
    r->frames.push_back(frame);
    wake_up_interruptible(&r->wait);
  }
}

int busOpen(kFile* f) {
  auto* r = new tavloReader;
  init_waitqueue_head(&r->wait);
  kIrqGuard g;
  tavloBus.readers.push_back(r);
  f->private_data = r;
  return 0;
}

int busRelease(kFile* f) {
  tavloReader* r = reader(f);
  {
    kIrqGuard g;
    std::erase(tavloBus.readers, r);
  }
  delete r;
  f->private_data = nullptr;
  return 0;
}

ssize_t busRead(kFile* f, char* buf, size_t count, loff_t*) {
  tavloReader* r = reader(f);
  std::string frame;
  {
    kIrqGuard g;
    if (r->frames.empty() && (f->f_flags & O_NONBLOCK)) return -EAGAIN;
    if (int rc = wait_event_interruptible(r->wait, !r->frames.empty()); rc != 0) return rc;
    frame = std::move(r->frames.front());
    r->frames.pop_front();
    if (frame.size() > count) {
      tavloBus.stats.rxTooLong++;
      frame.resize(count);
    }
  }
  if (copy_to_user(buf, frame.data(), frame.size())) return -EFAULT;
  return static_cast<ssize_t>(frame.size());
}

ssize_t busWrite(kFile*, const char* buf, size_t count, loff_t*) {
  if (count == 0 || count > TAVLO_MAX_FRAME) return -EINVAL;
  std::string frame(count, '\0');
  if (copy_from_user(frame.data(), buf, count)) return -EFAULT;
  bool echo;
  std::vector<std::string> replies;
  std::chrono::steady_clock::time_point through;
  {
    kIrqGuard g;
    tavloBus.stats.txPackets++;
    echo = !tavloBus.noEcho.strikes();
    if (tavloBus.powered() && tavloFrameGood(frame))
      for (tavloUnit& u : tavloBus.units) tavloUnitHear(u, frame, replies);
    size_t bytes = frame.size();
    for (const std::string& reply : replies) bytes += reply.size();
    through = bookWire(bytes);
  }
  if (!ksvcVirtualClock()) std::this_thread::sleep_until(through);  // virtual time: a test's own pace
  kIrqGuard g;
  if (echo) hear(frame);
  for (const std::string& reply : replies) hear(reply);
  return static_cast<ssize_t>(count);
}

unsigned int busPoll(kFile* f, poll_table* pt) {
  tavloReader* r = reader(f);
  poll_wait(f, &r->wait, pt);
  kIrqGuard g;
  return POLLOUT | POLLWRNORM | (r->frames.empty() ? 0 : POLLIN | POLLRDNORM);
}

int busIoctl(kFile* f, unsigned int cmd, unsigned long arg) {
  switch (cmd) {
    case TAVLO_TX_PREPARE: {
      kIrqGuard g;
      reader(f)->frames.clear();
      return 0;
    }
    case TAVLO_POWER_ON: {
      kIrqGuard g;
      tavloBus.disabled = false;
      return tavloBus.powered() ? 0 : -EIO;
    }
    case TAVLO_POWER_CYCLE: {
      {
        kIrqGuard g;
        tavloBus.disabled = true;
        tavloUnitsLosePower();
      }
      set_current_state(TASK_UNINTERRUPTIBLE);
      schedule_timeout(static_cast<long>(HZ));
      kIrqGuard g;
      tavloBus.disabled = false;
      return tavloBus.powered() ? 0 : -EIO;
    }
    case TAVLO_POWER_OFF: {
      kIrqGuard g;
      tavloBus.disabled = true;
      tavloUnitsLosePower();
      return 0;
    }
    case TAVLO_GET_STATUS: {
      tavloStatus_t s;
      {
        kIrqGuard g;
        s = tavloBus.stats;
        s.powerOkay = tavloBus.powered() ? 1 : 0;
        s.powerDisabled = tavloBus.disabled ? 1 : 0;
        s.rxBacklog = static_cast<uint8_t>(std::min<size_t>(reader(f)->frames.size(), 255));
      }
      return putArg(s, arg);
    }
    case TAVLO_CLEAR_STATS: {
      kIrqGuard g;
      tavloBus.stats = tavloStatus_t{};
      return 0;
    }
    default:
      return -ENOTTY;
  }
}

const file_operations busFops = [] {
  file_operations ops;
  ops.open = busOpen;
  ops.release = busRelease;
  ops.read = busRead;
  ops.write = busWrite;
  ops.ioctl = busIoctl;
  ops.poll = busPoll;
  return ops;
}();
}  // namespace

int tavloModelLoad() {
  tavloReset();
  if (int rc = kRegisterNode(NODE_PATH, &busFops, nullptr, S_IFCHR | 0600); rc != 0) return rc;
  registered = true;
  return 0;
}

bool tavloModelLoad(std::string* err) {
  if (int rc = tavloModelLoad(); rc != 0) {
    *err = "cannot register /dev/tavlo (" + std::to_string(rc) + ")";
    return false;
  }
  return true;
}

void tavloModelUnload() {
  if (registered) kUnregisterNode(NODE_PATH);
  registered = false;
  tavloReset();
}

void tavloReset() {
  kIrqGuard g;
  tavloBus.units.clear();
  tavloBus.supplyOn = true;
  tavloBus.disabled = false;
  tavloBus.noEcho = {};
  tavloBus.stats = tavloStatus_t{};
}

void tavloSetPower(bool on) {
  kIrqGuard g;
  if (!on) tavloUnitsLosePower();
  tavloBus.supplyOn = on;
}
