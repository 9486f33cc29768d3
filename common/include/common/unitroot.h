// Where the unit's own files live. On the board every path is used as it is;
// on a development machine one environment variable names a folder that stands
// for the unit's "/", so that no program ever touches the machine's own files.
#pragma once
#include <string>
#include <string_view>

// Name of the environment variable holding the unit root ("" or unset: "/").
inline constexpr const char* UNIT_ROOT_ENV = "UNIT_ROOT";

// The unit root without a trailing slash ("" on a real unit).
const std::string& unitRoot();

// Maps an absolute unit path ("/var/sessions.bin") to the path to open.
// Relative paths are returned unchanged.
std::string unitPath(std::string_view path);

// Tests and the sandbox may change the root after start-up.
void unitRootSet(std::string_view root);

// Quotes one word for /bin/sh: 'text' with embedded quotes escaped.
std::string shellQuote(std::string_view word);
