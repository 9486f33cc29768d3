// The unit's own USB host ports as the board wires them: two host
// controllers (buses 1 and 2) with three ports brought out, and the
// production loopback cable from the unit's USB device port to one of them.
// A device on a port is enumerated by a USB host of the unit's own, its HID
// interfaces become hiddev nodes (fields from its report descriptor, events
// from its reports) and <root>/proc/bus/usb/devices lists it.
#pragma once
#include <string>
#include <vector>

#include "usbbus/usbbus.h"

struct usbHost;

inline constexpr int HOSTPORTS_COUNT = 3;  // the board's connectors, numbered from 1

// `deviceCable` is the cable of the unit's USB device port; `computer` the
// host computer's USB host, plugged into it while no loopback is in. Starts
// the ports' polling thread and writes the device list. false with *err.
bool hostPortsLoad(const std::string& root, usbCable_t* deviceCable, usbHost* computer, std::string* err);
// Gives the device port back to the host computer, stops the thread and
// removes the device list; safe when nothing is loaded.
void hostPortsUnload();

// Control commands (the words after "usb"):
//   loopback on [PORT]   cable the device port to host port PORT (1 to 3, default 1);
//                        answers once the port has enumerated what is attached
//   loopback off         the device port goes back to the host computer
//   devices              the device list as the unit's kernel shows it
bool hostPortsCommand(const std::vector<std::string>& args, std::string& text);
