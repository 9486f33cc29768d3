// The board simulator's control commands as data: what `boardctl help` lists
// and what both ends check a request against before it crosses the socket.
#pragma once
#include <span>
#include <string>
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
    {"picture", "FILE.png|FILE.anim|desktop|bordered|inset|colour-cal", "what the host's screen shows", 1, 1},
    {"mode", "WIDTHxHEIGHT[@HZ]", "switch the host's video mode", 1, 1},
    {"power", "on|off|cycle|reset", "switch or reset the host's power", 1, 1},
    {"button", "[MS]", "press the set-up button (held MS ms)", 0, 1},
    {"status", "", "report the board's state", 0, 0},
    {"config", "[KEY [VALUE]]", "list, show or set the unit's settings", 0, 2},
    {"eeprom", "status|erase|fault ...", "the configuration EEPROM and its faults", 1, 5},
    {"rtc", "status|lost", "the real-time clock, or lose its time", 1, 2},
    {"flash", "status|fault erase N|fault clear", "the flash partitions and faults", 1, 3},
    {"adc", "status|ideal-phase N|shift X Y|fault ...", "the video ADC's registers and faults", 1, 3},
    {"host-input", "", "print and clear what the host received", 0, 0},
    {"host-enum", "", "how the host enumerated the USB device", 0, 0},
    {"host-screen", "WIDTHxHEIGHT|auto", "fix the host's screen size, or follow its mode", 1, 1},
    {"host-leds", "NUM CAPS SCROLL", "the host sets its lock LEDs (each 0 or 1)", 3, 3},
    {"host-disk", "status|read|write|boot|mbr|lock|eject ...", "the host's view of the unit's USB disk", 0, 3},
    {"local-key", "KEYNAME [down|up]", "type on the unit's local PS/2 keyboard", 1, 2},
    {"local-mouse", "DX DY BUTTONS", "move the local PS/2 mouse (DY down)", 3, 3},
    {"ps2", "loopback|plug|unplug|host|hold|wire|state ...", "the PS/2 wiring and the host's controller", 1, 4},
    {"usbredir", "state|port full|high", "the USB port bridged to a virtual machine", 0, 2},
    {"osd", "FILE.png|--text|status|fault nack|fault clear", "what the local monitor shows; the OSD chip", 1, 2},
    {"usb-plug", "keyboard|mouse|tablet", "plug a device into the unit's USB port", 1, 1},
    {"usb-unplug", "N", "unplug the unit's USB device hiddevN", 1, 1},
    {"usb-key", "N KEYNAME [down|up]", "type on the unit's USB keyboard hiddevN", 2, 3},
    {"usb-move", "N X Y BUTTONS", "move the USB mouse (by X Y) or tablet (to X Y)", 4, 4},
    {"usb-devices", "", "the devices on the unit's USB port, their LEDs", 0, 0},
    {"usb", "loopback on [PORT]|loopback off|devices", "cable the USB device port to a host port", 1, 3},
    {"fpga", "fault atx on|off", "the FPGA's faults (ATX power control)", 3, 3},
    {"ipmi", "status|normal|wrong|absent|slow MS|fail|sensors|name|value|power ...", "the IPMI service and its faults", 1, 12},
    {"tavlo", "status|add|remove|type|output|fault|power|nvram|reset ...", "the Tavlo bus, its units and their faults", 1, 6},
    {"pwrunit", "attach|detach|status|outlet|trouble|current|fault ...", "the power unit on serial line 0", 1, 3},
    {"phy", "status|reset|link up|down|fail N|off", "eth0's PHY: link, loopback, faults", 1, 2},
    {"touch", "attach|detach|status|press X Y|release X Y|host-send T", "the touch screen on serial lines 0 and 1", 1, 3},
    {"lightpen", "plug|unplug|status|point X Y|reading ...|fault ...", "the lightpen adapter on the USB port", 1, 6},
};

// What `./unit ctl` runs itself, in the running unit's network or on its
// serial lines, rather than asking the board simulator; listed by help too.
inline constexpr controlCommand launcherCommands[] = {
    {"console", "[N]", "this terminal on serial line N; leave: Ctrl-]", 0, 1},
    {"snmp", "snmpwalk|snmpget|snmpset|... ARGS", "a net-snmp tool in the unit's network", 1, 99},
    {"connect", "[ARGS]", "the serial hub's connect tool, in the unit", 0, 99},
};

// The row for a command name, or nullptr.
inline const controlCommand* controlCommandFind(std::string_view name) {
  for (const controlCommand& c : controlCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// What `boardctl help` prints: one line per command (the board simulator's,
// then those `./unit ctl` runs itself), the summaries in one column; a command whose arguments do not fit before that column has its
// summary on the next line. No line is longer than 80 characters.
std::string controlHelpText();
