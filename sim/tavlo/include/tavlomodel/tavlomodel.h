// The Tavlo bus as its outside driver shows it ("/dev/tavlo", requests of
// tavlo/tavlo.h) and up to 20 remote serial units on it, each with a serial
// number, a bus address, 64 bytes of stored settings and the bytes waiting at
// and sent out of its RS-232 port. The units answer the hub's frames the way
// their firmware does; faults make them (or the bus) misbehave on purpose.
// State is guarded by the big lock (kIrqGuard).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

inline constexpr int TAVLO_MAX_UNITS = 20;
inline constexpr int TAVLO_NVRAM_SIZE = 64;

// Registers "/dev/tavlo" with an empty, powered bus. 0 or a negative errno.
int tavloModelLoad();
bool tavloModelLoad(std::string* err);
// Removes the node and every unit.
void tavloModelUnload();
// No units, no faults, power on, counters cleared.
void tavloReset();

// A new unit (no address, settings memory erased to 0xFF). 0, or -1 when the
// serial is already on the bus or 20 units are.
int tavloAddUnit(uint64_t serial);
int tavloRemoveUnit(uint64_t serial);  // 0 or -1 (no such unit)

// Faults. A count of -1 keeps the fault on until it is cleared (count 0);
// a positive count affects that many occasions and then ends. The first
// `skip` occasions pass unharmed (a unit's occasions are its replies; for
// NoNode the "N" frames for it; for NoEcho the frames sent).
enum class tavloFault {
  NoEcho,    // bus: the transmitter does not hear its own frames
  BadCheck,  // unit: its replies carry wrong check bytes
  BadSeq,    // unit: its replies carry another sequence byte than the request's
  Lost,      // unit: its replies never reach the bus
  NoNode,    // unit: it never takes the address it is given (and never says "K")
};
// serial is ignored for NoEcho. 0, or -1 (no such unit, or a unit fault for the bus).
int tavloSetFault(tavloFault fault, uint64_t serial, int count, int skip = 0);

// The bus supply: off stands for a failed supply (units lose power and their
// addresses; TAVLO_POWER_ON cannot bring it back until it is on again).
void tavloSetPower(bool on);

// Bytes arriving at a unit's RS-232 port, for the hub to collect. 0 or -1.
int tavloUnitType(uint64_t serial, const std::string& bytes);
// What the unit's RS-232 port sent out (bytes of "2" data messages) and the
// non-zero control bytes it received, both taken (cleared). false: no such unit.
bool tavloUnitOutput(uint64_t serial, std::string* bytes, std::vector<int>* controls);
// The unit's bus address (0: none) and stored settings. false: no such unit.
bool tavloUnitState(uint64_t serial, int* node, std::vector<uint8_t>* nvram);
// Replaces the unit's stored settings (at most 64 bytes, the rest 0xFF). 0 or -1.
int tavloUnitSetNvram(uint64_t serial, const std::vector<uint8_t>& bytes);

// Control command "tavlo" (its words after the name):
//   status | reset | add SERIAL | remove SERIAL | power on|off
//   fault bus noecho on|off|N [after K] | fault SERIAL badcheck|badseq|lost|nonode on|off|N [after K]
//   type SERIAL TEXT (\r \n \t \\ \xHH escapes) | output SERIAL | nvram SERIAL [HEX|erase]
// SERIAL: up to 16 hexadecimal digits.
bool tavloCommand(const std::vector<std::string>& args, std::string& text);
