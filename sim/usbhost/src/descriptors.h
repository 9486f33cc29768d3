// Standard descriptors as the host decodes them, each decoder checking the
// record against USB 2.0 (and HID 1.11 for the HID descriptor) and adding a
// readable sentence to `errors` for every violation.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/byteorder.h"
#include "usbbus/usbbus.h"

using usbErrors = std::vector<std::string>;

struct deviceDescriptor {
  uint16_t bcdUSB = 0;
  uint8_t cls = 0, subclass = 0, protocol = 0, maxPacket0 = 0;
  uint16_t idVendor = 0, idProduct = 0, bcdDevice = 0;
  uint8_t iManufacturer = 0, iProduct = 0, iSerialNumber = 0, numConfigurations = 0;
};

struct cfgEndpoint {
  uint8_t address, attributes;
  uint16_t maxPacket;
  uint8_t interval;
};

struct cfgInterface {
  uint8_t number = 0, alternate = 0, numEndpoints = 0, cls = 0, subclass = 0, protocol = 0, iInterface = 0;
  bool hasHid = false;
  uint16_t bcdHID = 0;
  uint8_t country = 0;
  uint16_t reportLength = 0;  // of the report descriptor the HID descriptor lists
  std::vector<cfgEndpoint> endpoints;
};

struct cfgConfiguration {
  uint16_t totalLength = 0;
  uint8_t numInterfaces = 0, value = 0, iConfiguration = 0, attributes = 0, maxPower = 0;
  std::vector<cfgInterface> interfaces;
};

// The full 18-byte device descriptor; false when it cannot be used at all.
bool decodeDeviceDescriptor(std::span<const uint8_t> d, usbSpeed_t speed, deviceDescriptor* out, usbErrors& errors);
// The 9-byte header of a configuration (type 2) or other-speed configuration
// (type 7): wTotalLength, or 0 when the header is unusable.
uint16_t decodeConfigurationHeader(std::span<const uint8_t> d, uint8_t type, usbErrors& errors);
// The whole set of wTotalLength bytes, with every interface, endpoint and HID
// descriptor checked for `speed` (the speed the set describes).
bool decodeConfiguration(std::span<const uint8_t> d, uint8_t type, usbSpeed_t speed, cfgConfiguration* out,
                         usbErrors& errors);
// The device qualifier, which describes the device at `otherSpeed`.
void checkDeviceQualifier(std::span<const uint8_t> d, usbSpeed_t otherSpeed, const deviceDescriptor& dev,
                          usbErrors& errors);
// String descriptor zero: the language ids.
bool decodeLanguages(std::span<const uint8_t> d, std::vector<uint16_t>* languages, usbErrors& errors);
// String descriptor `index`: UTF-16LE text converted to UTF-8.
bool decodeString(std::span<const uint8_t> d, uint8_t index, std::string* text, usbErrors& errors);

