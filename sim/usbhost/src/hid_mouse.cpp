// Mouse reports to host pointer events: absolute X/Y scaled from their
// logical range to the screen, relative movements summed into the host cursor
// and clamped to the screen, buttons and wheel.
#include <algorithm>

#include "hid_input.h"

namespace {
constexpr size_t BOOT_MOUSE_REPORT = 3;
constexpr uint8_t BOOT_MOUSE_BUTTONS = 0x07;

// The value is kept raw next to its logical range, because the screen size is not known here;
// mouseApply does the scaling later.
void takeAxis(const hidField& f, int32_t v, bool* has, bool* abs, int32_t* value, int32_t* min, int32_t* max) {
  *has = true;
  *abs = !(f.flags & HID_RELATIVE);
  *value = v;
  *min = f.logicalMin;
  *max = f.logicalMax;
}
}  // namespace

// Fields are taken in descriptor order: a later X, Y or wheel value of the same report replaces an
// earlier one, while button bits accumulate. If no usage matches, the result is false and *out is
// left untouched.
bool mouseFromReport(const hidReportDescriptor& d, uint8_t reportId, std::span<const uint8_t> data, mouseSample* out) {
  mouseSample m;
  bool any = false;
  for (const hidField& f : d.fields) {
    if (f.type != hidReportType::INPUT || f.reportId != reportId || (f.flags & HID_CONSTANT)) continue;
    for (uint32_t i = 0; i < f.count; ++i) {
      const int32_t v = hidFieldValue(f, i, data);
      const uint32_t usage = (f.flags & HID_VARIABLE) ? hidVariableUsage(f, i) : hidArrayUsage(f, v);
      if (usage == HID_GD_X) {
        takeAxis(f, v, &m.hasX, &m.absX, &m.x, &m.xMin, &m.xMax);
        any = true;
      } else if (usage == HID_GD_Y) {
        takeAxis(f, v, &m.hasY, &m.absY, &m.y, &m.yMin, &m.yMax);
        any = true;
      } else if (usage == HID_GD_WHEEL && (f.flags & HID_RELATIVE)) {
        m.wheel = v;
        any = true;
      } else if ((usage >> 16) == HID_PAGE_BUTTON) {
        const uint32_t n = usage & 0xFFFF;
        any = true;
        // An array field lists the usages that are down, so finding a button there means it is
        // pressed. A variable field has one value per button, and its 0 still counts as a match,
        // so that a report of released buttons gets through.
        const bool down = (f.flags & HID_VARIABLE) ? v != 0 : true;
        if (n >= 1 && n <= 32 && down) m.buttons |= 1u << (n - 1);
      }
    }
  }
  if (any) *out = m;
  return any;
}

bool mouseFromBoot(std::span<const uint8_t> report, mouseSample* out) {
  if (report.size() < BOOT_MOUSE_REPORT) return false;
  mouseSample m;
  m.buttons = report[0] & BOOT_MOUSE_BUTTONS;
  m.hasX = m.hasY = true;
  // Movements are signed bytes: 0xFF is one step left, not 255 to the right.
  m.x = static_cast<int8_t>(report[1]);
  m.y = static_cast<int8_t>(report[2]);
  *out = m;
  return true;
}

// Maps v to a pixel in 0..pixels-1, in 64 bits because the range can reach 2^32. With 0..32767 on
// 1024 pixels, 16384 gives 512, while 32767 rounds to 1024 and needs the final min to become 1023.
int mouseScale(int32_t v, int32_t min, int32_t max, int pixels) {
  const int64_t range = int64_t{max} - min + 1;
  if (range <= 0 || pixels <= 0) return 0;
  const int64_t offset = std::clamp<int64_t>(int64_t{v} - min, 0, range - 1);
  const int64_t px = (2 * offset * pixels + range) / (2 * range);  // nearest cell edge
  return static_cast<int>(std::min<int64_t>(px, pixels - 1));
}

void mouseApply(usbHost& h, hidMouseState& s, const mouseSample& m) {
  int x = h.cursorX, y = h.cursorY;
  if (m.hasX) x = m.absX ? mouseScale(m.x, m.xMin, m.xMax, h.screenWidth) : std::clamp(x + m.x, 0, h.screenWidth - 1);
  if (m.hasY) y = m.absY ? mouseScale(m.y, m.yMin, m.yMax, h.screenHeight) : std::clamp(y + m.y, 0, h.screenHeight - 1);
  const uint32_t buttons = hostInputButtonsFromDevice(m.buttons);
  // A report that changes nothing logs no pointer event. The comparison needs the old host state,
  // so the new state is stored after logging.
  if (x != h.cursorX || y != h.cursorY || buttons != h.pointerButtons)
    hostInputPointer(*h.log, x, y, buttons, hostInputSource::USB);
  if (m.wheel != 0) hostInputWheel(*h.log, x, y, buttons, m.wheel, hostInputSource::USB);
  h.cursorX = x;
  h.cursorY = y;
  h.pointerButtons = buttons;
  s.buttons = m.buttons;
}

void mouseRelease(usbHost& h, hidMouseState& s) {
  // Without this check, a mouse holding no button would still go through mouseApply and could log
  // an event.
  if (s.buttons == 0) return;
  mouseSample none;
  mouseApply(h, s, none);
}

bool mouseHasPointer(const hidReportDescriptor& d) {
  for (const hidField& f : d.fields)
    if (f.type == hidReportType::INPUT)
      for (uint32_t u : f.usages)
        if (u == HID_GD_X || u == HID_GD_Y) return true;
  return false;
}
