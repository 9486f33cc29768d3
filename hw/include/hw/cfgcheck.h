// Checks of single settings before they are stored: which keys the unit's
// programs read, and whether a value suits its key (the checks the web forms
// apply, shared with every other tool that sets values).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Text checks for settings that end up in generated files.
bool isHostName(const std::string& text);   // letters, digits and -./+_=:
bool isPlainWord(const std::string& text);  // printable, no blank or quote
bool textHasControl(const std::string& text);

// "" when the text suits the key (host names, address lists, communities,
// trap sinks, no control characters), else the reason shown to the user.
std::string cfgTextProblem(const std::string& key, const std::string& value);

// Whether one of the unit's programs reads this key (exact case), numbered
// families ("user_3_name", "radiusServer2", "serial1") included.
bool cfgIsKnownKey(std::string_view key);
// The known key closest to the given one (case first, then spelling).
std::string cfgNearestKey(std::string_view key);

// A value checked for its key and turned into what is stored: an address
// key takes a dotted quad and stores its number, a port 0..65535, a switch
// ("...Enable", "...Disable") 0 or 1, a text the checks above.
struct cfgValueCheck {
  std::string problem;  // "" when the value suits the key
  bool isNumber = false;
  uint32_t number = 0;  // what is stored when isNumber
};
cfgValueCheck cfgCheckValue(const std::string& key, const std::string& value);
