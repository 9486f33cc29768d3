// The interactive side of the hub: the terminal client that reaches a unit's
// serial port through its socket (with its menu behind Ctrl-_), the unit
// list, and the program's command line.
#pragma once
#include "hw/unittable.h"

inline constexpr unsigned char TERMINAL_MENU_KEY = 0x1F;  // Ctrl-_
inline constexpr int TERMINAL_MENU_WAIT_MS = 500;
// Exit status of -I when the terminal type is not the SSH front end's.
inline constexpr int EXIT_NOT_SSH_TERMINAL = 99;
// Exit status of -I for an account whose class may not use serial consoles.
inline constexpr int EXIT_CLASS_REFUSED = 77;
inline constexpr const char* SSH_TERM_PREFIX = "jta-ssh:";

// Runs a session with the unit on standard input and output. 0 at its end,
// -1 when the unit's socket could not be reached.
int rxTerminal(unitInfo_t* unit);
// With an identifier: the terminal client for that unit; without: the list.
int unitConnectOrList(const char* identifier);

// Whether the calling account's class may use the serial consoles (the
// administrator and user classes; not view-only accounts).
bool terminalClassAllowed();

// The whole program: `connect` when its name contains "connect", else the
// hub daemon and its one-shot commands. The exit status.
int sermuxMain(int argc, char** argv);
