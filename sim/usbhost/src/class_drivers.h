// Class drivers, chosen by interface class once the device is configured.
#pragma once
#include <memory>

#include "descriptors.h"
#include "host_internal.h"

struct usbClassDriver {
  uint8_t interfaceClass;
  const char* name;
  // Takes over one interface (alternate setting 0) of the configuration just
  // set, filling in what host-enum shows about it; nullptr when it cannot
  // drive it (the reasons are in the host's errors).
  std::unique_ptr<usbBoundInterface> (*bind)(usbHost& h, const cfgInterface& i, usbEnumInterface& shown);
};

// The driver for an interface class, or nullptr.
const usbClassDriver* usbClassDriverFor(uint8_t interfaceClass);

// The HID class driver (hid_class.cpp).
std::unique_ptr<usbBoundInterface> hidBind(usbHost& h, const cfgInterface& i, usbEnumInterface& shown);
// The mass-storage class driver: bulk-only transport with SCSI (msc_class.cpp).
std::unique_ptr<usbBoundInterface> msBind(usbHost& h, const cfgInterface& i, usbEnumInterface& shown);
