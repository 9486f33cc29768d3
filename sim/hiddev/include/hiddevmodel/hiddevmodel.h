// USB keyboards, mice and tablets plugged into the unit's own USB host port,
// as the kernel's hiddev interface shows them: nodes "usb/hid/hiddevN" that
// deliver 8-byte events and answer the report, field and usage requests
// (HIDIOCGREPORTINFO, HIDIOCGFIELDINFO, HIDIOCGUCODE, HIDIOCGUSAGE,
// HIDIOCSUSAGE, HIDIOCSREPORT). An unplugged device's node goes away and
// its open files read EIO.
#pragma once
#include <linux/hiddev.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr int HIDDEV_SLOTS = 32;

// Interface: a HID interface of a device cabled to one of the unit's host
// ports (see hostports.h); its fields come from its report descriptor.
enum class hiddevKind { Keyboard, Mouse, Tablet, Interface };
inline constexpr int HIDDEV_TABLET_MAX = 32767;  // the tablet's X and Y logical maximum

int hiddevModelLoad();
bool hiddevModelLoad(std::string* err);
void hiddevModelUnload();  // unplugs everything

// Plugs a device into the lowest free slot: its index, or -1 (all taken).
int hiddevPlug(hiddevKind kind);

// One field as the kernel keeps it: a variable field has one usage per value,
// an array field the usages its values select. flags: HID_FIELD_* bits.
struct hiddevField {
  uint32_t reportType;  // HID_REPORT_TYPE_INPUT, _OUTPUT or _FEATURE
  uint32_t reportId;
  std::vector<uint32_t> usages;
  int32_t logicalMin, logicalMax;
  uint32_t flags;
};
// Plugs a HID interface with these fields (in report-descriptor order); its
// index, or -1 (all taken).
int hiddevPlugInterface(const std::vector<hiddevField>& fields);
// Queues events as the kernel's HID core hands them on (usage, value), and
// keeps each as the current value of that usage. 0, or -1 for no device.
int hiddevEvents(int index, std::span<const hiddev_event> events);
// 0, or -1 when nothing is plugged there.
int hiddevUnplug(int index);
// Queues events as the device reports them. A key is a keyboard-page usage;
// a move is relative (mouse) or absolute (tablet); buttons bit 0 left,
// 1 right, 2 middle (only changed buttons are reported). 0 or -1.
int hiddevKey(int index, int usage, bool down);
int hiddevMove(int index, int x, int y, int wheel, int buttons);
// The LED bits the unit last sent a keyboard (bit 0 Num Lock ...), or -1.
int hiddevLeds(int index);

// Control commands (the command name first):
//   usb-plug keyboard|mouse|tablet | usb-unplug N | usb-key N KEYNAME [down|up]
//   usb-move N X Y BUTTONS | usb-devices
bool hiddevCommand(const std::vector<std::string>& args, std::string& text);
