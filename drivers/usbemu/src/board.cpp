// The one place where the board and the simulator differ for this driver:
// mapping the controller's and the GPIO's physical windows. On the board
// this is the kernel's ioremap; in the board simulator each hardware model
// publishes its register block as the inter-module symbol "iomem:<phys>",
// and readw/writew on the returned address reach the model.
#include <cstdio>

#include "usbemu_priv.h"

namespace usbemu {
namespace {
void symbolFor(unsigned long phys, char (&name)[24]) { snprintf(name, sizeof name, "iomem:%08lx", phys); }
}  // namespace

volatile uint8_t* ioremap(unsigned long phys, unsigned long) {
  char name[24];
  symbolFor(phys, name);
  return static_cast<volatile uint8_t*>(const_cast<void*>(inter_module_get(name)));
}

void iounmap(volatile uint8_t* addr, unsigned long phys) {
  if (!addr) return;
  char name[24];
  symbolFor(phys, name);
  inter_module_put(name);
}
}  // namespace usbemu
