// The hub daemon's work on the serial-unit table (hw/unittable.h), which it
// owns as the server: scanning the bus and giving each unit a slot, the
// units' stored settings, the 200-line log ring of each unit, the terminal
// socket of each unit and its clients, polling the units for serial input,
// and the requests other processes post into the table. One pass of all of
// it is rxPoll, which the daemon's loop calls over and over.
#pragma once
#include <sys/types.h>

#include <cstdint>

#include "hw/unittable.h"

inline constexpr int UNIT_SCAN_SECONDS = 15;     // a rescan at least this often
inline constexpr uint32_t UNIT_MAX_FAILURES = 11;  // failed exchanges in a row before a unit is absent
inline constexpr int RX_POLLS_PER_PASS = 10;     // serial polls of one unit per pass
inline constexpr int RX_CLIENT_READ = 100;       // bytes taken from a client at a time
inline constexpr const char* RS232_SOCKET_FORMAT = "/var/run/rs232-%08x%08x";  // unit path

// Time of the last scan (seconds since 1970).
extern int64_t unitLastScan;

// A complete scan of the bus: readdress the units with slots, then discover
// and address the new ones. With `initial` every slot in use starts absent.
void unitScan(bool initial);
// A slot for a unit just discovered: the first free one, else the first one
// whose unit is absent (that unit is dropped). A full table of present units
// keeps its assignments: -1, and the newcomer stays without an address.
int unitAlloc(uint32_t serialHigh, uint32_t serialLow);
// The address of slot k.
inline uint8_t unitNode(int slot) { return static_cast<uint8_t>(16 + slot); }
int unitSlot(const unitInfo_t* unit);

void unitDefaultNV(unitInfo_t* unit);
// Reads the unit's settings; an erased memory gets the defaults written.
int unitReadNV(unitInfo_t* unit);
int unitWriteNV(unitInfo_t* unit);
// Runs the outside `ipmi` program for a unit with valid settings in IPMI
// mode and waits for it: "ipmi -R SERIAL -1 SOCKET -p -", the password as one
// line on its standard input. 0, or -1 (not in IPMI mode, or the program
// failed: "Unable to start an IPMI process." logged).
int unitStartIpmi(unitInfo_t* unit);

// Appends to the log ring: serial bytes (event false) or an event line.
void rxLogData(unitInfo_t* unit, const uint8_t* bytes, int count, bool event);
// The same at a given time (seconds since 1970).
void rxLogDataAt(unitInfo_t* unit, const uint8_t* bytes, int count, bool event, uint32_t now);
// "<text>\r\n" as an event line.
void rxLogEvent(unitInfo_t* unit, const char* text);

// One failed exchange with the unit; at UNIT_MAX_FAILURES it is marked
// absent (logged in its ring and the system log). True when it is absent now.
bool unitCommFailed(unitInfo_t* unit);
void rxAskRS232();

// Terminal sockets. Only peers that may use a serial console are let in:
// the daemon's own user, root, and the accounts of the administrator and
// user classes (group ids 0 and 1000); view-only accounts are refused.
bool rxPeerAllowed(uid_t uid, gid_t gid);
void rxNewUser(unitInfo_t* unit, int fd);
int rxPipeSetup(unitInfo_t* unit);
void rxPipeClose(unitInfo_t* unit);
void rxDropUser(unitInfo_t* unit, int index);
void rxSendToUsers(unitInfo_t* unit, const uint8_t* bytes, int count);
void rxIgnoreSigpipe();

// The posted requests of a unit: pending settings writes, control bits and
// IPMI starts, as one pass acts on them.
void rxPostedRequests(unitInfo_t* unit);
// One pass of the daemon; 1 when a socket was active, else 0.
int rxPoll();
