// The Tavlo bus protocol of the hub daemon: frames with two check bytes, one
// request and its reply per exchange, the message types, and discovery.
// Every call works on the bus device given to protoSetFd ("/dev/tavlo": whole
// frames per read and write, the transmitter hears its own frames).
// Functions return 0 on success and -1 on failure unless said otherwise; a
// failed exchange is never retried here (the caller counts failures).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr int PROTO_MAX_LENGTH = 123;  // len (type, seq, data) stays below this
inline constexpr int PROTO_MAX_DATA = PROTO_MAX_LENGTH - 3;  // 120 data bytes
inline constexpr int PR_NVRAM_SIZE = 64;
inline constexpr int PROTO_MAX_RS232_DATA = PROTO_MAX_LENGTH - 4;  // 119 bytes in one "2" message

// Bus addresses.
inline constexpr uint8_t PROTO_NODE_FIRST = 16;      // a unit in slot k has node 16 + k
inline constexpr uint8_t PROTO_NODE_ALL = 218;       // every unit
inline constexpr uint8_t PROTO_NODE_DISCOVER = 213;  // every unit without an address

// RS-232 control bits of "2" messages.
inline constexpr uint8_t RS232_CTL_SETTINGS = 1;   // settings were written
inline constexpr uint8_t RS232_CTL_BREAK = 4;
inline constexpr uint8_t RS232_CTL_HANGUP = 8;
inline constexpr uint8_t RS232_CTL_USER_IN = 16;   // a terminal user connected
inline constexpr uint8_t RS232_CTL_USER_OUT = 32;  // the last terminal user left

// One message: len counts the body (type, seq and len - 2 data bytes).
struct protoMsg_t {
  uint8_t len = 2;
  uint8_t node = 0;
  uint8_t type = 0;
  uint8_t seq = 0;
  uint8_t data[PROTO_MAX_DATA] = {};
};

// A unit's serial number as it travels in "D" and "N" data: high word first.
struct protoSerial_t {
  uint32_t high = 0;
  uint32_t low = 0;
  bool operator==(const protoSerial_t&) const = default;
};

// The bus device every call below uses.
void protoSetFd(int fd);

// The two check bytes over node, len and the body (8-bit sums):
// sum = node + len + body; xsum = ~node + ~len - 1 + ~body.
void protoCalcCheck(const protoMsg_t* msg, uint8_t* sum, uint8_t* xsum);
// The frame of a message (node, len, body, sum, xsum: len + 4 bytes) written
// to `frame`, which holds at least PROTO_MAX_LENGTH + 4 bytes; its size, or
// -1 when len is outside 2..122.
int protoBuildFrame(const protoMsg_t* msg, uint8_t* frame);

// Sends one frame (after TAVLO_TX_PREPARE) and checks its echo. The first 10
// echo failures of the process are printed and logged; later ones are silent.
int protoTx(const protoMsg_t* msg);
// Waits up to 100 ms at a time for a frame (reads of 3 bytes or fewer are
// skipped and the wait repeats); -1 when none came or the read failed.
// Compare mode (compare not empty): 0 only when the frame is exactly those
// bytes. Parse mode: 0 with the message filled and *bad false, or 0 with
// *bad true when the frame does not check (its len beyond the bytes read, or
// wrong check bytes).
int protoRx(protoMsg_t* msg, bool* bad, std::span<const uint8_t> compare = {});

// Exchanges (each picks a fresh sequence byte and succeeds only on a reply
// that checks, carries that sequence byte and the expected type).
int protoClearAll();                                  // "C" to all; no reply; 10 ms pause
// "D" to the unaddressed units: collects up to *count serials (in: room in
// `serials`, out: how many). 1 when at least one came, else 0; stops at once
// when the room is full, else after 4 listening passes in a row heard nothing.
int protoDiscover(int* count, protoSerial_t* serials);
int protoSetNode(uint8_t node, const protoSerial_t& serial);  // "N" to all, "K"; 10 ms pause
// "R": the unit's 64 settings bytes into `area`, *length = 64.
int protoGetNV(uint8_t node, uint8_t area[PR_NVRAM_SIZE], int* length);
// "E" then "W" with the bytes (at most 64, the rest 0xFF); the unit's "R"
// reply must begin with them.
int protoPutNV(uint8_t node, const uint8_t* bytes, int length);
// "3": the unit's waiting serial input into `area` (at most its size);
// *count = the bytes taken, acknowledged with "P". Without the
// acknowledgement's "K", *count is 0 (the unit sends them again next time).
int protoGetRS232(uint8_t node, std::span<uint8_t> area, int* count);
int protoSendRS232Ctl(uint8_t node, uint8_t bits);                   // "2", "K"
int protoSendRS232Data(uint8_t node, const uint8_t* bytes, int count);  // count 0..119
int protoCmdL(uint8_t node, uint8_t argument);
int protoCmdX(uint8_t node);
// 0 when the bus has power (TAVLO_POWER_ON answered 0).
int protoPowerOk();

// Debugging aid on the error stream: the header line and a hex dump of the body.
void protoDumpPacket(const protoMsg_t* msg, const char* label);
