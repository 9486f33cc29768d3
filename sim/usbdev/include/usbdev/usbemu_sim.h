// Loading the USB side of the board into the simulator: the device
// controller model and the usbemu driver module on top of it.
#pragma once
#include "usbdev/usbdev.h"

// Creates the controller model and loads the "usbemu" module (which maps the
// model and registers /dev/usbemu). 0, or a negative errno with nothing left
// loaded: -EEXIST when already loaded, the module's own result (-ENXIO) when
// it does not start.
int usbemuSimLoad(const usbdevConfig& cfg = {});
// Unloads the module and destroys the model; safe when nothing is loaded.
void usbemuSimUnload();
// The loaded model (its cable goes to the simulated host), or nullptr.
usbdevModel* usbemuSimModel();

// The driver's module record ("usbemu"), for loaders that load it themselves.
struct kModule;
extern const kModule usbemuKernelModule;
