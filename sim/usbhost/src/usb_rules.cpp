// Packet-size and interval rules as tables (USB 2.0 sections 5.5.3, 5.6.3,
// 5.7.3, 5.8.3 and 9.6.6) and the checks that walk them.
#include "usb_rules.h"

namespace {
// Checks an endpoint's packet size and polling interval against constant tables, and turns an
// interrupt endpoint's bInterval into a period in microseconds. Both checks look for the row that
// matches speed and type and hold the value to its limits. They return an empty string when the
// value is legal or no row applies, otherwise a message naming the value and the limits. Nothing
// here is modified at run time, so calls may come in any order.
struct packetRule {
  usbSpeed_t speed;
  uint8_t type;
  uint16_t min, max;
  bool powerOfTwo;         // only powers of two between min and max
  uint8_t maxExtraPerMicroframe;  // high-bandwidth transactions (bits 12:11)
  const char* allowed;     // for messages
};

// One row per speed and type: the check stops at the first match, so a second row for the same
// pair would never be read.
constexpr packetRule packetRules[] = {
    {usbSpeed_t::FULL, EP_CONTROL, 8, 64, true, 0, "8, 16, 32 or 64"},
    {usbSpeed_t::HIGH, EP_CONTROL, 64, 64, false, 0, "64"},
    {usbSpeed_t::FULL, EP_BULK, 8, 64, true, 0, "8, 16, 32 or 64"},
    {usbSpeed_t::HIGH, EP_BULK, 512, 512, false, 0, "512"},
    {usbSpeed_t::FULL, EP_INTERRUPT, 0, 64, false, 0, "at most 64"},
    {usbSpeed_t::HIGH, EP_INTERRUPT, 0, 1024, false, 2, "at most 1024"},
    {usbSpeed_t::FULL, EP_ISOCHRONOUS, 0, 1023, false, 0, "at most 1023"},
    {usbSpeed_t::HIGH, EP_ISOCHRONOUS, 0, 1024, false, 2, "at most 1024"},
};

// With extra transactions per microframe, each packet must be large enough
// that fewer transactions would not do.
struct highBandwidthRule {
  uint8_t extra;
  uint16_t min;
};
// One extra transaction needs 513 bytes because 512 + 512 still fits one 1024-byte packet; two
// need 683 because 3 * 682 = 2046 still fits two.
constexpr highBandwidthRule highBandwidthRules[] = {{1, 513}, {2, 683}};

struct intervalRule {
  usbSpeed_t speed;
  uint8_t type;
  uint8_t min, max;
  const char* unit;
};

// Bulk and control endpoints' bInterval is only a NAK-rate hint: any value.
constexpr intervalRule intervalRules[] = {
    {usbSpeed_t::FULL, EP_INTERRUPT, 1, 255, "milliseconds"},
    {usbSpeed_t::HIGH, EP_INTERRUPT, 1, 16, "as an exponent of 125 us"},
    {usbSpeed_t::FULL, EP_ISOCHRONOUS, 1, 16, "as an exponent of 1 ms"},
    {usbSpeed_t::HIGH, EP_ISOCHRONOUS, 1, 16, "as an exponent of 125 us"},
};

// Indexed by the EP_ values, so the order must stay 0 control, 1 isochronous, 2 bulk, 3 interrupt.
constexpr const char* typeNames[] = {"control", "isochronous", "bulk", "interrupt"};
}  // namespace

const char* usbSpeedName(usbSpeed_t speed) { return speed == usbSpeed_t::HIGH ? "high speed" : "full speed"; }

const char* usbEndpointTypeName(uint8_t type) { return type < 4 ? typeNames[type] : "?"; }

// Bits 10..0 hold the size and bits 12..11 the extra transactions: 0x0A00 is 512 bytes with 1
// extra, which a high-speed interrupt endpoint fails because 512 < 513.
std::string usbMaxPacketProblem(usbSpeed_t speed, uint8_t type, uint16_t wMaxPacketSize) {
  const uint16_t size = wMaxPacketSize & 0x7FF;
  const uint8_t extra = (wMaxPacketSize >> 11) & 3;
  if (wMaxPacketSize >> 13) return "reserved bits 15..13 are set";
  for (const packetRule& r : packetRules) {
    if (r.speed != speed || r.type != type) continue;
    const std::string what = std::to_string(size) + " is not legal for " + typeNames[type] + " endpoints at " +
                             usbSpeedName(speed) + " (" + r.allowed + ")";
    // No row allows more than 2, so the reserved value 3 ends here for every type and the inner
    // choice only picks the message.
    if (extra > r.maxExtraPerMicroframe)
      return extra == 3 ? std::string("additional-transactions field 3 is reserved")
                        : "additional transactions per microframe are not allowed for " + std::string(typeNames[type]) +
                              " endpoints at " + usbSpeedName(speed);
    if (size < r.min || size > r.max) return what;
    // Clearing the lowest set bit leaves zero only for a power of two: 12 & 11 = 8, so 12 is
    // refused. Zero would pass, but min has already excluded it.
    if (r.powerOfTwo && (size & (size - 1))) return what;
    // With extra 0 no row matches, so ordinary endpoints skip this limit.
    for (const highBandwidthRule& h : highBandwidthRules)
      if (extra == h.extra && size < h.min)
        return std::to_string(size) + " is too small for " + std::to_string(h.extra) +
               " additional transaction(s) per microframe (at least " + std::to_string(h.min) + ")";
    return "";
  }
  return "";
}

std::string usbIntervalProblem(usbSpeed_t speed, uint8_t type, uint8_t bInterval) {
  for (const intervalRule& r : intervalRules)
    if (r.speed == speed && r.type == type && (bInterval < r.min || bInterval > r.max))
      return "bInterval " + std::to_string(bInterval) + " is not legal for " + typeNames[type] + " endpoints at " +
             usbSpeedName(speed) + " (" + std::to_string(r.min) + ".." + std::to_string(r.max) + " " + r.unit + ")";
  return "";
}

uint64_t usbInterruptPeriodUs(usbSpeed_t speed, uint8_t bInterval) {
  // Zero would make the high-speed shift count -1, which is undefined, so it counts as 1.
  if (bInterval == 0) bInterval = 1;
  // High speed is exponential: 7 gives 125 << 6 = 8000 us. Values above 16 are held at 16, or
  // 4096000 us. Full speed below is linear: 10 gives 10000 us.
  if (speed == usbSpeed_t::HIGH) return uint64_t{125} << ((bInterval > 16 ? 16 : bInterval) - 1);
  return uint64_t{1000} * bInterval;
}
