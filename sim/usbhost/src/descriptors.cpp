// Decoding and checking of the standard descriptors the host reads while it
// enumerates: device, configuration (with interfaces, endpoints and HID
// descriptors), device qualifier and strings.
#include "descriptors.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "usb_rules.h"

namespace {
// Turns raw descriptor bytes into the structures of descriptors.h and collects rule violations as
// sentences. Errors and return values are separate: a decoder notes a deviation and carries on
// where it can, and returns false or 0 when the data is of no further use, so success does not
// mean an empty error list. decodeConfiguration gets the total length from
// decodeConfigurationHeader, then walks the records and attaches endpoints and HID descriptors to
// the interface before them. An output may be partly filled when a decoder returns false.
constexpr size_t DEVICE_LENGTH = 18;
constexpr size_t CONFIG_LENGTH = 9;
constexpr size_t INTERFACE_LENGTH = 9;
constexpr size_t ENDPOINT_LENGTH = 7;
constexpr size_t QUALIFIER_LENGTH = 10;
constexpr size_t HID_BASE_LENGTH = 6;  // plus 3 per class descriptor listed
constexpr uint8_t DESC_DEVICE = 1, DESC_INTERFACE = 4, DESC_ENDPOINT = 5, DESC_QUALIFIER = 6, DESC_STRING = 3,
                  DESC_HID = 0x21, DESC_REPORT = 0x22;
constexpr uint8_t CLASS_HID = 3;

std::string hex(unsigned v, int digits) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%0*x", digits, v);
  return b;
}

const char* configName(uint8_t type) {
  return type == 7 ? "other-speed configuration descriptor" : "configuration descriptor";
}

// Only reports: the caller keeps the endpoint whatever is found here.
void checkEndpoint(const cfgEndpoint& ep, usbSpeed_t speed, const std::string& where, usbErrors& errors) {
  const std::string name = where + "endpoint " + hex(ep.address, 2);
  // Bits 1..0 hold the transfer type, and bits 5..2 have a meaning only for isochronous endpoints.
  // So 0x05 (isochronous) passes that test below, while 0x07 (interrupt) is reported.
  const uint8_t type = ep.attributes & 3;
  if (ep.address & 0x70) errors.push_back(name + ": reserved address bits 6..4 are set");
  if ((ep.address & 0x0F) == 0) errors.push_back(name + ": endpoint 0 cannot be described");
  if (type != EP_ISOCHRONOUS && (ep.attributes & 0x3C))
    errors.push_back(name + ": bmAttributes " + hex(ep.attributes, 2) + " sets synchronisation or usage bits");
  if (ep.attributes & 0xC0) errors.push_back(name + ": reserved bmAttributes bits 7..6 are set");
  // The rule helpers return an empty string when there is nothing to report.
  if (std::string p = usbMaxPacketProblem(speed, type, ep.maxPacket); !p.empty())
    errors.push_back(name + " wMaxPacketSize " + p);
  if (std::string p = usbIntervalProblem(speed, type, ep.interval); !p.empty()) errors.push_back(name + " " + p);
}

// Needs the interface's HID descriptor and endpoints, which follow it in the set, so it can run
// only after the whole walk. Each alternate setting is judged on its own.
void checkHidInterface(const cfgInterface& i, const std::string& where, usbErrors& errors) {
  if (!i.hasHid) errors.push_back(where + "HID interface without a HID descriptor");
  if (i.subclass > 1) errors.push_back(where + "HID bInterfaceSubClass " + std::to_string(i.subclass) + " is reserved");
  if (i.subclass == 1 && (i.protocol < 1 || i.protocol > 2))
    errors.push_back(where + "boot interface with bInterfaceProtocol " + std::to_string(i.protocol) +
                     " (1 keyboard or 2 mouse)");
  bool interruptIn = false;
  // Address bit 7 marks the IN direction: 0x81 is IN endpoint 1, 0x01 is OUT endpoint 1.
  for (const cfgEndpoint& ep : i.endpoints)
    if ((ep.attributes & 3) == EP_INTERRUPT && (ep.address & 0x80)) interruptIn = true;
  if (!interruptIn) errors.push_back(where + "HID interface without an interrupt IN endpoint");
}
}  // namespace

bool decodeDeviceDescriptor(std::span<const uint8_t> d, usbSpeed_t speed, deviceDescriptor* out, usbErrors& errors) {
  // Must come first: the reads below go up to byte 17.
  if (d.size() < DEVICE_LENGTH) {
    errors.push_back("device descriptor: got " + std::to_string(d.size()) + " of 18 bytes");
    return false;
  }
  // A wrong bLength is only noted, since the 18 bytes are there to decode; a wrong type stops the
  // decoding because the fields would mean something else.
  if (d[0] != DEVICE_LENGTH) errors.push_back("device descriptor bLength " + std::to_string(d[0]) + " != 18");
  if (d[1] != DESC_DEVICE) {
    errors.push_back("device descriptor bDescriptorType " + std::to_string(d[1]) + " != 1");
    return false;
  }
  deviceDescriptor& o = *out;
  // Multi-byte fields are little-endian: bytes 0x00, 0x02 give 0x0200, which is USB 2.0.
  o.bcdUSB = loadLe16(&d[2]);
  o.cls = d[4];
  o.subclass = d[5];
  o.protocol = d[6];
  o.maxPacket0 = d[7];
  o.idVendor = loadLe16(&d[8]);
  o.idProduct = loadLe16(&d[10]);
  o.bcdDevice = loadLe16(&d[12]);
  o.iManufacturer = d[14];
  o.iProduct = d[15];
  o.iSerialNumber = d[16];
  o.numConfigurations = d[17];
  if (speed == usbSpeed_t::HIGH && o.bcdUSB < 0x0200)
    errors.push_back("device descriptor bcdUSB " + hex(o.bcdUSB, 4) + " at high speed (must be 0x0200 or more)");
  if (std::string p = usbMaxPacketProblem(speed, EP_CONTROL, o.maxPacket0); !p.empty())
    errors.push_back("device descriptor bMaxPacketSize0 " + p);
  // Without a configuration there is nothing to select, so the device is unusable although *out is
  // already filled in.
  if (o.numConfigurations == 0) {
    errors.push_back("device descriptor bNumConfigurations 0");
    return false;
  }
  return true;
}

// 0 can stand for failure because a usable total is at least 9.
uint16_t decodeConfigurationHeader(std::span<const uint8_t> d, uint8_t type, usbErrors& errors) {
  const std::string name = configName(type);
  if (d.size() < CONFIG_LENGTH) {
    errors.push_back(name + ": got " + std::to_string(d.size()) + " of 9 bytes");
    return 0;
  }
  if (d[0] != CONFIG_LENGTH) errors.push_back(name + " bLength " + std::to_string(d[0]) + " != 9");
  if (d[1] != type) {
    errors.push_back(name + " bDescriptorType " + std::to_string(d[1]) + " != " + std::to_string(type));
    return 0;
  }
  // The total includes this header. A keyboard-like set of configuration, interface, HID and one
  // endpoint descriptor has 9 + 9 + 9 + 7 = 34 bytes.
  const uint16_t total = loadLe16(&d[2]);
  if (total < CONFIG_LENGTH) {
    errors.push_back(name + " wTotalLength " + std::to_string(total) + " < 9");
    return 0;
  }
  return total;
}

bool decodeConfiguration(std::span<const uint8_t> d, uint8_t type, usbSpeed_t speed, cfgConfiguration* out,
                         usbErrors& errors) {
  const std::string name = configName(type);
  const uint16_t total = decodeConfigurationHeader(d, type, errors);
  if (total == 0) return false;
  // A mismatch is reported but does not stop the decoding; the walk below is bounded by the bytes
  // actually present, not by wTotalLength.
  if (d.size() != total) {
    errors.push_back(name + ": got " + std::to_string(d.size()) + " bytes, wTotalLength " + std::to_string(total));
    if (d.size() < CONFIG_LENGTH) return false;
  }
  cfgConfiguration& c = *out;
  c.totalLength = total;
  c.numInterfaces = d[4];
  c.value = d[5];
  c.iConfiguration = d[6];
  c.attributes = d[7];
  c.maxPower = d[8];
  if (c.value == 0) errors.push_back(name + " bConfigurationValue 0 (0 means not configured)");
  if (!(c.attributes & 0x80)) errors.push_back(name + " bmAttributes " + hex(c.attributes, 2) + ": bit 7 must be set");
  if (c.attributes & 0x1F) errors.push_back(name + " bmAttributes " + hex(c.attributes, 2) + ": reserved bits 4..0 are set");

  const std::string set = type == 7 ? "other-speed configuration " : "";
  // Walk the descriptors that follow; their lengths must add up to what was read.
  size_t at = d[0] >= CONFIG_LENGTH ? d[0] : CONFIG_LENGTH;
  // The interface that endpoint and HID descriptors belong to: the last one seen, or null before
  // the first.
  cfgInterface* current = nullptr;
  // Distinct interface numbers, kept apart from the list because alternate settings repeat a
  // number.
  std::set<uint8_t> numbers;
  while (at < d.size()) {
    const uint8_t len = d[at];
    // A length of 0 would keep the loop at the same offset for ever, and the type byte read below
    // needs at least 2.
    if (len < 2) {
      errors.push_back(name + ": descriptor at offset " + std::to_string(at) + " has bLength " + std::to_string(len));
      return false;
    }
    // Ending exactly at the end is fine: in a 34-byte set, 7 bytes at offset 27 fit, and 8 would
    // not.
    if (at + len > d.size()) {
      errors.push_back(name + ": descriptor at offset " + std::to_string(at) + " (type " + hex(d[at + 1], 2) +
                       ", bLength " + std::to_string(len) + ") runs past the " + std::to_string(d.size()) +
                       " bytes of the set");
      return false;
    }
    const std::span<const uint8_t> desc = d.subspan(at, len);
    // Built before the switch, so for an interface descriptor it still names the previous
    // interface, as the endpoint count check there needs.
    const std::string where = current ? set + "interface " + std::to_string(current->number) + " " : set;
    switch (desc[1]) {
      case DESC_INTERFACE: {
        if (len != INTERFACE_LENGTH)
          errors.push_back(name + ": interface descriptor bLength " + std::to_string(len) + " != 9");
        // A longer record is reported and still decoded from its first 9 bytes; a shorter one ends
        // the walk, as its fields cannot be read.
        if (len < INTERFACE_LENGTH) return false;
        // The previous interface's endpoint list is complete only once the next interface begins.
        if (current && current->endpoints.size() != current->numEndpoints)
          errors.push_back(where + "bNumEndpoints " +
                           std::to_string(current->numEndpoints) + " but " +
                           std::to_string(current->endpoints.size()) + " endpoint descriptors follow");
        cfgInterface i;
        i.number = desc[2];
        i.alternate = desc[3];
        i.numEndpoints = desc[4];
        i.cls = desc[5];
        i.subclass = desc[6];
        i.protocol = desc[7];
        i.iInterface = desc[8];
        numbers.insert(i.number);
        c.interfaces.push_back(i);
        // Set again after each push_back, which may move the vector's elements and leave the old
        // pointer dangling.
        current = &c.interfaces.back();
        break;
      }
      case DESC_ENDPOINT: {
        if (len != ENDPOINT_LENGTH)
          errors.push_back(name + ": endpoint descriptor bLength " + std::to_string(len) + " != 7");
        if (len < ENDPOINT_LENGTH) return false;
        if (!current) {
          errors.push_back(name + ": endpoint descriptor before any interface descriptor");
          // Leaves only the switch; the walk continues with the next descriptor.
          break;
        }
        cfgEndpoint ep{desc[2], desc[3], loadLe16(&desc[4]), desc[6]};
        checkEndpoint(ep, speed, where, errors);
        // Compared before the new endpoint is added, so it cannot match itself. The direction bit
        // is part of the address, so 0x81 and 0x01 may coexist. A duplicate is reported but kept.
        for (const cfgEndpoint& other : current->endpoints)
          if (other.address == ep.address) errors.push_back(where + "endpoint " + hex(ep.address, 2) + " appears twice");
        current->endpoints.push_back(ep);
        break;
      }
      case DESC_HID: {
        if (!current || current->cls != CLASS_HID) {
          errors.push_back(name + ": HID descriptor outside a HID interface");
          break;
        }
        if (!current->endpoints.empty()) errors.push_back(where + "HID descriptor after the endpoint descriptors");
        // Nine bytes are the least that hold one class descriptor entry, and the reads below go up
        // to byte 8. Leaving here keeps hasHid false, so checkHidInterface may report a missing
        // HID descriptor as well.
        if (len < HID_BASE_LENGTH + 3) {
          errors.push_back(where + "HID descriptor bLength " + std::to_string(len) + " < 9");
          break;
        }
        const uint8_t count = desc[5];
        if (count == 0) errors.push_back(where + "HID descriptor lists no class descriptors");
        // One listed class descriptor makes 6 + 3 = 9 bytes, two make 12.
        if (len != HID_BASE_LENGTH + 3u * count)
          errors.push_back(where + "HID descriptor bLength " + std::to_string(len) + " != " +
                           std::to_string(HID_BASE_LENGTH + 3u * count) + " for " + std::to_string(count) +
                           " class descriptor(s)");
        current->hasHid = true;
        current->bcdHID = loadLe16(&desc[2]);
        current->country = desc[4];
        // Only the first entry is looked at, so the report length can come from no other.
        if (desc[6] != DESC_REPORT)
          errors.push_back(where + "HID descriptor's first class descriptor has type " + hex(desc[6], 2) +
                           ", not a report descriptor (0x22)");
        else
          current->reportLength = loadLe16(&desc[7]);
        if (desc[6] == DESC_REPORT && current->reportLength == 0)
          errors.push_back(where + "HID descriptor lists a report descriptor of 0 bytes");
        break;
      }
      // Standard descriptors that do not belong inside a configuration set (2 and 7 are the
      // configuration types themselves). They are reported and stepped over.
      case DESC_DEVICE:
      case 2:
      case DESC_STRING:
      case DESC_QUALIFIER:
      case 7:
        errors.push_back(name + ": a descriptor of type " + std::to_string(desc[1]) + " inside the set at offset " +
                         std::to_string(at));
        break;
      default: break;  // class- and vendor-specific descriptors are skipped
    }
    // Steps by the record's own bLength, even if it differs from the standard size, so that the
    // next record is found where this one says it ends.
    at += len;
  }
  // The same count check for the last interface, which no further interface descriptor follows.
  if (current && current->endpoints.size() != current->numEndpoints)
    errors.push_back(set + "interface " + std::to_string(current->number) + " bNumEndpoints " +
                     std::to_string(current->numEndpoints) + " but " + std::to_string(current->endpoints.size()) +
                     " endpoint descriptors follow");
  // Interface 0 with alternate settings 0 and 1 gives two entries in c.interfaces but counts once
  // here.
  if (numbers.size() != c.numInterfaces)
    errors.push_back(name + " bNumInterfaces " + std::to_string(c.numInterfaces) + " but " +
                     std::to_string(numbers.size()) + " interfaces are described");
  for (const cfgInterface& i : c.interfaces)
    if (i.cls == CLASS_HID) checkHidInterface(i, set + "interface " + std::to_string(i.number) + " ", errors);
  // True means the walk reached the end of the set; violations may still have been reported.
  return true;
}

// Fills in no structure: the findings are its only result. Only a short record stops it; a wrong
// length or type is noted and the remaining fields are still checked.
void checkDeviceQualifier(std::span<const uint8_t> d, usbSpeed_t otherSpeed, const deviceDescriptor& dev,
                          usbErrors& errors) {
  if (d.size() < QUALIFIER_LENGTH) {
    errors.push_back("device qualifier: got " + std::to_string(d.size()) + " of 10 bytes");
    return;
  }
  if (d[0] != QUALIFIER_LENGTH) errors.push_back("device qualifier bLength " + std::to_string(d[0]) + " != 10");
  if (d[1] != DESC_QUALIFIER) errors.push_back("device qualifier bDescriptorType " + std::to_string(d[1]) + " != 6");
  if (loadLe16(&d[2]) < 0x0200) errors.push_back("device qualifier bcdUSB " + hex(loadLe16(&d[2]), 4) + " < 0x0200");
  if (loadLe16(&d[2]) != dev.bcdUSB)
    errors.push_back("device qualifier bcdUSB " + hex(loadLe16(&d[2]), 4) + " differs from the device's " + hex(dev.bcdUSB, 4));
  // Judged by the rules of the other speed, because that is the operation the qualifier describes.
  if (std::string p = usbMaxPacketProblem(otherSpeed, EP_CONTROL, d[7]); !p.empty())
    errors.push_back("device qualifier bMaxPacketSize0 " + p);
  if (d[8] == 0) errors.push_back("device qualifier bNumConfigurations 0");
  if (d[9] != 0) errors.push_back("device qualifier bReserved " + std::to_string(d[9]) + " != 0");
}

// Ids are appended without clearing the vector, so it must come in empty for the check for no
// language to tell about this descriptor.
bool decodeLanguages(std::span<const uint8_t> d, std::vector<uint16_t>* languages, usbErrors& errors) {
  if (d.size() < 2 || d[1] != DESC_STRING) {
    errors.push_back("string descriptor 0 (languages): not a string descriptor");
    return false;
  }
  if (d[0] != d.size()) {
    errors.push_back("string descriptor 0 (languages) bLength " + std::to_string(d[0]) + " but " +
                     std::to_string(d.size()) + " bytes were sent");
  }
  if (d[0] % 2) errors.push_back("string descriptor 0 (languages) bLength " + std::to_string(d[0]) + " is odd");
  // Bounded by both the bytes sent and bLength, whichever is smaller. The four bytes 04 03 09 04
  // give one id, 0x0409.
  for (size_t i = 2; i + 1 < d.size() && i + 1 < d[0]; i += 2) languages->push_back(loadLe16(&d[i]));
  if (languages->empty()) {
    errors.push_back("string descriptor 0 lists no language");
    return false;
  }
  return true;
}

bool decodeString(std::span<const uint8_t> d, uint8_t index, std::string* text, usbErrors& errors) {
  const std::string name = "string descriptor " + std::to_string(index);
  if (d.size() < 2 || d[1] != DESC_STRING) {
    errors.push_back(name + ": not a string descriptor");
    return false;
  }
  if (d[0] != d.size())
    errors.push_back(name + " bLength " + std::to_string(d[0]) + " but " + std::to_string(d.size()) + " bytes were sent");
  if (d[0] % 2) errors.push_back(name + " bLength " + std::to_string(d[0]) + " is odd");
  // Takes the smaller of the two lengths and rounds it down to even, so half a UTF-16 unit at the
  // end is dropped: 7 becomes 6.
  const size_t end = std::min<size_t>(d.size(), d[0]) & ~size_t{1};
  text->clear();
  for (size_t i = 2; i + 1 < end; i += 2) {
    uint32_t cp = loadLe16(&d[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // With no unit left, 0 stands in for the low half and fails the range test, so a high
      // surrogate at the end counts as unpaired.
      const uint16_t low = i + 3 < end ? loadLe16(&d[i + 2]) : 0;
      if (low < 0xDC00 || low > 0xDFFF) {
        errors.push_back(name + ": unpaired UTF-16 high surrogate at byte " + std::to_string(i));
        // Becomes the Unicode replacement character. Only this unit is consumed, so the one after
        // it is decoded on its own.
        cp = 0xFFFD;
      } else {
        // Each half carries ten bits: 0xD83D, 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        // Skips the low half, on top of the loop's own step.
        i += 2;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      errors.push_back(name + ": unpaired UTF-16 low surrogate at byte " + std::to_string(i));
      cp = 0xFFFD;
    }
    // UTF-8 in one to four bytes by size: 0xE9 becomes 0xC3, 0xA9. Unpaired surrogates were
    // replaced above, so none is encoded here.
    if (cp < 0x80) {
      *text += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *text += static_cast<char>(0xC0 | (cp >> 6));
      *text += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *text += static_cast<char>(0xE0 | (cp >> 12));
      *text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *text += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *text += static_cast<char>(0xF0 | (cp >> 18));
      *text += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *text += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return true;
}
