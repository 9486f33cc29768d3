// The checks a setting's value must pass before it is stored, the same for
// every way a value comes in: the web pages, SNMP sets, setup and the control
// tool. Values end up in generated system files (host names, community words,
// filter lists), so each kind of value admits only what its file can carry.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Letters, digits and "-./+_=:" only (host names, domains, host-or-address).
bool cfgTextIsHostName(std::string_view text);
// Printable, no blank, quote, backslash, backquote or dollar (one word in a file).
bool cfgTextIsPlainWord(std::string_view text);
// Any control character, NUL included.
bool cfgTextHasControl(std::string_view text);
// A user name: 1 to 31 characters, no colon, no control character, no blank
// at either end (names go into the password file and the session table).
bool cfgTextIsUserName(std::string_view text);

// Null when `value` suits the text setting `key`, else the reason, a sentence
// fit to show the user. Every value is refused with a control character; the
// keys that go into system files have their own rule (host names, words,
// address lists, "user_<n>_name"). Address-valued settings stored as numbers
// are checked by parsing the address instead.
const char* cfgCheckValue(std::string_view key, std::string_view value);

// Whether one of the unit's programs reads this key (exact case), numbered
// families ("user_3_name", "radiusServer2", "serial1") included.
bool cfgIsKnownKey(std::string_view key);
// The known key closest to the given one (case first, then spelling).
std::string cfgNearestKey(std::string_view key);

// A value as a tool that sets any key takes it, turned into what is stored:
// an address key takes a dotted quad and stores its number, a port
// 0..65535, a switch ("...Enable", "...Disable") 0 or 1, any other key a
// text that passes cfgCheckValue.
struct cfgValueCheck {
  std::string problem;  // "" when the value suits the key
  bool isNumber = false;
  uint32_t number = 0;  // what is stored when isNumber
};
cfgValueCheck cfgCheckSetting(const std::string& key, const std::string& value);
