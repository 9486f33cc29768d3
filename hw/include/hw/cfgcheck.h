// The checks a setting's value must pass before it is stored, the same for
// every way a value comes in: the web pages, SNMP sets, setup and the control
// tool. Values end up in generated system files (host names, community words,
// filter lists), so each kind of value admits only what its file can carry.
#pragma once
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
