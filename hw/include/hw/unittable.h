// The serial-unit table: the hub daemon `sermux` keeps the state of up to 16
// remote serial units of the Tavlo bus in one file, "/var/sermux.bin", that
// the daemon claims as its server and clients (the web interface, the
// connect tool) map shared and read live. No locks: bytes are the unit of
// update, so a reader may see a name or log line in the middle of a change;
// every reader bounds what it takes from the file (names, text counts, log
// indexes). The file is machine-local: native byte order, these offsets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr const char* UNIT_TABLE_PATH = "/var/sermux.bin";  // unit path
// Only the daemon and the processes that run as the same user read and write
// it: it holds IPMI passwords.
inline constexpr unsigned UNIT_TABLE_MODE = 0600;
inline constexpr int MAX_UNITS = 16;
inline constexpr int UNIT_LOG_LINES = 200;
inline constexpr int UNIT_LOG_TEXT = 80;
inline constexpr int UNIT_MAX_CLIENTS = 4;
inline constexpr int UNIT_NAME_SIZE = 32;
inline constexpr int UNIT_IPMI_PASSWORD_SIZE = 16;
inline constexpr uint8_t NVRAM_FORMAT = 16;

// State bits.
inline constexpr uint32_t UNIT_STATE_ABSENT = 1u << 31;  // offline or dropped
inline constexpr uint32_t UNIT_STATE_IDENTIFY = 1u << 30;  // identify LED flashing
// Log line flags.
inline constexpr uint32_t UNIT_LOG_EVENT = 1u << 31;
inline constexpr uint32_t UNIT_LOG_COUNT_MASK = 0xFF;
// Pending control bits (pendingCtl).
inline constexpr uint8_t UNIT_CTL_SETTINGS = 1;
inline constexpr uint8_t UNIT_CTL_BREAK = 4;
inline constexpr uint8_t UNIT_CTL_HANGUP = 8;
// nvramInfo_t::mode of a unit that carries IPMI traffic.
inline constexpr uint8_t UNIT_MODE_IPMI = 1;

// A unit's stored settings, 57 bytes.
struct nvramInfo_t {
  uint8_t format;      // always 16
  uint8_t baud300[2];  // baud rate / 300, big-endian (384 = 115200 bit/s)
  uint8_t dataBits;
  uint8_t parity;      // 'N', 'E', 'O', 'M' or 'S'
  uint8_t stopBits;
  uint8_t channel;     // 1..99
  char name[UNIT_NAME_SIZE];  // NUL-terminated when written by the system
  uint8_t forceDcd;
  uint8_t mode;        // UNIT_MODE_IPMI: IPMI (serial basic-mode traffic), else terminal
  char ipmiPassword[UNIT_IPMI_PASSWORD_SIZE];
};

struct unitLogLine_t {
  uint32_t time;   // seconds since 1970 of the line's first byte
  uint32_t flags;  // UNIT_LOG_EVENT; low byte: text bytes (0..80)
  char text[UNIT_LOG_TEXT];
};

struct unitInfo_t {
  uint8_t inUse;
  uint8_t reserved1[3];
  uint32_t serialHigh;
  uint32_t serialLow;
  uint8_t node;
  uint8_t nvValid;  // nvram was read from the unit
  uint8_t nvBlank;  // the unit's memory was empty (defaults written)
  nvramInfo_t nvram;
  uint32_t commFailures;
  uint32_t state;   // UNIT_STATE_ bits
  unitLogLine_t log[UNIT_LOG_LINES];
  uint16_t logHead;  // entry being filled
  uint16_t logTail;  // oldest entry
  int32_t listenFd;  // the daemon's own descriptors
  int32_t clientCount;
  int32_t clientFds[UNIT_MAX_CLIENTS];
  uint8_t pendingCtl;    // UNIT_CTL_ bits for the daemon to send
  uint8_t pendingNv;     // settings writes asked for
  uint8_t pendingIpmi;   // IPMI starts asked for
  uint8_t reserved17711;
};

struct unitTable_t {
  uint32_t serverPid;
  unitInfo_t units[MAX_UNITS];
};

static_assert(sizeof(nvramInfo_t) == 57);
static_assert(offsetof(nvramInfo_t, channel) == 6);
static_assert(offsetof(nvramInfo_t, name) == 7);
static_assert(offsetof(nvramInfo_t, forceDcd) == 39);
static_assert(offsetof(nvramInfo_t, mode) == 40);
static_assert(offsetof(nvramInfo_t, ipmiPassword) == 41);
static_assert(sizeof(unitLogLine_t) == 88);
static_assert(offsetof(unitInfo_t, serialHigh) == 4);
static_assert(offsetof(unitInfo_t, serialLow) == 8);
static_assert(offsetof(unitInfo_t, node) == 12);
static_assert(offsetof(unitInfo_t, nvValid) == 13);
static_assert(offsetof(unitInfo_t, nvBlank) == 14);
static_assert(offsetof(unitInfo_t, nvram) == 15);
static_assert(offsetof(unitInfo_t, commFailures) == 72);
static_assert(offsetof(unitInfo_t, state) == 76);
static_assert(offsetof(unitInfo_t, log) == 80);
static_assert(offsetof(unitInfo_t, logHead) == 17680);
static_assert(offsetof(unitInfo_t, logTail) == 17682);
static_assert(offsetof(unitInfo_t, listenFd) == 17684);
static_assert(offsetof(unitInfo_t, clientCount) == 17688);
static_assert(offsetof(unitInfo_t, clientFds) == 17692);
static_assert(offsetof(unitInfo_t, pendingCtl) == 17708);
static_assert(offsetof(unitInfo_t, pendingNv) == 17709);
static_assert(offsetof(unitInfo_t, pendingIpmi) == 17710);
static_assert(sizeof(unitInfo_t) == 17712);
static_assert(offsetof(unitTable_t, units) == 4);
static_assert(sizeof(unitTable_t) == 283396);

// The mapping (null until unitSetup), record 0 of it, and the number of
// records in use and not absent, counted when a client maps the table.
extern unitTable_t* sharedData;
extern unitInfo_t* unitInfo;
extern int unitCount;

// client 0 (the daemon): opens or creates the file (mode 0600), sizes and
// maps it; when it names another live `sermux` process, that one gets
// SIGTERM (a second daemon replaces the first); then clears the file and
// records our pid. 0, or -1 when the file cannot be opened.
// client nonzero: maps the existing file (-1 when absent); -1 after printing
// "No sermux server running.\n" on standard error when the recorded pid
// names no running process; else counts unitCount, 0.
// A failed mapping ends the process (_pdie "unitSetup").
int unitSetup(int client);

// The first record in use with that serial (absent ones too), or null.
unitInfo_t* unitFind(const uint32_t serial[2]);
// For command-line tools: a serial of 16 hex digits, a channel number or a
// name; every failure prints its reason on standard error; null then.
unitInfo_t* unitFindInteractive(const char* identifier);

// "Chan #%d: %s (serial %08x%08x)", or "Chan #?: ??? (serial ...)" without
// valid settings. One static buffer shared by calls.
const char* unitTextName(const unitInfo_t* unit);
// "#%d: %s" (withName) and/or "%d bps, %d%c%d" (withBaud), ", " between;
// "#?: <noname>" and "115kbps" without valid settings. One static buffer.
const char* unitTextBaud(const unitInfo_t* unit, int withName, int withBaud);

// Lines the log ring holds; 0 when its indexes are out of range.
int unitGetLogSize(const unitInfo_t* unit);
// Prints the log (maxLines -1: all of it) as terminal text, HTML, or (raw)
// only the serial bytes.
void unitDumpLog(const unitInfo_t* unit, int maxLines, int raw, int html, FILE* out);
// One line's bytes as text (control bytes shown) or in IPMI form (hex).
void unitLogPrintBytes(FILE* out, const uint8_t* bytes, int count, int html, int ipmiForm);
// Every record in use, one line each, on standard output.
void unitDump();
