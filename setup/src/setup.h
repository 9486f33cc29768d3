// The roles of the setup program, each callable on its own (main dispatches
// the command line to them; the tests call them in-process).
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "hw/machine.h"

// ---- one-shot modes of the start-up scripts ----
// Clock to system time, configuration and generated files, USB personality. 0.
int bootApply();
// Load, save, regenerate the files without the network script; 99 when the save fails.
int writeConfigFiles();
// Zeroes the start of the EEPROM; 0, or 1 after "EEPROM wipe failed.".
int wipeEeprom();
// With DHCP on, takes over the lease into the static keys and saves. 0.
int copyDhcpLease();
// Load the configuration and apply the link speeds. 0.
int applyLinkSpeeds();
// The usage text on standard error for the program named argv0.
void printUsage(const char* argv0);
// The whole command line; the program's exit status.
int setupMain(int argc, char** argv);

// Restarts the machine (done on the board, recorded under the simulator).
inline void unitReboot() { machineReboot("setup"); }

// ---- SNMP pass-persist back-end ----
// Serves requests from in to out until end of input. 0.
int snmpServe(FILE* in, FILE* out);
// Guard values a set of the reboot and network-restart objects must carry.
inline constexpr int32_t SNMP_REBOOT_GUARD = 1970834253;
inline constexpr int32_t SNMP_RESTART_GUARD = 1382380871;
// The most user rows the unit keeps (user numbers 0 .. SNMP_MAX_USERS-1).
inline constexpr int SNMP_MAX_USERS = 32;
// 1 when a user name may be stored: trimmed, not empty, at most 31 characters,
// no ':' and no control character (a name becomes a password-file field).
int userNameIsValid(const char* name);

// 1 when the whole text is an IPv4 dotted quad (the library's reader stops
// at the first character that does not fit and takes what came before).
int isDottedQuad(const char* text);

// ---- version report and self tests ----
int versionReport(FILE* out);
// Runs one self test by name; prints PASSED/FAILED; the test's result.
int selfTest(const char* name);

// ---- serial lines ----
// Bytes that start a PPP link control frame; 1 when the byte completes one.
struct pppDetector_t {
  int state = 0;
};
int pppFrameDetect(pppDetector_t& detector, uint8_t byte);
struct termios;
// Speed and character format of a reserved line from its text ("9600 8N1").
void doReservedPortSetup(const char* setting, struct termios* tio);
// The getty of serial port n; returns when the menu may start.
void gettyLoop(int port, const char* ttyName);
// Starts serial IPMI on port n (see the getty); returns when it did not.
void startIPMI(int force, int port, const char* ttyName);

// ---- network menu ----
// Runs the menu on standard input and output until Q; the exit status.
int networkMenu();
