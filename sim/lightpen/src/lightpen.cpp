// The lightpen adapter model. State is guarded by the big lock; a bulk read
// sleeps on the adapter's wait queue until an answer is queued, the time-out
// passes or the adapter goes away.
#include "lightpenmodel/lightpenmodel.h"

#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>

#include "ksvc/ksvc.h"

namespace {
// Plays a USB lightpen adapter behind a usbfs-style device node, so that a driver can talk to it
// with bulk transfers. Control commands plug the adapter in, place the pen and set faults in one
// shared model. A driver opens the node, sets the configuration, claims the interface, writes a
// request to endpoint 0x02 and reads the answer from endpoint 0x81. A request that is understood
// is answered at once into the adapter's queue, where a read sleeps for it. The model must be
// loaded before anything is plugged, and unplugging leaves open files holding an adapter marked as
// gone.
struct reading {
  int button = 0, clicks = 0, edges = 0, beams = 0;
  int vStart = 0, vEnd = 0, hStart = 0, hEnd = 0;
};

// One plugged-in unit. Each plug makes a new one, so the flags and the queue start afresh. The
// model and the open files share ownership, and it lives until the last of them lets go.
struct adapter {
  bool gone = false;
  bool configured = false, claimed = false;
  std::deque<std::vector<uint8_t>> answers;  // waiting on endpoint 0x81
  wait_queue_head_t wait;
};

struct model {
  std::string root;
  std::shared_ptr<adapter> plugged;  // null while unplugged
  int devnum = 1;
  std::string node;
  // The real pen.
  reading pen;
  // Readings set by command; each 'o' request uses up one, oldest first, before the pen's own
  // position is used.
  std::deque<reading> script;
  // What the adapter was told.
  int remote = -1;
  // Raw positions from the last 'm' message. -1 means none has come yet, a value get16 cannot
  // yield from two bytes.
  int vHStart = -1, vVStart = -1, vPressed = 0;
  int moves = 0, polls = 0;
  // Faults.
  int readErrors = 0;
  // While set, take() drops messages, so they change no state and get no answer.
  bool silent = false;
};
model* lp = nullptr;

struct openFile {
  std::shared_ptr<adapter> dev;
};

std::array<uint8_t, 18> deviceDescriptor() {
  return {18, 1, 0x10, 0x01, 0xFF, 0, 0, 64, LP_VENDOR & 0xFF, LP_VENDOR >> 8, LP_PRODUCT & 0xFF, LP_PRODUCT >> 8,
          0x00, 0x01, 0, 0, 0, 1};
}

// High byte first, the order get16 reads: 300 is stored as 0x01, 0x2C.
void put16(std::vector<uint8_t>& m, size_t at, int v) {
  m[at] = static_cast<uint8_t>(v >> 8);
  m[at + 1] = static_cast<uint8_t>(v);
}
int get16(const std::vector<uint8_t>& m, size_t at) { return m[at] << 8 | m[at + 1]; }

// Turns screen coordinates into raw counts: x is scaled by LP_SCALE_X hundredths, y is taken one
// to one, and both get an origin and a lag. The status command undoes the scale and origin for
// positions the driver sent, but takes off no lag.
reading readingAt(int x, int y) {
  reading r;
  r.hStart = LP_H0 + x * LP_SCALE_X / 100 + LP_LAG_H;
  r.hEnd = r.hStart + LP_LEN_H;
  r.vStart = LP_V0 + y + LP_LAG_V;
  r.vEnd = r.vStart + LP_LEN_V;
  r.edges = 2;
  r.beams = 1;
  return r;
}

// Under the big lock: one message from the unit; the answer is queued.
void take(adapter* a, const std::vector<uint8_t>& m) {
  // The first byte must equal the message length. A message dropped here still counts as written
  // in bulk(), so the driver finds out only when its read gets no answer.
  if (m.size() < 2 || m[0] != m.size() || lp->silent) return;
  std::vector<uint8_t> answer;
  switch (m[1]) {
    case 'v':
      answer = {12, 'V', 3, 'B', 0x00, 0x01, 0x02, 0x03, 0, 0, 0, 0};
      break;
    case 'o': {
      reading r = lp->pen;
      if (!lp->script.empty()) {
        r = lp->script.front();
        lp->script.pop_front();
      } else {
        // Clicks are reported once and then forgotten. A scripted reading does not come this way,
        // so clicks of the real pen wait until the script has run out.
        lp->pen.clicks = 0;
      }
      answer.assign(22, 0);
      answer[0] = 22;
      answer[1] = 'O';
      answer[2] = static_cast<uint8_t>(r.button);
      answer[3] = static_cast<uint8_t>(r.clicks);
      answer[4] = static_cast<uint8_t>(r.edges);
      answer[5] = static_cast<uint8_t>(r.beams);
      put16(answer, 6, r.vStart);
      put16(answer, 8, r.vEnd);
      put16(answer, 10, r.hStart);
      put16(answer, 12, r.hEnd);
      lp->polls++;
      break;
    }
    case 'm':
      // The fixed length keeps the offsets below in bounds: the last get16 reads bytes 9 and 10.
      if (m.size() != 13) return;
      lp->vPressed = m[2];
      lp->vVStart = get16(m, 5);
      lp->vHStart = get16(m, 9);
      lp->moves++;
      answer = {2, '!'};
      break;
    case 's':
      if (m.size() != 4) return;
      lp->remote = m[2];
      answer = {2, '!'};
      break;
    default:
      return;
  }
  a->answers.push_back(std::move(answer));
  wake_up(&a->wait);
}

openFile* fileOf(kFile* f) { return static_cast<openFile*>(f->private_data); }

int lpOpen(kFile* f) {
  kIrqGuard g;
  if (!lp || !lp->plugged || f->node.path != lp->node) return -ENODEV;
  // The file takes its own share of the adapter, so calls on it can still read the gone flag after
  // an unplug.
  f->private_data = new openFile{lp->plugged};
  return 0;
}

int lpRelease(kFile* f) {
  openFile* o = fileOf(f);
  {
    kIrqGuard g;
    // Frees the interface for the next claim; the configuration stays set for as long as the
    // adapter is plugged.
    o->dev->claimed = false;
  }
  delete o;
  return 0;
}

ssize_t lpRead(kFile* f, char* buf, size_t count, loff_t* pos) {
  const auto d = deviceDescriptor();
  size_t n, at;
  {
    kIrqGuard g;
    if (fileOf(f)->dev->gone) return -ENODEV;
    at = static_cast<size_t>(*pos);
    if (at >= d.size()) return 0;
    // A read near the end is cut short: at offset 10, a request for 64 bytes gets the remaining 8.
    n = std::min(count, d.size() - at);
  }
  if (copy_to_user(buf, d.data() + at, n)) return -EFAULT;
  *pos += static_cast<loff_t>(n);
  return static_cast<ssize_t>(n);
}

int bulk(adapter* a, unsigned long arg) {
  usbdevfs_bulktransfer bt{};
  if (copy_from_user(&bt, reinterpret_cast<void*>(arg), sizeof bt)) return -EFAULT;
  {
    kIrqGuard g;
    if (a->gone) return -ENODEV;
    if (!a->claimed) return -EINVAL;
  }
  if (bt.ep == 0x02) {
    if (bt.len > 64) return -EINVAL;
    std::vector<uint8_t> m(bt.len);
    if (bt.len && copy_from_user(m.data(), bt.data, bt.len)) return -EFAULT;
    // The lock was not held during the copy from the caller, so the adapter may have gone since
    // the first check.
    kIrqGuard g;
    if (a->gone) return -ENODEV;
    take(a, m);
    return static_cast<int>(bt.len);
  }
  if (bt.ep != 0x81) return -EINVAL;
  // Milliseconds are rounded up to whole ticks so that a short time-out does not become zero; with
  // HZ at 100, 25 ms would give 3 ticks. A time-out of 0 waits without limit.
  const long wait = bt.timeout ? static_cast<long>((bt.timeout * HZ + 999) / 1000) : MAX_SCHEDULE_TIMEOUT;
  const long left = wait_event_interruptible_timeout(a->wait, !a->answers.empty() || a->gone, wait);
  if (left < 0) return static_cast<int>(left);
  std::vector<uint8_t> answer;
  {
    kIrqGuard g;
    if (a->gone) return -ENODEV;
    // The injected error comes before the look at the queue, so an answer that is already there
    // stays for the next read.
    if (lp->readErrors > 0) {
      lp->readErrors--;
      return -EPROTO;
    }
    // Empty after the time-out, or because another reader took the answer between the wake-up and
    // the lock.
    if (a->answers.empty()) return -ETIMEDOUT;
    answer = std::move(a->answers.front());
    a->answers.pop_front();
  }
  // The answer has left the queue by now, so a buffer that is too short loses it and a retry gets
  // the next one.
  if (answer.size() > bt.len) return -EOVERFLOW;
  if (copy_to_user(bt.data, answer.data(), answer.size())) return -EFAULT;
  return static_cast<int>(answer.size());
}

int lpIoctl(kFile* f, unsigned int cmd, unsigned long arg) {
  adapter* a = fileOf(f)->dev.get();
  {
    kIrqGuard g;
    if (a->gone) return -ENODEV;
  }
  switch (cmd) {
    // These three are _IOR requests that usbfs reads its argument from; over
    // a FUSE ioctl nothing is copied in for them, so the model cannot see the
    // value and takes configuration 1 and interface 0, alternate 0. What it
    // checks is their order.
    case USBDEVFS_SETCONFIGURATION: {
      kIrqGuard g;
      a->configured = true;
      return 0;
    }
    case USBDEVFS_SETINTERFACE: {
      kIrqGuard g;
      return a->configured ? 0 : -EINVAL;
    }
    case USBDEVFS_CLAIMINTERFACE: {
      kIrqGuard g;
      if (!a->configured) return -EINVAL;
      // One claim at a time for the whole adapter, whichever file made it; lpRelease gives it up.
      if (a->claimed) return -EBUSY;
      a->claimed = true;
      return 0;
    }
    case USBDEVFS_BULK:
      return bulk(a, arg);
    default:
      return -ENOTTY;
  }
}

unsigned int lpPoll(kFile* f, poll_table*) {
  kIrqGuard g;
  // Queued answers are not announced here; they are found by a bulk read alone.
  return fileOf(f)->dev->gone ? POLLERR | POLLHUP : POLLOUT;
}

const file_operations lpFops = [] {
  file_operations ops;
  ops.open = lpOpen;
  ops.release = lpRelease;
  ops.read = lpRead;
  ops.ioctl = lpIoctl;
  ops.poll = lpPoll;
  return ops;
}();

bool plug(std::string& text) {
  std::string node;
  {
    kIrqGuard g;
    if (lp->plugged) {
      text = "the adapter is plugged in already";
      return false;
    }
    // Each plug gets a new number, as on a real bus. It runs through 1 to 126: the first plug
    // gives 2, and 126 is followed by 1.
    lp->devnum = lp->devnum % 126 + 1;
    char name[32];
    std::snprintf(name, sizeof name, "bus/usb/001/%03d", lp->devnum);
    node = lp->node = name;
    lp->plugged = std::make_shared<adapter>();
    init_waitqueue_head(&lp->plugged->wait);
  }
  // The adapter and node name are set before this call because lpOpen checks both, and the node
  // can be opened as soon as it exists. A failure takes the adapter back out.
  if (kRegisterNodeMinor(node.c_str(), &lpFops, nullptr, S_IFCHR | 0600, 0) != 0) {
    kIrqGuard g;
    lp->plugged.reset();
    text = "could not make the node";
    return false;
  }
  text = node;
  return true;
}

void unplug() {
  std::string node;
  {
    kIrqGuard g;
    if (!lp->plugged) return;
    // The flag is set before the wake-up so that a sleeping read finds its condition true and
    // returns -ENODEV. The name is copied out because the node is removed after the lock is
    // dropped.
    lp->plugged->gone = true;
    wake_up(&lp->plugged->wait);
    lp->plugged.reset();
    node = lp->node;
    lp->node.clear();
  }
  kUnregisterNode(node.c_str());
}

int number(const std::string& s, bool* ok) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  // Empty text or trailing characters clear *ok; success leaves it alone, so one flag can gather
  // the result of several calls.
  if (s.empty() || *end) *ok = false;
  return static_cast<int>(v);
}
}  // namespace

bool lightpenModelLoad(const std::string& root, std::string* err) {
  lp = new model;
  lp->root = root;
  std::error_code ec;
  std::filesystem::create_directories(root + "/proc/bus/usb", ec);
  const std::string link = root + "/proc/bus/usb/001";
  std::filesystem::remove(link, ec);
  // The target is relative to proc/bus/usb, three levels below the root, so the link stays inside
  // the simulated tree. It may dangle until the first plug makes the node.
  std::filesystem::create_directory_symlink("../../../dev/bus/usb/001", link, ec);
  // Each call overwrites ec, so this tests the symlink alone; a directory that could not be made
  // shows up here too.
  if (ec) {
    *err = "could not link " + link + ": " + ec.message();
    delete lp;
    lp = nullptr;
    return false;
  }
  return true;
}

void lightpenModelUnload() {
  if (!lp) return;
  // Must come before the delete, since it works through lp and wakes sleeping reads.
  unplug();
  std::error_code ec;
  std::filesystem::remove(lp->root + "/proc/bus/usb/001", ec);
  delete lp;
  lp = nullptr;
}

bool lightpenCommand(const std::vector<std::string>& a, std::string& text) {
  if (!lp) {
    text = "the lightpen model is not loaded";
    return false;
  }
  bool ok = true;
  if (a.size() == 1 && a[0] == "plug") return plug(text);
  if (a.size() == 1 && a[0] == "unplug") {
    unplug();
    return true;
  }
  if (a.size() == 1 && a[0] == "status") {
    kIrqGuard g;
    const int x = lp->vHStart < 0 ? -1 : (lp->vHStart - LP_H0) * 100 / LP_SCALE_X;
    const int y = lp->vVStart < 0 ? -1 : lp->vVStart - LP_V0;
    char buf[240];
    std::snprintf(buf, sizeof buf,
                  "plugged %d node %s remote %d pen %d %d pressed %d moves %d polls %d hstart %d vstart %d\n",
                  lp->plugged ? 1 : 0, lp->plugged ? lp->node.c_str() : "-", lp->remote, x, y, lp->vPressed,
                  lp->moves, lp->polls, lp->vHStart, lp->vVStart);
    text = buf;
    return true;
  }
  if ((a.size() == 3 || a.size() == 4) && a[0] == "point") {
    const int x = number(a[1], &ok), y = number(a[2], &ok);
    const std::string how = a.size() == 4 ? a[3] : "";
    if (!ok || x < 0 || y < 0 || (how != "" && how != "click" && how != "press" && how != "release")) {
      text = "point X Y [click|press|release]";
      return false;
    }
    kIrqGuard g;
    // readingAt builds a fresh reading with no clicks or button, so both are carried over. Clicks
    // add up until the driver polls, and a plain move keeps a pressed button pressed.
    const int clicks = lp->pen.clicks, button = lp->pen.button;
    lp->pen = readingAt(x, y);
    lp->pen.clicks = clicks + (how == "click" ? 1 : 0);
    lp->pen.button = how == "press" ? 1 : how == "release" ? 0 : button;
    return true;
  }
  if ((a.size() == 5 || a.size() == 6) && a[0] == "reading") {
    reading r;
    r.hStart = number(a[1], &ok);
    r.hEnd = number(a[2], &ok);
    r.vStart = number(a[3], &ok);
    r.vEnd = number(a[4], &ok);
    r.clicks = a.size() == 6 ? number(a[5], &ok) : 0;
    r.edges = 2;
    r.beams = 1;
    if (!ok) {
      text = "reading HSTART HEND VSTART VEND [CLICKS]";
      return false;
    }
    kIrqGuard g;
    lp->script.push_back(r);
    return true;
  }
  if (a.size() == 3 && a[0] == "fault") {
    kIrqGuard g;
    if (a[1] == "read-error") {
      lp->readErrors = number(a[2], &ok);
    } else if (a[1] == "stale") {
      const int n = number(a[2], &ok);
      if (ok && lp->plugged) {
        // Junk answers join the same queue as real ones, so a driver has to read them off before
        // it sees the answer to its next request. With nothing plugged the command succeeds and
        // does nothing.
        for (int i = 0; i < n; ++i) lp->plugged->answers.push_back(std::vector<uint8_t>(64, 0x55));
        wake_up(&lp->plugged->wait);
      }
    } else if (a[1] == "silent" && (a[2] == "on" || a[2] == "off")) {
      lp->silent = a[2] == "on";
    } else {
      ok = false;
    }
    if (!ok) text = "fault read-error N | fault stale N | fault silent on|off";
    return ok;
  }
  text = "lightpen plug|unplug|status|point X Y [click|press|release]|reading HS HE VS VE [CLICKS]|fault ...";
  return false;
}
