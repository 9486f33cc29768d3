// The lightpen adapter on the unit's USB host port: a usbfs node
// "bus/usb/001/NNN" (device number counted up at every plug, as a USB host
// does) with <root>/proc/bus/usb/001 linking to that folder. The node reads
// as the device descriptor and takes the usbfs requests set configuration,
// set interface, claim interface and bulk transfers (endpoint 2 out, 0x81
// in). An unplugged adapter's node goes away and its open files fail with
// ENODEV.
//
// Messages: byte 0 length, byte 1 command, fields high byte first.
//   'v' -> {12,'V', FPGA number, revision letter, u32 version}
//   'o' -> {22,'O', button, clicks, edges, beams, V start, V end, H start, H end}
//          (the next scripted reading, else the real pen where it points;
//          clicks count the clicks since the last poll)
//   'm' -> {2,'!'}: the virtual pen (pressed, mode flags, V start/end, H start/end)
//   's' -> {2,'!'}: whether a remote user has control
//
// The real pen's geometry: a screen pixel (x, y) reads as H start
// LP_H0 + x * LP_SCALE_X / 100 + LP_LAG_H and V start LP_V0 + y + LP_LAG_V
// (the pen's detector sees the beam a little late); the virtual pen's H and
// V start are where the beam is, so the host sees it at
// x = (H start - LP_H0) * 100 / LP_SCALE_X, y = V start - LP_V0.
#pragma once
#include <string>
#include <vector>

inline constexpr int LP_VENDOR = 0x6969, LP_PRODUCT = 0x7373;
inline constexpr int LP_H0 = 200, LP_V0 = 30, LP_SCALE_X = 150, LP_LAG_H = 30, LP_LAG_V = 10;
inline constexpr int LP_LEN_H = 40, LP_LEN_V = 3;

// `root` is the unit root (for the proc link). Nothing is plugged yet.
bool lightpenModelLoad(const std::string& root, std::string* err);
void lightpenModelUnload();

// Control commands (the words after "lightpen"); true with the output, or
// false with the error in `text`:
//   plug | unplug | status
//   point X Y [click|press|release]   the real pen on the local monitor
//   reading HSTART HEND VSTART VEND [CLICKS]   a scripted raw reading for the next poll
//   fault read-error N | fault stale N | fault silent on|off
// status: "plugged P node NODE remote R pen X Y pressed B moves M polls O
// hstart H vstart V" (X Y where the host sees the virtual pen, H V its raw
// start counts; -1 before the first).
bool lightpenCommand(const std::vector<std::string>& args, std::string& text);
