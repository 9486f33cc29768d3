// `boardctl config`: the unit's settings, read and saved the way the unit's
// own programs do it (the configuration library), from inside the unit's
// sandbox so that the save reaches the EEPROM behind the unit's device files.
#pragma once
#include <string>
#include <vector>

// args: none (list every setting), KEY (show one) or KEY VALUE (set and save).
// Prints the result; returns the tool's exit status.
int unitConfigCommand(const std::string& root, const std::vector<std::string>& args);
