// The class-driver table: interface class -> driver.
#include "class_drivers.h"

namespace {
// Maps an interface class code to its driver's bind function; the lookup returns a pointer into
// this static table.
constexpr usbClassDriver classDrivers[] = {
    {0x03, "hid", hidBind},
    {0x08, "mass-storage", msBind},
};
}  // namespace

const usbClassDriver* usbClassDriverFor(uint8_t interfaceClass) {
  for (const usbClassDriver& d : classDrivers)
    if (d.interfaceClass == interfaceClass) return &d;
  return nullptr;
}
