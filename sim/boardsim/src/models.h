// The hardware models the daemon hosts, loaded in module order at start-up and
// unloaded in reverse at the end, and the control commands they answer.
#pragma once
#include <string>

#include "control_server.h"

struct boardOptions {
  std::string root;
  std::string picture;  // "" = the model's built-in test screen
  std::string mode;     // "" = the model's default
  bool hostOs = false;  // the host's operating system sets up its PS/2 devices after power-on
  int serial = -1;      // the FPGA's serial number (-1 = the model's default)
  // Not empty: the USB device is driven by a virtual machine connecting to
  // this socket (QEMU usb-redir) instead of the simulated host computer.
  std::string usbRedirSocket;
  bool usbRedirFullSpeed = false;  // the virtual machine's port is a USB 1.1 one
};

// Creates every model and loads its module; false with *err on the first failure
// (what was loaded before it is unloaded again).
bool boardLoad(const boardOptions& opt, std::string* err);
// Unloads in reverse order; safe to call when nothing is loaded.
void boardUnload();
// Handlers for the control commands, acting on the loaded models.
controlTable boardCommands();
