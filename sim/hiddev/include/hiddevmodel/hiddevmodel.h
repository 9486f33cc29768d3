// USB keyboards, mice and tablets plugged into the unit's own USB host port,
// as the kernel's hiddev interface shows them: nodes "usb/hid/hiddevN" that
// deliver 8-byte events and answer the report, field and usage requests
// (HIDIOCGREPORTINFO, HIDIOCGFIELDINFO, HIDIOCGUCODE, HIDIOCGUSAGE,
// HIDIOCSUSAGE, HIDIOCSREPORT). An unplugged device's node goes away and
// its open files read EIO.
#pragma once
#include <string>
#include <vector>

inline constexpr int HIDDEV_SLOTS = 32;

enum class hiddevKind { Keyboard, Mouse, Tablet };
inline constexpr int HIDDEV_TABLET_MAX = 32767;  // the tablet's X and Y logical maximum

int hiddevModelLoad();
bool hiddevModelLoad(std::string* err);
void hiddevModelUnload();  // unplugs everything

// Plugs a device into the lowest free slot: its index, or -1 (all taken).
int hiddevPlug(hiddevKind kind);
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
