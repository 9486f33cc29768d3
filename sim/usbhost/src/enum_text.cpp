// The enumeration result as the text `host-enum` prints: one fact a line.
#include <cstdio>

#include "usb_rules.h"
#include "usbhost/usbhost.h"

namespace {
// Builds the printed text by appending to one string, from the attachment state down to the error
// list. Several facts are skipped while they hold their zero or empty default, so the output of an
// enumeration that stopped early is shorter. Small helpers fix the number formats; hex pads with
// zeros to the given number of digits.
std::string hex(unsigned v, int digits) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%0*x", digits, v);
  return b;
}

// Binary-coded decimal reads correctly when its bytes are printed as hex: 0x0210 splits into 2 and
// 10 and gives "2.10", 0x0100 gives "1.00".
std::string bcd(uint16_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x.%02x", v >> 8, v & 0xFF);
  return b;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }
}  // namespace

std::string usbHostEnumText(const usbEnumResult& r) {
  std::string t;
  t += std::string("attached ") + (r.attached ? "yes" : "no") + "\n";
  if (r.attached) {
    t += std::string("configured ") + (r.configured ? "yes" : "no") + "\n";
    if (r.suspended) t += "suspended yes\n";
    t += std::string("speed ") + (r.speed == usbSpeed_t::HIGH ? "high" : "full") + "\n";
    t += "address " + std::to_string(r.address) + "\n";
    // hostEnumerate sets bcdUSB only after the full device descriptor has been decoded. Zero
    // therefore hides this whole group, ep0 included, although maxPacket0 may already be known.
    if (r.bcdUSB) {
      t += "usb " + bcd(r.bcdUSB) + "\n";
      t += "ep0 " + std::to_string(r.maxPacket0) + "\n";
      t += "vendor " + hex(r.idVendor, 4) + "\n";
      t += "product-id " + hex(r.idProduct, 4) + "\n";
      t += "release " + bcd(r.bcdDevice) + "\n";
    }
    if (r.languageId) t += "language " + hex(r.languageId, 4) + "\n";
    if (!r.manufacturer.empty()) t += "manufacturer " + quoted(r.manufacturer) + "\n";
    if (!r.product.empty()) t += "product " + quoted(r.product) + "\n";
    if (!r.serial.empty()) t += "serial " + quoted(r.serial) + "\n";
    if (r.configurationValue)
      t += "configuration " + std::to_string(r.configurationValue) + " attributes " + hex(r.configurationAttributes, 2) +
           "\n";
    for (const usbEnumInterface& i : r.interfaces) {
      // The alternate setting is added only when it is not zero: interface 1 prints as "1", its
      // alternate 2 as "1.2".
      t += "interface " + std::to_string(i.number) + (i.alternate ? "." + std::to_string(i.alternate) : "") +
           " class " + hex(i.cls, 2) + " subclass " + hex(i.subclass, 2) + " protocol " + hex(i.protocol, 2) +
           " driver " + (i.driver.empty() ? "none" : i.driver);
      if (i.reportDescriptorLength) t += " report-descriptor " + std::to_string(i.reportDescriptorLength);
      t += "\n";
      for (const usbEnumEndpoint& ep : i.endpoints)
        t += "  endpoint " + hex(ep.address, 2) + " " + usbEndpointTypeName(ep.type) + " " +
             std::to_string(ep.maxPacket) + " interval " + std::to_string(ep.interval) + "\n";
    }
  }
  // Printed for a detached device too, and also when the count is 0.
  t += "errors " + std::to_string(r.errors.size()) + "\n";
  for (const std::string& e : r.errors) t += "error: " + e + "\n";
  return t;
}
