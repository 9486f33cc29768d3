// The simulated outside power unit: eight switched outlets behind a serial
// line. It answers on a pseudo-terminal that stands for the unit's first
// serial port (<root>/dev-tts/0 links to it while it is attached).
#pragma once
#include <string>
#include <vector>

// Remembers the root; the unit is attached by the control command.
bool pwrUnitModelLoad(const std::string& root, std::string* err);
// Detaches the unit and stops its thread.
void pwrUnitModelUnload();

// Control command (the words after "pwrunit"): true with the output in
// `text`, or false with the error in `text`.
//   attach | detach | status | outlet N on|off | trouble N on|off |
//   current TENTHS | fault none|silent|noprompt|noack|nocurrent|noequals|short|jump|garble
bool pwrUnitCommand(const std::vector<std::string>& args, std::string& text);
