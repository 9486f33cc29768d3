// Host-side USB HID input through hiddev: the device slots, hot plug, the
// event reader, absolute-pointer detection and LED setting.
#include <fcntl.h>
#include <linux/hiddev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "common/log.h"
#include "common/mux.h"
#include "common/unitroot.h"
#include "keymap/hostusb.h"
#include "keymap_assert.h"

// Turns hiddev events from attached keyboards and pointers into callback calls. hostusbScan opens
// nodes for empty slots, registers readDevice with the event loop, classifies the pointer and
// applies the LED state. readDevice drains a descriptor, passing keys to key() and movement to
// deliver(), and calls unplug() when reading fails, which frees the slot for a later scan. Slots
// hold what belongs to one device, while buttons, modifiers and the LED mask are shared. The
// callbacks are called without a null check, so they must be set before the first event is read.
void (*hostusbKeyboardEvent)(int usage, int down, const ks2knEntry_t* row) = nullptr;
void (*hostusbRelMouseEvent)(int dx, int dy, int wheel, uint8_t buttons) = nullptr;
void (*hostusbAbsMouseEvent)(int x, int y, int wheel, uint8_t buttons) = nullptr;

namespace {
constexpr uint32_t PAGE_DESKTOP = 1, PAGE_KEYBOARD = 7, PAGE_LED = 8, PAGE_BUTTON = 9;
constexpr uint32_t USAGE_X = 0x10030, USAGE_Y = 0x10031;
constexpr int KEY_LSHIFT = 0xE1, KEY_RSHIFT = 0xE5, KEY_RALT = 0xE6;

// Slot i belongs to hiddev node i, and fd alone decides whether it is in use. hostusbScan resets
// the whole record on attach, so nothing carries over from the device before.
struct slot {
  int fd = -1;     // -1: empty
  int absMax = 0;  // 0 relative; else logical maximum + 1
  int x = 0, y = 0;  // an absolute pointer's last position
  // Rows of the keys this device holds down, by usage (what their release reports).
  std::array<const ks2knEntry_t*, 256> held{};
  // Kept apart from held because a key without a table row has a null row there, yet unplug still
  // has to report its release.
  std::array<bool, 256> down{};
};
std::array<slot, HOSTUSB_SLOTS> slots;

// Shared by all devices.
uint8_t buttons = 0;
// In shiftBits, bit 0 is left Shift and bit 1 right Shift. With both down it is 3; releasing the
// left leaves 2, so the state still counts as shifted.
uint8_t shiftBits = 0, altGr = 0, numLock = 0;
uint8_t ledState = 0;

// Updates the shared modifier state, finds the row and reports the event. Usage 0 means no key on
// the HID keyboard page and is dropped.
void key(slot& s, int usage, int isDown) {
  if (usage == 0) return;
  if (usage == KEY_LSHIFT) shiftBits = static_cast<uint8_t>(isDown ? shiftBits | 1 : shiftBits & ~1);
  if (usage == KEY_RSHIFT) shiftBits = static_cast<uint8_t>(isDown ? shiftBits | 2 : shiftBits & ~2);
  if (usage == KEY_RALT) altGr = static_cast<uint8_t>(isDown ? 1 : 0);
  // Looked up after the modifier update, so a Shift press is itself looked up as shifted. Key
  // number 0 makes the search go by usage alone.
  const ks2knEntry_t* row = keyToKeysym(0, usage, shiftBits != 0, altGr, numLock);
  const size_t u = static_cast<size_t>(usage) & 0xFF;
  // A release reports the row its press did, whatever the modifiers did since.
  if (!isDown && s.down[u]) row = s.held[u];
  s.down[u] = isDown != 0;
  s.held[u] = isDown ? row : nullptr;
  hostusbKeyboardEvent(usage, isDown, row);
}

// An absolute pointer's events carry its position: a report without X or Y,
// or a button change, leaves it where it was.
void deliver(slot& s, int dx, int dy, int wheel) {
  if (s.absMax) {
    s.x = dx, s.y = dy;
    hostusbAbsMouseEvent(dx, dy, wheel, buttons);
  } else {
    hostusbRelMouseEvent(dx, dy, wheel, buttons);
  }
}

// The device went away: what it held is released on the host first.
void unplug(int index) {
  slot& s = slots[static_cast<size_t>(index)];
  // Taken out of the event loop before close, since the system may give the closed number to
  // another file.
  muxRemoveFd(s.fd);
  close(s.fd);
  s.fd = -1;
  for (size_t u = 0; u < s.down.size(); u++)
    if (s.down[u]) {
      s.down[u] = false;
      hostusbKeyboardEvent(static_cast<int>(u), 0, s.held[u]);
      s.held[u] = nullptr;
    }
  if (buttons) {
    buttons = 0;
    // With buttons already 0 this reports the release: no movement for a relative pointer, the
    // last known position for an absolute one.
    deliver(s, s.absMax ? s.x : 0, s.absMax ? s.y : 0, 0);
  }
  logIt(LOG_PRIO_LOCAL0_NOTICE, "HUSB: device %d unplugged.", index);
  buttons = shiftBits = altGr = numLock = 0;
}

// Reads until the device has nothing more, merging movement into as few callbacks as the button
// changes allow. arg carries the slot index that hostusbScan packed into the pointer.
void readDevice(int fd, void* arg) {
  const int index = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  slot& s = slots[static_cast<size_t>(index)];
  const bool absolute = s.absMax != 0;
  int dx = absolute ? s.x : 0, dy = absolute ? s.y : 0, wheel = 0;
  bool pending = false;
  for (;;) {
    hiddev_event ev{};
    const ssize_t n = read(fd, &ev, sizeof ev);
    if (n == static_cast<ssize_t>(sizeof ev)) {
      const uint32_t page = ev.hid >> 16, usage = ev.hid & 0xFFFF;
      if (page == PAGE_DESKTOP) {
        // Relative movement adds up, so 3 then 4 gives 7; an absolute position replaces the
        // earlier one, so 100 then 120 gives 120.
        if (usage == 0x30) dx = absolute ? ev.value : dx + ev.value;
        else if (usage == 0x31) dy = absolute ? ev.value : dy + ev.value;
        else if (usage == 0x38) wheel -= ev.value;
        else continue;
        pending = true;
      } else if (page == PAGE_BUTTON && usage >= 1 && usage <= 3) {
        // Movement before a button change goes out with the old button state. For dx 5, left down,
        // dx 3, the callbacks get 5 with buttons 0, then 3 with buttons 0x01.
        if (pending) {
          deliver(s, dx, dy, wheel);
          // Delivered relative movement must not be counted twice; an absolute position stays, so
          // the button event carries it.
          if (!absolute) dx = dy = 0;
          wheel = 0;
        }
        const uint8_t bit = static_cast<uint8_t>(1u << (usage - 1));
        buttons = static_cast<uint8_t>(ev.value ? buttons | bit : buttons & ~bit);
        pending = true;
      } else if (page == PAGE_KEYBOARD) {
        key(s, static_cast<int>(usage & 0xFF), ev.value != 0);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == EAGAIN)) {
      if (pending) deliver(s, dx, dy, wheel);
      return;
    }
    // hiddev answers EIO once the device is gone, so that case prints no message. Other errors and
    // short reads are printed, but also end in unplug.
    if (n >= 0 || errno != EIO) perror("HID read");
    // Sent before unplug so that the last movement precedes the releases, and so that an absolute
    // pointer's final position is stored for them.
    if (pending) deliver(s, dx, dy, wheel);
    unplug(index);
    return;
  }
}

void scanTimer(void*) { hostusbScan(); }

// Walks every usage of the reports of one type: visit(field info, usage ref)
// returns false to stop. Returns -1 when the first report query fails.
template <typename F>
int walkReports(int fd, uint32_t type, bool reportFirstFailure, F&& visit) {
  hiddev_report_info rinfo{};
  rinfo.report_type = type;
  rinfo.report_id = HID_REPORT_ID_FIRST;
  if (ioctl(fd, HIDIOCGREPORTINFO, &rinfo) < 0) {
    if (reportFirstFailure) perror("HIDIOCGREPORTINFO");
    return -1;
  }
  do {
    for (uint32_t i = 0; i < rinfo.num_fields; i++) {
      hiddev_field_info finfo{};
      finfo.report_type = rinfo.report_type;
      finfo.report_id = rinfo.report_id;
      finfo.field_index = i;
      if (ioctl(fd, HIDIOCGFIELDINFO, &finfo) < 0) {
        perror("HIDIOCGFIELDINFO");
        // A field that cannot be queried is skipped and the walk goes on with the next one.
        continue;
      }
      for (uint32_t j = 0; j < finfo.maxusage; j++) {
        hiddev_usage_ref uref{};
        uref.report_type = rinfo.report_type;
        uref.report_id = rinfo.report_id;
        uref.field_index = i;
        uref.usage_index = j;
        // An early stop also returns 0, so a visitor that stops on an error must record it itself,
        // as uledsSet does with failed.
        if (!visit(rinfo, finfo, uref)) return 0;
      }
    }
    // The kernel replaces report_id with the real ID of the report found; adding the flag asks for
    // the one after it. The loop ends when that query fails.
    rinfo.report_id |= HID_REPORT_ID_NEXT;
  } while (ioctl(fd, HIDIOCGREPORTINFO, &rinfo) >= 0);
  return 0;
}
}  // namespace

// Touches only empty slots, so it can run repeatedly without disturbing open devices. A missing
// node is passed over silently; one that fails to open stays empty and is tried again next time.
void hostusbScan() {
  for (int i = 0; i < HOSTUSB_SLOTS; i++) {
    slot& s = slots[static_cast<size_t>(i)];
    if (s.fd >= 0) continue;
    char name[64];
    std::snprintf(name, sizeof name, HOSTUSB_NODE_FMT, i);
    const std::string path = unitPath(name);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) continue;
    // Non-blocking mode is essential: readDevice reads until EAGAIN, and a blocking read would
    // stall the event loop there.
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      perror(name);
      continue;
    }
    logIt(LOG_PRIO_LOCAL0_NOTICE, "HUSB: New USB HID device attached (%s).", name);
    s = slot{};
    s.fd = fd;
    muxRegisterFd(fd, readDevice, reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    s.absMax = hostusbIdentAbsMouse(fd);
    uledsSet(fd, ledState);
  }
}

void hostusbSetup() {
  KEYMAP_ASSERT(hostusbRelMouseEvent, "hostusb");
  KEYMAP_ASSERT(hostusbAbsMouseEvent, "hostusb");
  KEYMAP_ASSERT(hostusbKeyboardEvent, "hostusb");
  hostusbScan();
  muxTimer(2000, 0, scanTimer, nullptr);
}

void hostusbUpdateLeds(uint8_t leds) {
  ledState = leds;
  for (const slot& s : slots)
    if (s.fd >= 0) uledsSet(s.fd, leds);
}

// Compares each LED with the wanted bit and sends only reports in which something differs. A
// device without output reports gives -1 without a message.
int uledsSet(int fd, int leds) {
  bool failed = false;
  bool changed = false;
  uint32_t changedReport = 0;
  int rc = walkReports(fd, HID_REPORT_TYPE_OUTPUT, false, [&](const hiddev_report_info& rinfo,
                                                                 const hiddev_field_info&, hiddev_usage_ref& uref) {
    // The walk has moved on to another report, so the changes gathered for the previous one are
    // sent now, once for all its LEDs.
    if (changed && changedReport != rinfo.report_id) {
      hiddev_report_info r = rinfo;
      r.report_id = changedReport;
      if (ioctl(fd, HIDIOCSREPORT, &r) < 0) perror("HIDIOCSREPORT");
      changed = false;
    }
    if (ioctl(fd, HIDIOCGUCODE, &uref) < 0) {
      perror("HIDIOCGetUCODE");
      failed = true;
      return false;
    }
    if (ioctl(fd, HIDIOCGUSAGE, &uref) < 0) {
      perror("HIDIOCGetUSAGE");
      failed = true;
      return false;
    }
    const uint32_t page = uref.usage_code >> 16, usage = uref.usage_code & 0xFFFF;
    if (page != PAGE_LED || usage < 1 || usage > 5) return true;
    // LED usage n matches bit n - 1: with leds 0x02, usage 2 (Caps Lock) gets 1 and usage 1 (Num
    // Lock) gets 0.
    const int want = (leds >> (usage - 1)) & 1;
    if (uref.value == want) return true;
    uref.value = want;
    // This changes only the kernel's copy of the report; HIDIOCSREPORT is what sends it to the
    // device.
    if (ioctl(fd, HIDIOCSUSAGE, &uref) < 0) perror("HIDIOSetGUSAGE");
    changed = true;
    changedReport = rinfo.report_id;
    return true;
  });
  if (rc < 0 || failed) return -1;
  if (changed) {
    hiddev_report_info r{};
    r.report_type = HID_REPORT_TYPE_OUTPUT;
    r.report_id = changedReport;
    if (ioctl(fd, HIDIOCSREPORT, &r) < 0) perror("HIDIOCSREPORT");
  }
  return 0;
}

int hostusbIdentAbsMouse(int fd) {
  int result = 0;
  walkReports(fd, HID_REPORT_TYPE_INPUT, true,
              [&](const hiddev_report_info&, const hiddev_field_info& finfo, hiddev_usage_ref& uref) {
                if (ioctl(fd, HIDIOCGUCODE, &uref) < 0) {
                  perror("HIDIOCGetUCODE");
                  return true;
                }
                if (uref.usage_code != USAGE_X && uref.usage_code != USAGE_Y) return true;
                // A range of 0..32767 gives 32768, while -127..127 gives 0. Each X or Y usage
                // overwrites the result, so the last one found decides.
                result = finfo.logical_minimum != 0 || finfo.logical_maximum < 300 ? 0 : finfo.logical_maximum + 1;
                return true;
              });
  return result;
}

void dumpInputReports(int fd) {
  std::fprintf(stderr, "\n\nDump of INPUT HID reports for fd=%d\n", fd);
  std::fprintf(stderr, "first:\n");
  hiddev_report_info rinfo{};
  rinfo.report_type = HID_REPORT_TYPE_INPUT;
  rinfo.report_id = HID_REPORT_ID_FIRST;
  while (ioctl(fd, HIDIOCGREPORTINFO, &rinfo) >= 0) {
    std::fprintf(stderr, "rinfo.report_type=0x%x\n", rinfo.report_type);
    std::fprintf(stderr, "rinfo.report_id=0x%x\n", rinfo.report_id);
    std::fprintf(stderr, "rinfo.num_fields=0x%x\n", rinfo.num_fields);
    for (uint32_t i = 0; i < rinfo.num_fields; i++) {
      hiddev_field_info finfo{};
      finfo.report_type = rinfo.report_type;
      finfo.report_id = rinfo.report_id;
      finfo.field_index = i;
      if (ioctl(fd, HIDIOCGFIELDINFO, &finfo) < 0) continue;
      std::fprintf(stderr, "i=0x%x\n", i);
      std::fprintf(stderr, "finfo.maxusage=0x%x\n", finfo.maxusage);
      std::fprintf(stderr, "finfo.logical_minimum=0x%x\n", finfo.logical_minimum);
      std::fprintf(stderr, "finfo.logical_maximum=0x%x\n", finfo.logical_maximum);
      for (uint32_t j = 0; j < finfo.maxusage; j++) {
        hiddev_usage_ref uref{};
        uref.report_type = rinfo.report_type;
        uref.report_id = rinfo.report_id;
        uref.field_index = i;
        uref.usage_index = j;
        // Fills in the usage code only; the value is fetched by HIDIOCGUSAGE further down, so the
        // two printouts can differ.
        ioctl(fd, HIDIOCGUCODE, &uref);
        std::fprintf(stderr, "HIDIOCGUCODE: j=%d\n", j);
        std::fprintf(stderr, "uref.usage_index=0x%x\n", uref.usage_index);
        std::fprintf(stderr, "uref.usage_code = %08x\n", uref.usage_code);
        std::fprintf(stderr, "uref.value = %08x\n", uref.value);
        ioctl(fd, HIDIOCGUSAGE, &uref);
        std::fprintf(stderr, "HIDIOCGUSAGE:\n");
        std::fprintf(stderr, "uref.usage_index=0x%x\n", uref.usage_index);
        std::fprintf(stderr, "uref.usage_code = %08x\n", uref.usage_code);
        std::fprintf(stderr, "uref.value = %08x\n", uref.value);
      }
    }
    rinfo.report_id |= HID_REPORT_ID_NEXT;
  }
}

// Packs the array by skipping zeros: 04 00 05 00 00 00 becomes 04 05 00. Bytes of out after the
// ending 0 are left untouched.
void hidEventRationalize(const uint8_t* in, uint8_t* out) {
  int n = 0;
  for (int i = 0; i < 6; i++)
    if (in[i]) out[n++] = in[i];
  out[n] = 0;
}
