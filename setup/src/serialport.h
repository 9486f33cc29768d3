// Which serial port a terminal is. On the board the lines are /dev/tts/N; the
// simulated board's lines are pseudo-terminals, and the sandbox names them
// with links <root>/dev-tts/N to the pseudo-terminal's device.
#pragma once
#include <string>

// The terminal's name as the unit knows it ("/dev/tts/N", or the system's
// name of a terminal that is none of the unit's lines; "" for no terminal).
std::string serialTerminalName(int fd);
// The number after "/dev/tts/" in the name; 0 when there is none.
int serialPortNumber(const char* ttyName);
