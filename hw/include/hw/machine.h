// What the unit's programs do to the machine they run on: restart it, set its
// clock, run commands that change it, and find the unit's own programs and
// serial lines. On the board each is done; under the board simulator the
// machine is the developer's own, so each change is recorded instead, one
// line per change in MACHINE_RECORD under the unit root, and the unit's own
// programs and serial lines are found where the simulator puts them. The
// build picks one implementation (hw/src/machine/board.cpp or sim.cpp).
#pragma once
#include <ctime>
#include <string>
#include <string_view>

// The simulated unit's record of what it did to the machine (a unit path).
inline constexpr const char* MACHINE_RECORD = "/var/log/machine-actions";

// Restarts the unit after `delaySeconds` (time for an answer or a message to
// get out). `by` names the program asking; the record line is "reboot BY".
void machineReboot(std::string_view by, int delaySeconds = 0);

// Sets the system clock (seconds since 1970); 0 or -1. Recorded as
// "clock SECONDS".
int machineSetClock(time_t when);

// Runs a shell command that changes the machine ("ifconfig eth0 down");
// recorded as the command itself.
void machineAction(std::string_view command);

// The command line for one of the unit's scripts or system tools ("fetch",
// "/etc/rc.network start"): absolute paths are unit paths, and under the
// simulator a stand-in the unit root provides in /bin is preferred. Otherwise
// the command as given (found on the search path).
std::string machineCommand(std::string_view command);

// The command line for one of the unit's own programs ("rfbs -b"): on the
// board from the search path; under the simulator a stand-in in the unit
// root's /bin, else the one built beside the calling program.
std::string machineProgram(std::string_view command);

// The file to open for the unit's serial line N: /dev/tts/N on the board; the
// simulator links its pseudo-terminals from the root's /dev-tts/N.
std::string machineSerialLine(int n);

// How long, in milliseconds, a reply on a serial line may pause before it is
// taken as ended: 100 on the board, where the device on the line answers at
// line speed; 1000 under the simulator, where the device is a model thread
// on a shared machine that the scheduler can hold up far longer.
int machineSerialReplySilenceMs();

// Makes the /setup flash area writable (true) or read-only again (false);
// 0 or -1. Under the simulator it is a plain folder, always writable.
int machineSetupWritable(bool writable);
