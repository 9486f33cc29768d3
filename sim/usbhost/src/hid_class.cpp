// The HID class driver: reads an interface's report descriptor, sets idle and
// protocol, polls the interrupt IN endpoint every bInterval and hands each
// report to the keyboard and mouse decoders; sends the LED output report when
// the host's lock state changes.
#include <algorithm>

#include "class_drivers.h"
#include "hid_input.h"
#include "usb_rules.h"

namespace {
// Binds to a HID interface, polls its interrupt IN endpoint and turns what arrives into host
// input. hidBind does the setup requests and decides once which decoders apply; after that poll
// fetches packets and report checks and routes each one. In boot protocol the fixed layouts are
// used, otherwise the parsed report descriptor gives the field positions. If the host has a HID
// sink and boot protocol is off, the sink receives the reports in place of the built-in keyboard
// and mouse decoders. Key and button state is kept per interface, so that release can let go of
// whatever is still held.
constexpr uint8_t SUBCLASS_BOOT = 1;
constexpr uint8_t BOOT_KEYBOARD = 1, BOOT_MOUSE = 2;
constexpr uint16_t PROTOCOL_BOOT = 0, PROTOCOL_REPORT = 1;
constexpr uint16_t REPORT_TYPE_OUTPUT = 2;
constexpr unsigned MAX_POLLS_PER_CALL = 8;  // catching up after the host clock jumped

// Formats the low byte as two digits, for example 0x81 for IN endpoint 1.
std::string hex2(unsigned v) {
  static const char digits[] = "0123456789abcdef";
  return std::string("0x") + digits[(v >> 4) & 15] + digits[v & 15];
}

struct hidInterface final : usbBoundInterface {
  uint8_t number = 0;
  bool bootProtocol = false;  // the host put the interface into boot protocol
  uint8_t bootKind = 0;       // bInterfaceProtocol of a boot interface
  uint8_t endpoint = 0;
  uint16_t maxPacket = 0;
  uint64_t periodUs = 0, nextPollUs = 0;
  hidReportDescriptor desc;
  bool keyboard = false, mouse = false, leds = false;
  bool noAnswerReported = false;
  hidKeyboardState kbd;
  hidMouseState ms;
  std::string where;  // "interface N "

  void poll(usbHost& h, uint64_t nowUs) override;
  // With a sink, the decoders were never fed and hold no state, so only the sink is told.
  void release(usbHost& h) override {
    if (const usbHostHidSink* sink = handedOn(h)) return sink->released(sink->ctx, number);
    if (keyboard) kbdRelease(h, kbd);
    if (mouse) mouseRelease(h, ms);
  }
  // The one test for who owns the input; bind, report and release all use it, so they agree. Boot
  // protocol keeps the interface with the built-in decoders even when a sink is set.
  const usbHostHidSink* handedOn(const usbHost& h) const { return bootProtocol ? nullptr : h.cfg.hidSink; }
  void ledsChanged(usbHost& h) override;
  // Makes a poll due at once and drops the intervals that passed during suspend, which poll would
  // otherwise try to catch up on.
  void resumed(uint64_t nowUs) override { nextPollUs = nowUs; }
  void report(usbHost& h, std::span<const uint8_t> data);
};

void hidInterface::ledsChanged(usbHost& h) {
  if (!leds) return;
  std::vector<uint8_t> out;
  uint8_t id = 0;
  if (!kbdLedReport(desc, bootProtocol, h.ledNum, h.ledCaps, h.ledScroll, &out, &id)) return;
  // wValue holds the report type above the report id: output report 1 gives 0x0201. The id is also
  // the first byte of `out` when the descriptor uses ids.
  const usbSetup s{RT_CLASS_INTERFACE_OUT, HID_SET_REPORT, static_cast<uint16_t>((REPORT_TYPE_OUTPUT << 8) | id),
                   number, static_cast<uint16_t>(out.size())};
  ctrlResult r = hostControl(h, s, {}, out, where + "SET_REPORT(output)");
  if (r.status != ctrlStatus::OK) hostError(h, r.error);
}

void hidInterface::report(usbHost& h, std::span<const uint8_t> data) {
  if (bootProtocol) {
    if (keyboard) {
      std::vector<uint16_t> keys;
      if (data.size() < 8) {
        hostError(h, where + "boot keyboard report of " + std::to_string(data.size()) + " bytes (8 expected)");
        return;
      }
      // A rollover report is dropped here, so the keys held before it stay held.
      if (kbdUsagesFromBoot(data, &keys) == kbdReport::KEYS) kbdApply(h, kbd, std::move(keys));
    }
    mouseSample m;
    if (mouse) {
      if (mouseFromBoot(data, &m))
        mouseApply(h, ms, m);
      else
        hostError(h, where + "boot mouse report of " + std::to_string(data.size()) + " bytes (at least 3 expected)");
    }
    return;
  }
  uint8_t id = 0;
  std::span<const uint8_t> payload = data;
  // With report ids the first byte names the report and the fields start after it, so decoders get
  // `payload` without that byte.
  if (desc.usesReportIds) {
    if (data.empty()) {
      hostError(h, where + "empty input report");
      return;
    }
    id = data[0];
    payload = data.subspan(1);
  }
  // The expected length counts the id byte, so it is compared with `data` and not with `payload`.
  // A shorter report is refused; a longer one is accepted.
  const size_t expected = hidReportBytes(desc, hidReportType::INPUT, id);
  if (expected == 0) {
    hostError(h, where + "input report id " + std::to_string(id) + " is not in the report descriptor");
    return;
  }
  if (data.size() < expected) {
    hostError(h, where + "input report " + std::to_string(id) + " of " + std::to_string(data.size()) +
                     " bytes; the report descriptor gives " + std::to_string(expected));
    return;
  }
  // The sink gets the report whole, id byte included, and only after the id and length checks have
  // passed.
  if (const usbHostHidSink* sink = handedOn(h)) return sink->report(sink->ctx, number, data);
  if (keyboard) {
    std::vector<uint16_t> keys;
    if (kbdUsagesFromReport(desc, id, payload, &keys) == kbdReport::KEYS) kbdApply(h, kbd, std::move(keys));
  }
  // Keyboard and mouse are tried independently, because one interface can carry both kinds of
  // report.
  mouseSample m;
  if (mouse && mouseFromReport(desc, id, payload, &m)) mouseApply(h, ms, m);
}

void hidInterface::poll(usbHost& h, uint64_t nowUs) {
  // A period of 0 must not reach the divisions below.
  if (nowUs < nextPollUs || periodUs == 0) return;
  // Counts the missed intervals plus the current one. With nextPollUs 1000, a period of 8000 and
  // nowUs 20000, 19000 / 8000 + 1 gives 3 polls.
  const uint64_t due = std::min<uint64_t>((nowUs - nextPollUs) / periodUs + 1, MAX_POLLS_PER_CALL);
  // Stays on the original time grid instead of drifting by late calls: in the same example 20000 -
  // 3000 + 8000 gives 25000. Polls beyond the limit per call are dropped, as the next time always
  // lies after nowUs.
  nextPollUs = nowUs - (nowUs - nextPollUs) % periodUs + periodUs;
  const usbDevicePort_t* dev = hostDevice(h);
  std::vector<uint8_t> buf(maxPacket);
  for (uint64_t k = 0; k < due && dev; ++k) {
    const usbInResult_t r = dev->in(dev->device, h.address, endpoint & 0x0F, buf);
    if (r.handshake == usbHandshake_t::NAK) break;  // nothing new this interval
    if (r.handshake == usbHandshake_t::NONE) {
      // The flag keeps a silent device from adding the same error at every interval.
      if (!noAnswerReported) hostError(h, where + "endpoint " + hex2(endpoint) + ": no answer to IN");
      noAnswerReported = true;
      break;
    }
    if (r.handshake == usbHandshake_t::STALL) {
      // Halted: clear it as a host driver does, and try again next interval.
      hostError(h, where + "endpoint " + hex2(endpoint) + " stalled; cleared with CLEAR_FEATURE(ENDPOINT_HALT)");
      ctrlResult c = hostControl(h, usbSetup{RT_ENDPOINT_OUT, REQ_CLEAR_FEATURE, FEATURE_ENDPOINT_HALT, endpoint, 0},
                                 {}, {}, "CLEAR_FEATURE(ENDPOINT_HALT, " + hex2(endpoint) + ")");
      if (c.status != ctrlStatus::OK) hostError(h, c.error);
      break;
    }
    // An oversized packet uses up its poll and is dropped; the span below must not reach past
    // `buf`, which holds maxPacket bytes.
    if (r.length > maxPacket) {
      hostError(h, where + "endpoint " + hex2(endpoint) + " sent " + std::to_string(r.length) +
                       " bytes, more than wMaxPacketSize " + std::to_string(maxPacket));
      continue;
    }
    report(h, std::span<const uint8_t>(buf.data(), r.length));
  }
}

std::string driverName(const hidInterface& i) {
  if (i.keyboard && i.mouse) return "hid-keyboard+mouse";
  if (i.keyboard) return "hid-keyboard";
  if (i.mouse) return "hid-mouse";
  return "hid";
}
}  // namespace

std::unique_ptr<usbBoundInterface> hidBind(usbHost& h, const cfgInterface& i, usbEnumInterface& shown) {
  auto hid = std::make_unique<hidInterface>();
  hid->number = i.number;
  hid->where = "interface " + std::to_string(i.number) + " ";
  const bool boot = i.subclass == SUBCLASS_BOOT;
  // A BIOS only drives boot interfaces, and only through their fixed layouts.
  if (h.cfg.bootProtocol && !boot) return nullptr;
  hid->bootProtocol = h.cfg.bootProtocol;
  hid->bootKind = boot ? i.protocol : 0;

  const cfgEndpoint* in = nullptr;
  // The first interrupt endpoint with the direction bit 0x80 set (IN) is taken. Without one there
  // is nothing to poll and the interface stays unbound.
  for (const cfgEndpoint& ep : i.endpoints)
    if ((ep.attributes & 3) == EP_INTERRUPT && (ep.address & 0x80)) {
      in = &ep;
      break;
    }
  if (!in) return nullptr;
  hid->endpoint = in->address;
  // Bits 0 to 10 are the packet size; the bits above give extra transactions at high speed. 0x0840
  // becomes 64.
  hid->maxPacket = in->maxPacket & 0x7FF;
  hid->periodUs = usbInterruptPeriodUs(h.result.speed, in->interval);

  if (i.reportLength > 0) {
    std::vector<uint8_t> bytes(i.reportLength);
    const usbSetup s{RT_INTERFACE_IN, REQ_GET_DESCRIPTOR, static_cast<uint16_t>(DESC_REPORT << 8), i.number,
                     i.reportLength};
    ctrlResult r = hostControl(h, s, bytes, {}, hid->where + "GET_DESCRIPTOR(report)");
    if (r.status != ctrlStatus::OK) {
      hostError(h, r.error);
      return nullptr;
    }
    // A length that differs is recorded, then the bytes that did come are parsed. Parse errors do
    // not stop the binding either.
    if (r.length != i.reportLength)
      hostError(h, hid->where + "report descriptor of " + std::to_string(r.length) + " bytes; the HID descriptor says " +
                       std::to_string(i.reportLength));
    bytes.resize(r.length);
    hid->desc = hidParseReportDescriptor(bytes);
    for (const std::string& e : hid->desc.errors) hostError(h, hid->where + e);
  } else if (!h.cfg.bootProtocol) {
    return nullptr;
  }

  // Idle 0: reports only when something changes. Boot keyboards must accept it.
  {
    ctrlResult r = hostControl(h, usbSetup{RT_CLASS_INTERFACE_OUT, HID_SET_IDLE, 0, i.number, 0}, {}, {},
                               hid->where + "SET_IDLE(0)");
    // A STALL is how a device refuses a request it does not support, so it is forgiven here except
    // from boot keyboards. Other failures are recorded for every device.
    const bool optional = !(boot && i.protocol == BOOT_KEYBOARD) && r.status == ctrlStatus::STALL;
    if (r.status != ctrlStatus::OK && !optional) hostError(h, r.error);
  }
  if (boot) {
    const uint16_t protocol = h.cfg.bootProtocol ? PROTOCOL_BOOT : PROTOCOL_REPORT;
    ctrlResult r = hostControl(h, usbSetup{RT_CLASS_INTERFACE_OUT, HID_SET_PROTOCOL, protocol, i.number, 0}, {}, {},
                               hid->where + "SET_PROTOCOL(" + (protocol ? "report" : "boot") + ")");
    if (r.status != ctrlStatus::OK) hostError(h, r.error);
  }

  // In boot protocol the declared interface protocol decides, in report protocol the fields
  // actually found in the descriptor.
  if (h.cfg.bootProtocol) {
    hid->keyboard = i.protocol == BOOT_KEYBOARD;
    hid->mouse = i.protocol == BOOT_MOUSE;
    hid->leds = hid->keyboard;
  } else {
    hid->keyboard = kbdHasKeys(hid->desc);
    hid->mouse = mouseHasPointer(hid->desc);
    hid->leds = kbdHasLeds(hid->desc);
    for (const hidField& f : hid->desc.fields) {
      // The check covers input fields only, and the loop ends at the first report that is too big.
      // The interface is bound all the same.
      const size_t bytes = hidReportBytes(hid->desc, hidReportType::INPUT, f.reportId);
      if (f.type == hidReportType::INPUT && bytes > hid->maxPacket) {
        hostError(h, hid->where + "input report " + std::to_string(f.reportId) + " of " + std::to_string(bytes) +
                         " bytes does not fit the endpoint's " + std::to_string(hid->maxPacket) + "-byte packets");
        break;
      }
    }
  }
  shown.driver = driverName(*hid);
  // The first poll is due immediately.
  hid->nextPollUs = hostNow(h);
  if (const usbHostHidSink* sink = hid->handedOn(h)) {
    hid->leds = false;  // whoever takes the interface sets its LEDs
    sink->bound(sink->ctx, hid->number, hid->desc);
  } else if (h.ledNum || h.ledCaps || h.ledScroll) {
    hid->ledsChanged(h);
  }
  return hid;
}
