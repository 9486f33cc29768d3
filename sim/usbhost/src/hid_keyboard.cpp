// Keyboard reports to key events: the set of held usages is compared with the
// previous report; modifiers are pressed before and released after the keys
// that come with them. Lock keys flip the host's LEDs.
#include <algorithm>

#include "hid_input.h"

namespace {
// Decodes a report into a sorted set of held usages, then logs the difference from the set held
// before. The two decoders, one for descriptor-defined reports and one for the boot layout, both
// feed kbdApply, which updates the state kept per interface. The other direction is here too:
// kbdLedReport builds the output report that shows the host's lock state on the keyboard.
constexpr uint16_t FIRST_MODIFIER = 0xE0, LAST_MODIFIER = 0xE7;
constexpr uint16_t ERROR_ROLLOVER = 0x01, ERROR_UNDEFINED = 0x03;
constexpr size_t BOOT_KEYBOARD_REPORT = 8;
enum : uint16_t { LED_NUM = 1, LED_CAPS = 2, LED_SCROLL = 3 };

bool isModifier(uint16_t u) { return u >= FIRST_MODIFIER && u <= LAST_MODIFIER; }
bool onPage(uint32_t usage, uint16_t page) { return (usage >> 16) == page; }

// A usage may appear twice in one report, say in a bitmap and in an array; kept once, it gives a
// single event.
void addKey(std::vector<uint16_t>* keys, uint16_t usage) {
  if (std::find(keys->begin(), keys->end(), usage) == keys->end()) keys->push_back(usage);
}

// `from` minus `other`, modifiers or not.
std::vector<uint16_t> difference(const std::vector<uint16_t>& from, const std::vector<uint16_t>& other, bool modifiers) {
  // The binary search needs `other` in ascending order, which kbdApply ensures by sorting each new
  // set before it is compared or stored.
  std::vector<uint16_t> out;
  for (uint16_t u : from)
    if (isModifier(u) == modifiers && !std::binary_search(other.begin(), other.end(), u)) out.push_back(u);
  return out;
}
}  // namespace

kbdReport kbdUsagesFromReport(const hidReportDescriptor& d, uint8_t reportId, std::span<const uint8_t> data,
                              std::vector<uint16_t>* pressed) {
  pressed->clear();
  // Stays false when the report has no keyboard fields, such as a mouse report under another id.
  // NO_KEYS then tells the caller to leave held keys alone, whereas KEYS with an empty set
  // releases them.
  bool any = false;
  for (const hidField& f : d.fields) {
    if (f.type != hidReportType::INPUT || f.reportId != reportId || (f.flags & HID_CONSTANT)) continue;
    for (uint32_t i = 0; i < f.count; ++i) {
      const int32_t v = hidFieldValue(f, i, data);
      // In a variable field the position fixes the usage and the value says whether it is down. In
      // an array field the value itself selects the usage.
      if (f.flags & HID_VARIABLE) {
        const uint32_t usage = hidVariableUsage(f, i);
        if (!onPage(usage, HID_PAGE_KEYBOARD)) continue;
        any = true;
        if (v != 0) addKey(pressed, static_cast<uint16_t>(usage));
      } else {
        if (f.usages.empty() || !onPage(f.usages.front(), HID_PAGE_KEYBOARD)) continue;
        any = true;
        const uint32_t usage = hidArrayUsage(f, v);
        if (!onPage(usage, HID_PAGE_KEYBOARD)) continue;
        const uint16_t id = static_cast<uint16_t>(usage);
        // Returns with `pressed` possibly half filled, so its content counts only when the result
        // is KEYS. An id of 0 is an empty slot and is skipped below.
        if (id >= ERROR_ROLLOVER && id <= ERROR_UNDEFINED) return kbdReport::ROLLOVER;
        if (id > ERROR_UNDEFINED) addKey(pressed, id);
      }
    }
  }
  std::sort(pressed->begin(), pressed->end());
  return any ? kbdReport::KEYS : kbdReport::NO_KEYS;
}

kbdReport kbdUsagesFromBoot(std::span<const uint8_t> report, std::vector<uint16_t>* pressed) {
  pressed->clear();
  if (report.size() < BOOT_KEYBOARD_REPORT) return kbdReport::NO_KEYS;
  // Bit n of the first byte is usage 0xE0 + n: 0x05 gives 0xE0 and 0xE2. The key loop starts at
  // byte 2 because byte 1 is reserved.
  for (int bit = 0; bit < 8; ++bit)
    if (report[0] & (1u << bit)) addKey(pressed, static_cast<uint16_t>(FIRST_MODIFIER + bit));
  for (size_t i = 2; i < BOOT_KEYBOARD_REPORT; ++i) {
    if (report[i] >= ERROR_ROLLOVER && report[i] <= ERROR_UNDEFINED) return kbdReport::ROLLOVER;
    if (report[i] > ERROR_UNDEFINED) addKey(pressed, report[i]);
  }
  std::sort(pressed->begin(), pressed->end());
  return kbdReport::KEYS;
}

void kbdApply(usbHost& h, hidKeyboardState& s, std::vector<uint16_t> pressed) {
  std::sort(pressed.begin(), pressed.end());
  // Releases come before presses, keys before modifiers. From {0x04, 0xE1} to {0x05} this logs
  // 0x04 up, 0xE1 up, then 0x05 down.
  for (uint16_t u : difference(s.down, pressed, false)) hostInputKey(*h.log, false, u, hostInputSource::USB);
  for (uint16_t u : difference(s.down, pressed, true)) hostInputKey(*h.log, false, u, hostInputSource::USB);
  std::vector<uint16_t> locks;
  for (bool modifiers : {true, false})
    for (uint16_t u : difference(pressed, s.down, modifiers)) {
      hostInputKey(*h.log, true, u, hostInputSource::USB);
      // Only a usage that was not held before gets here, so a lock key held over many reports
      // toggles once.
      if (u == KEY_CAPSLOCK || u == KEY_NUMLOCK || u == KEY_SCROLLLOCK) locks.push_back(u);
    }
  // The new set is stored before any lock is toggled, so whatever a toggle sets off finds the key
  // state complete.
  s.down = std::move(pressed);
  for (uint16_t u : locks)
    hostToggleLock(h, u == KEY_CAPSLOCK ? hostLock::CAPS : u == KEY_NUMLOCK ? hostLock::NUM : hostLock::SCROLL);
}

// An empty set makes everything held count as released; no press follows, so no lock changes.
void kbdRelease(usbHost& h, hidKeyboardState& s) { kbdApply(h, s, {}); }

bool kbdHasKeys(const hidReportDescriptor& d) {
  for (const hidField& f : d.fields)
    if (f.type == hidReportType::INPUT && !(f.flags & HID_CONSTANT))
      for (uint32_t u : f.usages)
        if (onPage(u, HID_PAGE_KEYBOARD)) return true;
  return false;
}

bool kbdHasLeds(const hidReportDescriptor& d) {
  for (const hidField& f : d.fields)
    if (f.type == hidReportType::OUTPUT && !(f.flags & HID_CONSTANT))
      for (uint32_t u : f.usages)
        if (onPage(u, HID_PAGE_LED)) return true;
  return false;
}

bool kbdLedReport(const hidReportDescriptor& d, bool boot, bool num, bool caps, bool scroll,
                  std::vector<uint8_t>* report, uint8_t* reportId) {
  const auto lit = [&](uint16_t led) {
    return (led == LED_NUM && num) || (led == LED_CAPS && caps) || (led == LED_SCROLL && scroll);
  };
  if (boot) {
    *reportId = 0;
    // One bit per LED: Num Lock and Scroll Lock on give 1 | 4 = 5.
    report->assign(1, static_cast<uint8_t>((num ? 1 : 0) | (caps ? 2 : 0) | (scroll ? 4 : 0)));
    return true;
  }
  const hidField* first = nullptr;
  // The first variable LED field decides which report is sent; LEDs placed under other report ids
  // are not set by this call.
  for (const hidField& f : d.fields)
    if (f.type == hidReportType::OUTPUT && !(f.flags & HID_CONSTANT) && (f.flags & HID_VARIABLE))
      for (uint32_t u : f.usages)
        if (onPage(u, HID_PAGE_LED) && !first) first = &f;
  if (!first) return false;
  *reportId = first->reportId;
  // Starts from zeros, so padding and fields that are not LEDs go out as 0.
  report->assign(hidReportBytes(d, hidReportType::OUTPUT, first->reportId), 0);
  const size_t skip = d.usesReportIds ? 1 : 0;
  if (skip) (*report)[0] = first->reportId;
  // Fields are placed relative to the data after the id byte, so the span leaves that byte out.
  const std::span<uint8_t> data = std::span(*report).subspan(skip);
  for (const hidField& f : d.fields) {
    if (f.type != hidReportType::OUTPUT || f.reportId != first->reportId || (f.flags & HID_CONSTANT) ||
        !(f.flags & HID_VARIABLE))
      continue;
    for (uint32_t i = 0; i < f.count; ++i) {
      const uint32_t usage = hidVariableUsage(f, i);
      // LEDs other than the three locks are written as 0, because `lit` knows only those three.
      if (onPage(usage, HID_PAGE_LED)) hidFieldSet(f, i, data, lit(static_cast<uint16_t>(usage)) ? 1 : 0);
    }
  }
  return true;
}
