// A second host side for the USB device controller model: instead of the
// simulated host computer, a virtual machine's USB host controller drives the
// device, through QEMU's usb-redir device. The bridge listens on a Unix
// socket that QEMU connects to (-chardev socket,path=...) and speaks the
// usbredir protocol as the side that owns the device: it reports the device
// and its endpoints, carries out the control, interrupt and bulk transfers
// the guest's drivers ask for transaction by transaction on the cable, and
// reports connects and disconnects of the device.
#pragma once
#include <string>
#include <vector>

#include "usbbus/usbbus.h"

struct usbRedirConfig {
  std::string socketPath;
  // The speed of the port the device is plugged into: HIGH (a USB 2.0 port:
  // the device runs at high speed when it can) or FULL (a 1.1 port).
  usbSpeed_t portSpeed = usbSpeed_t::HIGH;
};

struct usbRedirBridge;

// Plugs the bridge into the cable and starts its thread, listening on the
// socket. nullptr with *err when the socket cannot be made.
usbRedirBridge* usbRedirStart(usbCable_t* cable, const usbRedirConfig& cfg, std::string* err);
// Disconnects the peer, unplugs from the cable and stops the thread.
void usbRedirStop(usbRedirBridge* b);
// Moves the device to a port of another speed: the guest sees it unplugged
// and plugged in again.
void usbRedirSetPortSpeed(usbRedirBridge* b, usbSpeed_t speed);
// "key value" lines: peer, device, speed, address, configuration, counters
// of transfers and failures.
std::string usbRedirStateText(usbRedirBridge* b);

// The daemon's one bridge, on the device controller model's cable.
bool usbRedirLoad(usbCable_t* cable, const usbRedirConfig& cfg, std::string* err);
void usbRedirUnload();
usbRedirBridge* usbRedirLoaded();
// Control-tool command "usbredir": "state", or "port full|high". The text to
// print; errors start with "error: ".
std::string usbRedirCommand(const std::vector<std::string>& args);
