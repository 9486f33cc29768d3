// The hiddev nodes of the unit's USB host port and the devices behind them.
// Device state is guarded by the big lock (kIrqGuard), which the wait
// queues' conditions are evaluated under.
#include <linux/hiddev.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <strings.h>

#include "hiddevmodel/hiddevmodel.h"
#include "ksvc/ksvc.h"
#include "usbhost/hostinput.h"

namespace {
// One field of a report. usages and values run in parallel: values[i] is the current value of
// usages[i], for array fields too, so an index checked against usages is valid for both.
struct hidField {
  std::vector<uint32_t> usages;
  int32_t logicalMin, logicalMax;
  uint32_t flags;
  std::vector<int32_t> values;
};
struct hidReport {
  uint32_t type;
  uint32_t id;
  std::vector<hidField> fields;
};

struct hidReader;

// Shared by its slot and by every open file. Unplugging drops the slot's reference and sets gone,
// while files still open keep the object and its wait queue alive until they are released.
struct hidDevice {
  hiddevKind kind;
  std::vector<hidReport> reports;
  // Not owning: each reader belongs to its open file, and hidRelease takes it out of this list
  // before deleting it.
  std::vector<hidReader*> readers;  // every open file gets every event, as hiddev's lists do
  bool gone = false;
  int leds = 0;      // what the last HIDIOCSREPORT of the LED report carried
  // Button state after the last hiddevMove, which compares the new state with it to find the
  // changed buttons.
  int buttons = 0;
  wait_queue_head_t wait;
};

// One open file: the events queued since it was opened.
struct hidReader {
  std::shared_ptr<hidDevice> device;
  std::deque<hiddev_event> events;
};

// The index is both the N of hiddevN and the node's minor number. An empty pointer marks a free
// slot.
std::array<std::shared_ptr<hidDevice>, HIDDEV_SLOTS> slots;  // guarded by the big lock
bool loaded = false;

// A full usage has the page in the upper 16 bits and the id in the lower: usage(7, 0xE0) is
// 0x000700E0.
constexpr uint32_t usage(uint32_t page, uint32_t id) { return page << 16 | id; }

// Sizes values to match usages, all zero, so a fresh device reads 0 for everything until something
// is stored.
hidField field(std::vector<uint32_t> usages, int32_t lo, int32_t hi, uint32_t flags) {
  hidField f{std::move(usages), lo, hi, flags, {}};
  f.values.assign(f.usages.size(), 0);
  return f;
}

// Builds the fixed report layout of the three built-in kinds. All of their reports use id 0, so
// input and output are told apart by type alone.
std::vector<hidReport> reportsFor(hiddevKind kind) {
  // The order left, right, middle matches bits 0 to 2 of the buttons argument of hiddevMove.
  const hidField buttons = field({usage(9, 1), usage(9, 2), usage(9, 3)}, 0, 1, HID_FIELD_VARIABLE);
  switch (kind) {
    case hiddevKind::Keyboard: {
      std::vector<uint32_t> mods, keys;
      for (uint32_t u = 0xE0; u <= 0xE7; u++) mods.push_back(usage(7, u));
      // 0 to 0x65 makes 102 usages, in step with the logical range 0 to 101 given below. Flags 0
      // make this an array field.
      for (uint32_t u = 0; u < 0x66; u++) keys.push_back(usage(7, u));
      std::vector<uint32_t> leds;
      for (uint32_t u = 1; u <= 5; u++) leds.push_back(usage(8, u));
      return {{HID_REPORT_TYPE_INPUT, 0, {field(mods, 0, 1, HID_FIELD_VARIABLE), field(keys, 0, 101, 0)}},
              {HID_REPORT_TYPE_OUTPUT, 0, {field(leds, 0, 1, HID_FIELD_VARIABLE)}}};
    }
    case hiddevKind::Mouse:
      return {{HID_REPORT_TYPE_INPUT, 0,
               {buttons, field({usage(1, 0x30), usage(1, 0x31), usage(1, 0x38)}, -127, 127,
                               HID_FIELD_VARIABLE | HID_FIELD_RELATIVE)}}};
    case hiddevKind::Tablet:
      return {{HID_REPORT_TYPE_INPUT, 0,
               {buttons, field({usage(1, 0x30), usage(1, 0x31)}, 0, HIDDEV_TABLET_MAX, HID_FIELD_VARIABLE)}}};
    // No fixed layout exists for this kind; its reports come from reportsFrom through
    // hiddevPlugInterface.
    case hiddevKind::Interface:
      break;
  }
  return {};
}

// Fields grouped into reports by type and id, in the order they come.
std::vector<hidReport> reportsFrom(const std::vector<hiddevField>& fields) {
  std::vector<hidReport> reports;
  for (const hiddevField& f : fields) {
    auto r = std::find_if(reports.begin(), reports.end(),
                          [&](const hidReport& x) { return x.type == f.reportType && x.id == f.reportId; });
    // insert may move the vector's storage, so r is taken from its result and is valid for the
    // push_back that follows.
    if (r == reports.end()) r = reports.insert(reports.end(), hidReport{f.reportType, f.reportId, {}});
    r->fields.push_back(field(f.usages, f.logicalMin, f.logicalMax, f.flags));
  }
  return reports;
}

// One static buffer per slot keeps the returned pointer valid after the call, and names of
// different slots don't overwrite each other. index must be 0 to HIDDEV_SLOTS - 1.
const char* nodeName(int index) {
  static char names[HIDDEV_SLOTS][24];
  std::snprintf(names[index], sizeof names[index], "usb/hid/hiddev%d", index);
  return names[index];
}

hidReader* reader(kFile* f) { return static_cast<hidReader*>(f->private_data); }
hidDevice* dev(kFile* f) { return reader(f)->device.get(); }

// The minor number selects the slot. The new reader starts with an empty queue and joins the
// device's list under the lock, so it gets just the events queued from then on.
int hidOpen(kFile* f) {
  kIrqGuard g;
  const auto& d = slots[f->minor];
  if (!d || d->gone) return -ENODEV;
  auto* r = new hidReader{d, {}};
  d->readers.push_back(r);
  f->private_data = r;
  return 0;
}

int hidRelease(kFile* f) {
  hidReader* r = reader(f);
  {
    kIrqGuard g;
    // The reader must leave the list before it is deleted, because queue() follows these pointers
    // under the same lock. The delete may also drop the last reference to an unplugged device.
    std::erase(r->device->readers, r);
  }
  delete r;
  f->private_data = nullptr;
  return 0;
}

// Hands out whole events, oldest first, as many as fit: with 8-byte events a count of 20 returns
// at most 16 bytes. A count too small for one event is refused before any waiting.
ssize_t hidRead(kFile* f, char* buf, size_t count, loff_t*) {
  hidReader* r = reader(f);
  hidDevice* d = r->device.get();
  if (count < sizeof(hiddev_event)) return -EINVAL;
  if (!(f->f_flags & O_NONBLOCK)) {
    // gone is part of the condition so that unplugging ends a blocked read, which then returns EIO
    // below.
    const int rc = wait_event_interruptible(d->wait, !r->events.empty() || d->gone);
    if (rc) return rc;
  }
  size_t n = 0;
  std::vector<hiddev_event> out;
  {
    kIrqGuard g;
    // Checked before the queue, so events still unread when the device is unplugged are not
    // delivered.
    if (d->gone) return -EIO;
    if (r->events.empty()) return -EAGAIN;
    while (!r->events.empty() && (n + 1) * sizeof(hiddev_event) <= count) {
      out.push_back(r->events.front());
      r->events.pop_front();
      n++;
    }
  }
  if (copy_to_user(buf, out.data(), n * sizeof(hiddev_event))) return -EFAULT;
  return static_cast<ssize_t>(n * sizeof(hiddev_event));
}

unsigned int hidPoll(kFile* f, poll_table* pt) {
  hidReader* r = reader(f);
  hidDevice* d = r->device.get();
  // Registers on the wait queue before looking at the state, so an event that arrives in between
  // still wakes the poller.
  poll_wait(f, &d->wait, pt);
  kIrqGuard g;
  // A gone device counts as readable, so a program waiting for input goes on to read and gets EIO.
  if (d->gone) return POLLIN | POLLRDNORM | POLLERR | POLLHUP;
  return r->events.empty() ? 0 : POLLIN | POLLRDNORM;
}

// Finds a report by exact id, or walks the reports of one type in stored order. With input reports
// 1 and 3, FIRST gives 1, NEXT with 1 gives 3, and NEXT with 3 gives null, which the ioctls turn
// into EINVAL and so ends the caller's walk.
hidReport* findReport(hidDevice* d, uint32_t type, uint32_t id) {
  hidReport* first = nullptr;
  for (size_t i = 0; i < d->reports.size(); i++) {
    hidReport& r = d->reports[i];
    if (r.type != type) continue;
    if (id & HID_REPORT_ID_FIRST) return &r;
    if (id & HID_REPORT_ID_NEXT) {
      // first is the report the caller named; the next one of the same type is the answer.
      if (first) return &r;
      if (r.id == (id & HID_REPORT_ID_MASK)) first = &r;
      continue;
    }
    if (r.id == id) return &r;
  }
  return nullptr;
}

// The copy functions return the number of bytes left uncopied, so any nonzero result becomes
// -EFAULT.
template <typename T>
int hidGetArg(T* v, unsigned long arg) { return copy_from_user(v, reinterpret_cast<const void*>(arg), sizeof *v) ? -EFAULT : 0; }
template <typename T>
int hidPutArg(const T& v, unsigned long arg) { return copy_to_user(reinterpret_cast<void*>(arg), &v, sizeof v) ? -EFAULT : 0; }

int hidIoctl(kFile* f, unsigned int cmd, unsigned long arg) {
  hidDevice* d = dev(f);
  switch (cmd) {
    case HIDIOCGREPORTINFO: {
      hiddev_report_info ri{};
      if (hidGetArg(&ri, arg)) return -EFAULT;
      kIrqGuard g;
      if (d->gone) return -EIO;
      hidReport* r = findReport(d, ri.report_type, ri.report_id);
      if (!r) return -EINVAL;
      // Returns the real id in place of the FIRST or NEXT request, which gives the caller the id
      // to continue the walk from.
      ri.report_id = r->id;
      ri.num_fields = static_cast<uint32_t>(r->fields.size());
      return hidPutArg(ri, arg);
    }
    case HIDIOCGFIELDINFO: {
      hiddev_field_info fi{};
      if (hidGetArg(&fi, arg)) return -EFAULT;
      kIrqGuard g;
      hidReport* r = findReport(d, fi.report_type, fi.report_id);
      if (!r || fi.field_index >= r->fields.size()) return -EINVAL;
      const hidField& fl = r->fields[fi.field_index];
      fi.maxusage = static_cast<uint32_t>(fl.usages.size());
      fi.flags = fl.flags;
      fi.logical_minimum = fl.logicalMin;
      fi.logical_maximum = fl.logicalMax;
      return hidPutArg(fi, arg);
    }
    case HIDIOCGUCODE:
    case HIDIOCGUSAGE:
    case HIDIOCSUSAGE: {
      hiddev_usage_ref ur{};
      if (hidGetArg(&ur, arg)) return -EFAULT;
      kIrqGuard g;
      hidReport* r = findReport(d, ur.report_type, ur.report_id);
      if (!r || ur.field_index >= r->fields.size()) return -EINVAL;
      hidField& fl = r->fields[ur.field_index];
      // This bound also protects values, which has the same length as usages.
      if (ur.usage_index >= fl.usages.size()) return -EINVAL;
      ur.usage_code = fl.usages[ur.usage_index];
      if (cmd == HIDIOCSUSAGE) {
        // Input values come from the device through hiddevEvents; a program may set output and
        // feature values only.
        if (r->type == HID_REPORT_TYPE_INPUT) return -EINVAL;
        // Only stores the value. The LEDs change when HIDIOCSREPORT sends the report.
        fl.values[ur.usage_index] = ur.value;
        return 0;
      }
      // HIDIOCGUCODE fills in just the usage code and leaves value as the caller passed it.
      if (cmd == HIDIOCGUSAGE) ur.value = fl.values[ur.usage_index];
      return hidPutArg(ur, arg);
    }
    case HIDIOCSREPORT: {
      hiddev_report_info ri{};
      if (hidGetArg(&ri, arg)) return -EFAULT;
      kIrqGuard g;
      hidReport* r = findReport(d, ri.report_type, ri.report_id);
      if (!r || r->type == HID_REPORT_TYPE_INPUT) return -EINVAL;
      // Rebuilt from zero on each send, so an LED whose stored value is 0 goes off. On the LED
      // page (8), usage 1 is bit 0: usages 1 and 2 set give 1 | 2 = 3.
      int leds = 0;
      for (const hidField& fl : r->fields)
        for (size_t i = 0; i < fl.usages.size(); i++)
          if ((fl.usages[i] >> 16) == 8 && fl.values[i]) leds |= 1 << ((fl.usages[i] & 0xFFFF) - 1);
      d->leds = leds;
      return 0;
    }
    default:
      return -ENOTTY;
  }
}

const file_operations hidFops = [] {
  file_operations ops;
  ops.open = hidOpen;
  ops.release = hidRelease;
  ops.read = hidRead;
  ops.ioctl = hidIoctl;
  ops.poll = hidPoll;
  return ops;
}();

// Under the big lock.
void queue(hidDevice* d, uint32_t code, int32_t value) {
  for (hidReader* r : d->readers) r->events.push_back(hiddev_event{code, value});
}

// Null for an index out of range or a free slot. The returned reference keeps the device alive for
// the caller even if it is unplugged meanwhile.
std::shared_ptr<hidDevice> at(int index) {
  if (index < 0 || index >= HIDDEV_SLOTS) return nullptr;
  return slots[static_cast<size_t>(index)];
}
}  // namespace

int hiddevModelLoad() {
  loaded = true;
  return 0;
}

bool hiddevModelLoad(std::string*) { return hiddevModelLoad() == 0; }

void hiddevModelUnload() {
  // Free slots just return -1, so the loop needs no check.
  for (int i = 0; i < HIDDEV_SLOTS; i++) hiddevUnplug(i);
  loaded = false;
}

namespace {
// Takes the lowest free slot, then registers the node with the slot index as its minor. Returns
// the index, or -1 when the slots are full or registration fails.
int plug(hiddevKind kind, std::vector<hidReport> reports) {
  auto d = std::make_shared<hidDevice>();
  d->kind = kind;
  d->reports = std::move(reports);
  init_waitqueue_head(&d->wait);
  int index = -1;
  {
    kIrqGuard g;
    for (int i = 0; i < HIDDEV_SLOTS && index < 0; i++)
      if (!slots[static_cast<size_t>(i)]) index = i;
    if (index < 0) return -1;
    // The slot is filled before the node appears, so an open that comes right after registration
    // finds its device.
    slots[static_cast<size_t>(index)] = d;
  }
  if (kRegisterNodeMinor(nodeName(index), &hidFops, nullptr, S_IFCHR | 0600, static_cast<unsigned>(index)) != 0) {
    kIrqGuard g;
    // Frees the slot again, or it would stay taken by a device without a node.
    slots[static_cast<size_t>(index)].reset();
    return -1;
  }
  return index;
}
}  // namespace

// Interface is refused here because it has no built-in reports; hiddevPlugInterface supplies its
// fields.
int hiddevPlug(hiddevKind kind) { return kind == hiddevKind::Interface ? -1 : plug(kind, reportsFor(kind)); }

int hiddevPlugInterface(const std::vector<hiddevField>& fields) {
  return plug(hiddevKind::Interface, reportsFrom(fields));
}

int hiddevEvents(int index, std::span<const hiddev_event> events) {
  std::shared_ptr<hidDevice> d = at(index);
  if (!d) return -1;
  kIrqGuard g;
  for (const hiddev_event& e : events) {
    queue(d.get(), e.hid, e.value);
    // Stores the value in each input field that has this usage, so that HIDIOCGUSAGE agrees with
    // the events. An event with an unlisted usage is still queued.
    for (hidReport& r : d->reports)
      if (r.type == HID_REPORT_TYPE_INPUT)
        for (hidField& f : r.fields)
          for (size_t i = 0; i < f.usages.size(); i++)
            if (f.usages[i] == e.hid) f.values[i] = e.value;
  }
  // One wake-up after the whole batch is enough, since the lock is held until all of it is queued.
  wake_up_interruptible(&d->wait);
  return 0;
}

int hiddevUnplug(int index) {
  std::shared_ptr<hidDevice> d = at(index);
  if (!d) return -1;
  // The node goes first so that new opens stop; then gone is set and sleepers are woken to see it.
  // The local reference d keeps the wait queue alive until after the wake-up, even with no file
  // open.
  kUnregisterNode(nodeName(index));
  kIrqGuard g;
  d->gone = true;
  slots[static_cast<size_t>(index)].reset();
  wake_up_interruptible(&d->wait);
  return 0;
}

// Accepts usages 1 to 0xE7, the last modifier key, on a built-in keyboard; a cabled Interface is
// refused.
int hiddevKey(int index, int key, bool down) {
  std::shared_ptr<hidDevice> d = at(index);
  if (!d || d->kind != hiddevKind::Keyboard || key <= 0 || key > 0xE7) return -1;
  kIrqGuard g;
  queue(d.get(), usage(7, static_cast<uint32_t>(key)), down ? 1 : 0);
  wake_up_interruptible(&d->wait);
  return 0;
}

int hiddevMove(int index, int x, int y, int wheel, int buttons) {
  std::shared_ptr<hidDevice> d = at(index);
  if (!d || (d->kind != hiddevKind::Mouse && d->kind != hiddevKind::Tablet)) return -1;
  kIrqGuard g;
  // Mouse axes are relative, so a zero carries no news and is left out. A tablet position is
  // absolute and both axes are queued each time; its wheel argument is ignored, as its report has
  // no wheel.
  if (d->kind == hiddevKind::Mouse) {
    if (x) queue(d.get(), usage(1, 0x30), x);
    if (y) queue(d.get(), usage(1, 0x31), y);
    if (wheel) queue(d.get(), usage(1, 0x38), wheel);
  } else {
    queue(d.get(), usage(1, 0x30), x);
    queue(d.get(), usage(1, 0x31), y);
  }
  // XOR leaves the changed bits. Going from buttons 1 to 3 gives 2, so one event is queued: usage
  // 0x00090002 (right) with value 1.
  for (int b = 0; b < 3; b++)
    if (((buttons ^ d->buttons) >> b) & 1) queue(d.get(), usage(9, static_cast<uint32_t>(b + 1)), (buttons >> b) & 1);
  d->buttons = buttons & 7;
  wake_up_interruptible(&d->wait);
  return 0;
}

int hiddevLeds(int index) {
  std::shared_ptr<hidDevice> d = at(index);
  if (!d) return -1;
  kIrqGuard g;
  return d->leds;
}

// Returns true on success. On failure text holds the message, except for an empty command, which
// leaves it untouched.
bool hiddevCommand(const std::vector<std::string>& a, std::string& text) {
  const auto number = [](const std::string& s, int* out) { return std::sscanf(s.c_str(), "%d", out) == 1; };
  if (a.empty()) return false;
  int index = -1;
  if (a[0] == "usb-plug" && a.size() == 2) {
    static const std::pair<const char*, hiddevKind> kinds[] = {
        {"keyboard", hiddevKind::Keyboard}, {"mouse", hiddevKind::Mouse}, {"tablet", hiddevKind::Tablet}};
    for (const auto& [name, kind] : kinds)
      if (a[1] == name) {
        index = hiddevPlug(kind);
        if (index < 0) {
          text = "all 32 places on the USB port are taken";
          return false;
        }
        text = "hiddev" + std::to_string(index) + "\n";
        return true;
      }
    text = "usb-plug takes keyboard, mouse or tablet";
    return false;
  }
  if (a[0] == "usb-devices") {
    text.clear();
    for (int i = 0; i < HIDDEV_SLOTS; i++) {
      std::shared_ptr<hidDevice> d = at(i);
      if (!d) continue;
      const char* kind = d->kind == hiddevKind::Keyboard ? "keyboard"
                         : d->kind == hiddevKind::Mouse  ? "mouse"
                         : d->kind == hiddevKind::Tablet ? "tablet"
                                                         : "cabled";
      text += "hiddev" + std::to_string(i) + " " + kind + " leds " + std::to_string(hiddevLeds(i)) + "\n";
    }
    return true;
  }
  // The commands below all name a device, so the index is settled here once. The order matters:
  // number() must have filled index before at() looks it up.
  if (a.size() < 2 || !number(a[1], &index) || !at(index)) {
    text = "no USB device hiddev" + (a.size() >= 2 ? a[1] : std::string("?")) + " on the unit's port";
    return false;
  }
  if (a[0] == "usb-unplug" && a.size() == 2) {
    // The host port code remembers the slot of each cabled interface and keeps sending events to
    // it. Unplugging it here would free the slot for another device, which would then receive
    // those events.
    if (at(index)->kind == hiddevKind::Interface) {
      text = "hiddev" + a[1] + " is a device cabled to a host port (usb loopback off takes the cable out)";
      return false;
    }
    return hiddevUnplug(index) == 0;
  }
  if (a[0] == "usb-key" && (a.size() == 3 || a.size() == 4)) {
    int key = -1;
    // Searches the key names for the lowest matching usage, ignoring case; key stays -1 when none
    // matches.
    for (int u = 1; u <= 0xE7 && key < 0; u++)
      if (strcasecmp(hidKeyName(static_cast<uint16_t>(u)).c_str(), a[2].c_str()) == 0) key = u;
    // Without a direction both are true, and the key is pressed and then released.
    const bool down = a.size() == 3 || a[3] == "down", up = a.size() == 3 || a[3] == "up";
    if (key < 0 || (!down && !up)) {
      text = "usb-key N KEYNAME [down|up]: no key " + a[2];
      return false;
    }
    if ((down && hiddevKey(index, key, true) != 0) || (up && hiddevKey(index, key, false) != 0)) {
      text = "hiddev" + a[1] + " is not a keyboard";
      return false;
    }
    return true;
  }
  if (a[0] == "usb-move" && a.size() == 5) {
    int x = 0, y = 0, b = 0;
    // The command has no wheel, so 0 is passed. BUTTONS is the decimal bit mask: 3 holds left and
    // right. A device that is neither mouse nor tablet gets the same message as a bad number.
    if (!number(a[2], &x) || !number(a[3], &y) || !number(a[4], &b) || hiddevMove(index, x, y, 0, b) != 0) {
      text = "usb-move N X Y BUTTONS (a mouse moves by X Y, a tablet to X Y)";
      return false;
    }
    return true;
  }
  text = "unknown USB port command";
  return false;
}
