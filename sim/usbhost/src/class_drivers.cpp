// The class-driver table: interface class -> driver. Mass storage (class 8,
// bulk-only transport with SCSI) gets its row when its driver exists.
#include "class_drivers.h"

namespace {
constexpr usbClassDriver classDrivers[] = {
    {0x03, "hid", hidBind},
};
}  // namespace

const usbClassDriver* usbClassDriverFor(uint8_t interfaceClass) {
  for (const usbClassDriver& d : classDrivers)
    if (d.interfaceClass == interfaceClass) return &d;
  return nullptr;
}
