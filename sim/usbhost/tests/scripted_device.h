// A small USB device for the host's tests, written from the USB 2.0 and HID
// 1.11 standards: a composite boot keyboard + mouse on the usbbus cable, with
// options that break it in one chosen way. It records every request it sees.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "usbbus/usbbus.h"

// Plays the device's side of the bus as a state machine that a host drives through the callbacks
// in `port`. Each SETUP lands in setupFn, which decodes it and lets handleSetup log it and choose
// the next endpoint 0 stage; inFn and outFn then carry the data and status stages and act on that
// stage. Key and mouse reports skip this path: a test queues them and inFn hands out one per IN on
// endpoint 1 or 2. The options are read while answers are built, so a chosen defect shows up in
// otherwise normal traffic.
struct scriptedOptions {
  bool highSpeedCapable = true;
  uint8_t deviceLength = 18;       // bLength written into the device descriptor
  // Both announced in the device descriptor and used by inFn to cut replies into packets. It must
  // not be zero, because replyWith takes a remainder by it.
  uint8_t maxPacket0 = 64;
  // Only announced in the endpoint descriptor; inFn limits a report by the host's buffer, not by
  // this value.
  uint16_t keyboardMaxPacket = 8;
  uint8_t intervalFull = 10;       // ms
  uint8_t intervalHigh = 7;        // 2^(7-1) microframes = 8 ms
  int totalLengthDelta = 0;        // added to wTotalLength
  uint8_t configAttributes = 0xA0; // bus powered, remote wake-up
  bool absoluteMouse = false;
  std::string manufacturer = "Test Maker";
  std::string product = "Test Keyboard";
  std::string serial = "0042";
  bool oddStringLength = false;    // string 1's bLength one too large
  bool missingZlp = false;         // a short reply ending on a full packet gets no ZLP
  bool extraZlp = false;           // a reply of exactly wLength on a full packet gets a ZLP anyway
  // The -1 here and below equals no byte value, so nothing is refused by default. Only standard
  // requests are compared, not class requests with the same number.
  int stallRequest = -1;           // standard bRequest refused with STALL
  int stallDescriptor = -1;        // GET_DESCRIPTOR type refused with STALL
};

struct scriptedDevice {
  scriptedOptions opt;
  usbCable_t cable;
  usbDevicePort_t port;

  // Bus state.
  bool attached = true;
  // While this is set the three transfer callbacks answer NONE, just as they do for a detached
  // device or a wrong address.
  bool suspended = false;
  usbSpeed_t speed = usbSpeed_t::FULL;
  uint8_t address = 0, pendingAddress = 0;
  uint8_t configuration = 0;
  bool remoteWakeEnabled = false;
  // In units of 4 ms, so 0x7D (125) is 500 ms. The value is only recorded: inFn does not repeat a
  // report when the idle time runs out.
  uint8_t idle[2] = {0x7D, 0x7D};
  // 1 is the report protocol, 0 the boot protocol. Switching does not reshape queued reports; they
  // go out as the test pushed them.
  uint8_t protocol[2] = {1, 1};
  std::vector<std::vector<uint8_t>> ledReports;  // SET_REPORT(output) data, in order

  // What the device saw, one line each: "reset full", "@0 GET_DESCRIPTOR(device) 64", ...
  std::vector<std::string> requests;
  // The real time from each bus reset to the SETUP after it.
  std::vector<std::chrono::steady_clock::duration> resetToSetup;
  std::chrono::steady_clock::time_point lastReset;
  // Lets only the first SETUP after a reset add a time. Two resets with no SETUP between them give
  // one entry, measured from the later reset.
  bool resetPending = false;
  // One IN takes one report from the front. A bus reset does not empty the queues, so reports
  // queued before enumeration are still delivered after it.
  std::deque<std::vector<uint8_t>> keyboardReports, mouseReports;
  bool keyboardHalted = false;  // endpoint 0x81 answers STALL until CLEAR_FEATURE(ENDPOINT_HALT)

  // Endpoint 0.
  enum class stage { IDLE, DATA_IN, DATA_OUT, STATUS_IN, STATUS_OUT, STALLED } ep0 = stage::IDLE;
  std::vector<uint8_t> reply;
  size_t sent = 0;
  bool zlpDue = false;
  uint8_t request = 0, requestType = 0;
  uint16_t wValue = 0, wIndex = 0, wLength = 0;
  std::vector<uint8_t> received;

  // The callbacks are matched to the members of usbDevicePort_t by position, so their order here
  // must follow that type. `this` comes back to each of them as the first argument.
  explicit scriptedDevice(scriptedOptions o = {}) : opt(std::move(o)) {
    port = usbDevicePort_t{this, &attachedFn, &busResetFn, &hsFn, &suspendFn, &setupFn, &inFn, &outFn};
    cable.devicePort = &port;
  }
  // `port` holds `this` and `cable` holds the address of `port`, so a copy would still point into
  // the original object.
  scriptedDevice(const scriptedDevice&) = delete;
  scriptedDevice& operator=(const scriptedDevice&) = delete;

  // ---- descriptors ---------------------------------------------------------

  static std::vector<uint8_t> keyboardReportDescriptor() {
    // The boot keyboard of HID 1.11 appendix E.6, Logical Maximum as a 2-byte item (64 bytes).
    return {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
            0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
            0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
            0x75, 0x08, 0x15, 0x00, 0x26, 0x65, 0x00, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
  }
  std::vector<uint8_t> mouseReportDescriptor() const {
    if (opt.absoluteMouse)  // 3 buttons, X and Y 0..32767 absolute, wheel: 6-byte reports
      return {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
              0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
              0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x02, 0x81,
              0x02, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xC0, 0xC0};
    // The boot mouse of appendix E.10 with a wheel: 4-byte relative reports.
    return {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
            0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
            0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x03,
            0x81, 0x06, 0xC0, 0xC0};
  }
  // Must agree with the descriptor above and with the send functions: one byte of buttons and
  // padding plus X, Y and wheel is 4; with 16-bit X and Y it is 1 + 2 + 2 + 1 = 6.
  uint8_t mouseReportBytes() const { return opt.absoluteMouse ? 6 : 4; }

  // All 18 bytes are sent whatever deviceLength claims. 16-bit fields are low byte first, and the
  // 1, 2, 3 near the end are the string indexes that getDescriptor serves.
  std::vector<uint8_t> deviceDescriptor() const {
    return {opt.deviceLength, 1, 0x00, 0x02, 0, 0, 0, opt.maxPacket0, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3, 1};
  }

  // Serves both the current configuration (type 2) and the other-speed one (type 7); only the type
  // byte and the polling intervals can differ between them.
  std::vector<uint8_t> configurationSet(usbSpeed_t at, uint8_t type) const {
    const uint8_t interval = at == usbSpeed_t::HIGH ? opt.intervalHigh : opt.intervalFull;
    const uint16_t kbLen = static_cast<uint16_t>(keyboardReportDescriptor().size());
    const uint16_t msLen = static_cast<uint16_t>(mouseReportDescriptor().size());
    std::vector<uint8_t> d = {
        9, type, 0, 0, 2, 1, 0, opt.configAttributes, 50,
        9, 4, 0, 0, 1, 3, 1, 1, 0,  // interface 0: HID boot keyboard
        9, 0x21, 0x11, 0x01, 0, 1, 0x22, static_cast<uint8_t>(kbLen), static_cast<uint8_t>(kbLen >> 8),
        7, 5, 0x81, 3, static_cast<uint8_t>(opt.keyboardMaxPacket), static_cast<uint8_t>(opt.keyboardMaxPacket >> 8),
        interval,
        9, 4, 1, 0, 1, 3, 1, 2, 0,  // interface 1: HID boot mouse
        9, 0x21, 0x11, 0x01, 0, 1, 0x22, static_cast<uint8_t>(msLen), static_cast<uint8_t>(msLen >> 8),
        7, 5, 0x82, 3, 8, 0, interval,
    };
    // The set is 59 bytes long, so a delta of 5 announces 64 while 59 are still available to send.
    // The length is patched in last because it covers the whole set.
    const uint16_t total = static_cast<uint16_t>(d.size() + opt.totalLengthDelta);
    d[2] = static_cast<uint8_t>(total);
    d[3] = static_cast<uint8_t>(total >> 8);
    return d;
  }

  // Each char becomes one UTF-16LE unit with a zero high byte, which suits plain ASCII. "0042"
  // gives a bLength of 2 + 2 * 4 = 10; the length is a single byte, so text may have at most 126
  // characters.
  static std::vector<uint8_t> stringDescriptor(const std::string& text) {
    std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) {
      d.push_back(static_cast<uint8_t>(c));
      d.push_back(0);
    }
    return d;
  }

  // ---- test controls -------------------------------------------------------

  void sendKeys(uint8_t modifiers, std::vector<uint8_t> keys) {
    std::vector<uint8_t> r = {modifiers, 0, 0, 0, 0, 0, 0, 0};
    // Keys fill bytes 2 to 7 after the modifiers and a reserved byte. Keys past the sixth are
    // dropped, and unused slots stay 0, so an empty list reports all keys released.
    for (size_t i = 0; i < keys.size() && i < 6; ++i) r[2 + i] = keys[i];
    keyboardReports.push_back(r);
  }
  void sendRelative(uint8_t buttons, int8_t dx, int8_t dy, int8_t wheel) {
    mouseReports.push_back({buttons, static_cast<uint8_t>(dx), static_cast<uint8_t>(dy), static_cast<uint8_t>(wheel)});
  }
  // X and Y go low byte first, as HID requires: 16384 (0x4000) is sent as 00 40.
  void sendAbsolute(uint8_t buttons, uint16_t x, uint16_t y, int8_t wheel) {
    mouseReports.push_back({buttons, static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(y),
                            static_cast<uint8_t>(y >> 8), static_cast<uint8_t>(wheel)});
  }
  // The flag changes before the host is told, so a host that asks attachedFn from within the
  // notification sees the new state. With no host port on the cable only the flag changes.
  void setAttached(bool on) {
    attached = on;
    if (cable.hostPort) cable.hostPort->connectChanged(cable.hostPort->host, on);
  }
  // Signals whether or not the host enabled remote wake-up or suspended the device; a test that
  // cares must check those fields itself.
  void signalWakeup() {
    if (cable.hostPort) cable.hostPort->remoteWakeup(cable.hostPort->host);
  }

  // ---- endpoint 0 ----------------------------------------------------------

  void log(const std::string& what) { requests.push_back("@" + std::to_string(address) + " " + what); }

  void replyWith(std::vector<uint8_t> bytes) {
    if (bytes.size() > wLength) bytes.resize(wLength);
    reply = std::move(bytes);
    sent = 0;
    // A packet shorter than maxPacket0 ends the data stage by itself; a reply that ends on a full
    // packet does not, so the host may need a zero-length packet to see the end.
    const bool fullLast = !reply.empty() && reply.size() % opt.maxPacket0 == 0;
    // With maxPacket0 at 64, the 64-byte keyboard report descriptor needs a ZLP if the host asked
    // for 128 bytes, but none if it asked for exactly 64, since the host then knows the data is
    // complete.
    zlpDue = (reply.size() < wLength && (reply.empty() || fullLast) && !opt.missingZlp) ||
             (reply.size() == wLength && fullLast && opt.extraZlp);
    ep0 = stage::DATA_IN;
  }

  void getDescriptor() {
    const uint8_t type = static_cast<uint8_t>(wValue >> 8), index = static_cast<uint8_t>(wValue);
    static const char* const names[] = {"?", "device", "configuration", "string", "interface", "endpoint",
                                        "device qualifier", "other-speed configuration"};
    const bool toInterface = (requestType & 0x1F) == 1;
    std::string name = type < 8 ? names[type] : type == 0x22 ? "report" : "0x" + std::to_string(type);
    if (type == 3) name += " " + std::to_string(index);
    // Logged before any refusal, so a descriptor request that ends in STALL is still visible to
    // the test.
    log("GET_DESCRIPTOR(" + name + ")" + (toInterface ? " if" + std::to_string(wIndex) : "") + " " +
        std::to_string(wLength));
    if (type == opt.stallDescriptor) return stall();
    const usbSpeed_t other = speed == usbSpeed_t::HIGH ? usbSpeed_t::FULL : usbSpeed_t::HIGH;
    if (toInterface && type == 0x22 && wIndex < 2)
      return replyWith(wIndex == 0 ? keyboardReportDescriptor() : mouseReportDescriptor());
    if (toInterface) return stall();
    switch (type) {
      case 1: return replyWith(deviceDescriptor());
      case 2: return replyWith(configurationSet(speed, 2));
      case 6:
        // A STALL on the device qualifier is how a full-speed-only device says that it has no
        // other speed.
        if (!opt.highSpeedCapable) return stall();
        return replyWith({10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0});
      case 7:
        if (!opt.highSpeedCapable) return stall();
        return replyWith(configurationSet(other, 7));
      case 3: {
        // String 0 is the list of languages, here the single ID 0x0409, US English.
        if (index == 0) return replyWith({4, 3, 0x09, 0x04});
        const std::string* texts[] = {&opt.manufacturer, &opt.product, &opt.serial};
        if (index > 3) return stall();
        std::vector<uint8_t> d = stringDescriptor(*texts[index - 1]);
        // Only the announced length grows; the bytes stay the same. "Test Maker" then claims 23
        // bytes and has 22.
        if (index == 1 && opt.oddStringLength) d[0]++;
        return replyWith(d);
      }
      default: return stall();
    }
  }

  // The halt lasts until the next SETUP, which picks a new stage, or a bus reset.
  void stall() { ep0 = stage::STALLED; }

  void handleSetup() {
    char hex[64];
    if ((requestType & 0x60) == 0 && request == opt.stallRequest) {
      std::snprintf(hex, sizeof hex, "request %u refused", request);
      log(hex);
      return stall();
    }
    // Class requests must be sorted out before the switch on standard ones, because the numbers
    // overlap: 9 is SET_REPORT here and SET_CONFIGURATION there.
    const bool classInterface = requestType == 0x21 || requestType == 0xA1;
    if (classInterface) {
      const uint8_t ifc = static_cast<uint8_t>(wIndex);
      switch (request) {
        case 0x0A:
          log("SET_IDLE if" + std::to_string(ifc) + " " + std::to_string(wValue >> 8));
          if (ifc < 2) idle[ifc] = static_cast<uint8_t>(wValue >> 8);
          ep0 = stage::STATUS_IN;
          return;
        case 0x0B:
          log("SET_PROTOCOL if" + std::to_string(ifc) + " " + std::to_string(wValue));
          if (ifc < 2) protocol[ifc] = static_cast<uint8_t>(wValue);
          ep0 = stage::STATUS_IN;
          return;
        case 0x09:
          std::snprintf(hex, sizeof hex, "SET_REPORT if%u 0x%04x %u", ifc, wValue, wLength);
          log(hex);
          // Only an output report (type 2 in the high byte) to the keyboard interface is taken;
          // this is how the host sets the LEDs.
          if (ifc != 0 || (wValue >> 8) != 2) return stall();
          received.clear();
          // Without data there is no OUT packet to wait for, so the request goes straight to its
          // status stage.
          ep0 = wLength ? stage::DATA_OUT : stage::STATUS_IN;
          return;
        default: log("class request " + std::to_string(request)); return stall();
      }
    }
    switch (request) {
      case 6: return getDescriptor();
      case 5:
        log("SET_ADDRESS " + std::to_string(wValue));
        pendingAddress = static_cast<uint8_t>(wValue);
        ep0 = stage::STATUS_IN;
        return;
      case 9:
        log("SET_CONFIGURATION " + std::to_string(wValue));
        // Configuration 0 is valid and returns the device to the unconfigured state, where inFn
        // stalls both report endpoints.
        if (wValue > 1) return stall();
        configuration = static_cast<uint8_t>(wValue);
        ep0 = stage::STATUS_IN;
        return;
      case 1:
      case 3:
        log(std::string(request == 3 ? "SET_FEATURE " : "CLEAR_FEATURE ") + std::to_string(wValue) + " type " +
            std::to_string(requestType));
        // Request 3 sets and 1 clears, so the comparison gives the new state directly. Features
        // other than the two handled here are acknowledged without effect.
        if (requestType == 0 && wValue == 1) remoteWakeEnabled = request == 3;
        if (requestType == 2 && wValue == 0 && wIndex == 0x81) keyboardHalted = request == 3;
        ep0 = stage::STATUS_IN;
        return;
      default: log("request " + std::to_string(request)); return stall();
    }
  }

  // ---- the port --------------------------------------------------------------

  static scriptedDevice* self(void* d) { return static_cast<scriptedDevice*>(d); }
  static bool attachedFn(void* d) { return self(d)->attached; }
  static bool hsFn(void* d) { return self(d)->opt.highSpeedCapable; }
  static void suspendFn(void* d, bool s) { self(d)->suspended = s; }
  static void busResetFn(void* d, usbSpeed_t s) {
    scriptedDevice& dev = *self(d);
    dev.speed = s;
    dev.address = 0;
    dev.configuration = 0;
    dev.remoteWakeEnabled = false;
    dev.ep0 = stage::IDLE;
    dev.idle[0] = dev.idle[1] = 0x7D;
    dev.protocol[0] = dev.protocol[1] = 1;
    dev.requests.push_back(std::string("reset ") + (s == usbSpeed_t::HIGH ? "high" : "full"));
    dev.lastReset = std::chrono::steady_clock::now();
    dev.resetPending = true;
  }
  static usbHandshake_t setupFn(void* d, uint8_t addr, const uint8_t p[8]) {
    scriptedDevice& dev = *self(d);
    // Measured before the address and suspend checks, so even a SETUP that gets no answer counts
    // as the first one after the reset.
    if (dev.resetPending) dev.resetToSetup.push_back(std::chrono::steady_clock::now() - dev.lastReset);
    dev.resetPending = false;
    if (!dev.attached || addr != dev.address || dev.suspended) return usbHandshake_t::NONE;
    dev.requestType = p[0];
    dev.request = p[1];
    dev.wValue = static_cast<uint16_t>(p[2] | p[3] << 8);
    dev.wIndex = static_cast<uint16_t>(p[4] | p[5] << 8);
    dev.wLength = static_cast<uint16_t>(p[6] | p[7] << 8);
    dev.handleSetup();
    return usbHandshake_t::ACK;  // a SETUP is always accepted
  }
  static usbInResult_t inFn(void* d, uint8_t addr, uint8_t ep, std::span<uint8_t> buf) {
    scriptedDevice& dev = *self(d);
    if (!dev.attached || addr != dev.address || dev.suspended) return {usbHandshake_t::NONE, 0};
    if (ep == 1 || ep == 2) {
      if (dev.configuration == 0 || (ep == 1 && dev.keyboardHalted)) return {usbHandshake_t::STALL, 0};
      auto& q = ep == 1 ? dev.keyboardReports : dev.mouseReports;
      if (q.empty()) return {usbHandshake_t::NAK, 0};
      // A report is never split over two packets: whatever does not fit the host's buffer is
      // discarded with the pop.
      const size_t n = std::min(q.front().size(), buf.size());
      std::copy_n(q.front().begin(), n, buf.begin());
      q.pop_front();
      return {usbHandshake_t::ACK, n};
    }
    if (ep != 0) return {usbHandshake_t::NONE, 0};
    switch (dev.ep0) {
      case stage::STALLED: return {usbHandshake_t::STALL, 0};
      case stage::DATA_IN: {
        if (dev.sent < dev.reply.size()) {
          // The 59-byte configuration set with maxPacket0 of 8 leaves as seven packets of 8 and
          // one of 3. `sent` advances by what was really copied, so a smaller buffer loses
          // nothing.
          const size_t n = std::min({size_t{dev.opt.maxPacket0}, dev.reply.size() - dev.sent, buf.size()});
          std::copy_n(dev.reply.begin() + static_cast<std::ptrdiff_t>(dev.sent), n, buf.begin());
          dev.sent += n;
          return {usbHandshake_t::ACK, n};
        }
        if (dev.zlpDue) {
          dev.zlpDue = false;
          return {usbHandshake_t::ACK, 0};
        }
        return {usbHandshake_t::NAK, 0};  // nothing more to send
      }
      case stage::STATUS_IN:
        dev.ep0 = stage::IDLE;
        // The new address counts only once the status stage is done, because the host still runs
        // that stage at the old address. Changing it in handleSetup would leave the host's status
        // IN unanswered.
        if (dev.request == 5 && (dev.requestType & 0x60) == 0) dev.address = dev.pendingAddress;
        // Recorded at the status stage, so a SET_REPORT that the host abandons halfway leaves no
        // entry.
        if (dev.request == 0x09 && dev.requestType == 0x21) dev.ledReports.push_back(dev.received);
        return {usbHandshake_t::ACK, 0};
      default: return {usbHandshake_t::NAK, 0};
    }
  }
  static usbHandshake_t outFn(void* d, uint8_t addr, uint8_t ep, std::span<const uint8_t> data) {
    scriptedDevice& dev = *self(d);
    if (!dev.attached || addr != dev.address || dev.suspended || ep != 0) return usbHandshake_t::NONE;
    switch (dev.ep0) {
      case stage::STALLED: return usbHandshake_t::STALL;
      case stage::DATA_IN:
        // The status stage; the host may end the data stage early.
        if (!data.empty()) return usbHandshake_t::STALL;
        // Only a fully sent reply can hold the host up here; if the host stops in mid-reply, its
        // status packet is accepted.
        if (dev.zlpDue && dev.sent == dev.reply.size()) return usbHandshake_t::NAK;  // still owes a ZLP
        dev.ep0 = stage::IDLE;
        return usbHandshake_t::ACK;
      case stage::DATA_OUT:
        dev.received.insert(dev.received.end(), data.begin(), data.end());
        // Data may come in several packets; the status stage opens once wLength bytes have been
        // collected.
        if (dev.received.size() >= dev.wLength) dev.ep0 = stage::STATUS_IN;
        return usbHandshake_t::ACK;
      default: return usbHandshake_t::NAK;
    }
  }
};
