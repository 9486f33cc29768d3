// The daemon's loader for the USB device side: model first, then the driver
// module that maps it; unloaded in reverse.
#include "usbdev/usbemu_sim.h"

#include <cerrno>

#include "ksvc/ksvc.h"



namespace {
usbdevModel* model = nullptr;
}

int usbemuSimLoad(const usbdevConfig& cfg) {
  if (model) return -EEXIST;
  model = usbdevCreate(cfg);
  if (!model) return -EEXIST;
  if (int rc = ksvcLoadModule(&usbemuKernelModule); rc != 0) {
    usbdevDestroy(model);
    model = nullptr;
    return rc;
  }
  return 0;
}

void usbemuSimUnload() {
  if (!model) return;
  ksvcUnloadModule(usbemuKernelModule.name);
  usbdevDestroy(model);
  model = nullptr;
}

usbdevModel* usbemuSimModel() { return model; }
