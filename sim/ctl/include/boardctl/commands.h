// The board simulator's control commands as data: what `boardctl help` lists
// and what both ends check a request against before it crosses the socket.
#pragma once
#include <span>
#include <string_view>

struct controlCommand {
  std::string_view name;
  std::string_view usage;    // the arguments, as shown by help
  std::string_view summary;  // one line
  int minArgs;
  int maxArgs;
};

// Later hardware adds its rows here (what the host received, local keyboard,
// OSD picture, faults, ...); the daemon registers a handler for each name.
inline constexpr controlCommand controlCommands[] = {
    {"help", "", "list the commands", 0, 0},
    {"picture", "FILE.png", "show this picture on the host's screen", 1, 1},
    {"mode", "WIDTHxHEIGHT@HZ", "switch the host's video mode", 1, 1},
    {"power", "on|off|cycle|reset", "switch or reset the host's power", 1, 1},
    {"button", "", "press the set-up button", 0, 0},
    {"status", "", "report the board's state", 0, 0},
    {"eeprom", "status|erase|fault refuse K|fault corrupt [ADDR]|fault clear", "the configuration EEPROM's state and faults", 1, 4},
    {"rtc", "status|lost", "the real-time clock's state, or make it lose its time", 1, 2},
    {"flash", "status|fault erase N|fault clear", "the flash partitions and faults", 1, 3},
    {"adc", "status|exact|ideal-phase N|auto|shift X Y|fault nack|fault clear", "the video ADC's registers, sampling and faults", 1, 3},
    {"host-input", "", "print and clear what the host computer received", 0, 0},
    {"host-enum", "", "print how the host enumerated the USB device", 0, 0},
    {"host-screen", "WIDTHxHEIGHT", "set the host's screen size for pointer scaling", 1, 1},
    {"host-leds", "NUM CAPS SCROLL", "the host sets its keyboard lock LEDs (each 0 or 1) on USB and PS/2", 3, 3},
    {"host-disk", "status|read LBA COUNT|write LBA HEXBYTES|boot|mbr|lock on|off|eject",
     "the host's mass-storage driver: medium, blocks read and written, boot sector", 0, 3},
    {"local-key", "KEYNAME [down|up]", "type on the unit's local PS/2 keyboard", 1, 2},
    {"local-mouse", "DX DY BUTTONS", "move the unit's local PS/2 mouse (DY positive downward)", 3, 3},
    {"ps2", "loopback on|off|unplug kbd|mouse|plug kbd|mouse|host ...|hold PORT on|off|wire kbd|mouse|state",
     "the PS/2 wiring, the host's PS/2 controller and faults", 1, 4},
};

// The row for a command name, or nullptr.
inline const controlCommand* controlCommandFind(std::string_view name) {
  for (const controlCommand& c : controlCommands)
    if (c.name == name) return &c;
  return nullptr;
}
