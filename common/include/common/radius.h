// RADIUS client: checks a user name and password against up to three
// configured RADIUS servers (Access-Request over UDP) and reports accept,
// reject or challenge with the server's message.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

using byte_t = uint8_t;

// radiusState_t.status
inline constexpr int32_t RADIUS_FAILED = 1;      // no usable answer
inline constexpr int32_t RADIUS_ACCEPTED = 2;
inline constexpr int32_t RADIUS_REJECTED = 3;
inline constexpr int32_t RADIUS_CHALLENGED = 4;

// Kept by the caller between attempts, zero-filled before the first, so that
// a challenge can be answered with the State the server sent.
struct radiusState_t {
  int32_t status;
  int32_t stateLen;    // number of State bytes held (0: none)
  byte_t state[256];   // value of the last State attribute of a challenge
  char message[256];   // the server's reply messages, or a failure text
  uint8_t admin;       // 1 when the accepting server granted Administrative service
};

// Packet codes and attribute types used here.
inline constexpr int RADIUS_ACCESS_REQUEST = 1;
inline constexpr int RADIUS_ACCESS_ACCEPT = 2;
inline constexpr int RADIUS_ACCESS_REJECT = 3;
inline constexpr int RADIUS_ACCESS_CHALLENGE = 11;

inline constexpr int RADIUS_ATTR_USER_NAME = 1;
inline constexpr int RADIUS_ATTR_USER_PASSWORD = 2;
inline constexpr int RADIUS_ATTR_NAS_IP_ADDRESS = 4;
inline constexpr int RADIUS_ATTR_SERVICE_TYPE = 6;
inline constexpr int RADIUS_ATTR_REPLY_MESSAGE = 18;
inline constexpr int RADIUS_ATTR_STATE = 24;
inline constexpr int RADIUS_ATTR_NAS_IDENTIFIER = 32;
inline constexpr int RADIUS_ATTR_MESSAGE_AUTHENTICATOR = 80;

inline constexpr uint32_t RADIUS_SERVICE_ADMINISTRATIVE = 6;
inline constexpr uint32_t RADIUS_SERVICE_AUTHENTICATE_ONLY = 8;

inline constexpr int RADIUS_HEADER_LEN = 20;
inline constexpr int RADIUS_MAX_REQUEST = 2000;
inline constexpr int RADIUS_MAX_REPLY = 4096;
inline constexpr int RADIUS_MAX_VALUE = 253;     // one attribute's value
inline constexpr int RADIUS_MAX_USER = 253;
inline constexpr int RADIUS_MAX_PASSWORD = 128;
inline constexpr int RADIUS_DEFAULT_PORT = 1812;

// Runs one login attempt through the servers of the configuration
// (radiusServer1..3, radiusPort1..3, radiusSecret1..3, radiusRetries,
// radiusTimeout, hostname) and fills the state; the outcome is state->status.
// Blocks for the whole attempt.
void radiusMakeAttempt(radiusState_t* state, const char* user, const char* password);

// The first attribute of that type whose length byte is size (0: any length)
// in a packet whose length field has been checked against the bytes held.
// Attributes of the type with another length are reported on standard error
// and skipped. 1 with *attr at the attribute's type byte, or 0.
int radiusFindAttr(const void* msg, int type, int size, const byte_t** attr);
// Walks the attributes of such a packet in order: *cursor null starts at the
// first. 1 with *cursor at the next attribute, or 0 at the end. The walk ends
// at the length field, at a length byte below 2, and at an attribute that
// would run past the end.
int radiusNextAttr(const void* msg, const byte_t** cursor);

// Starts a packet: code, the next identifier, length 20 and a random
// authenticator. 0, or -1 when no unpredictable bytes could be had.
int radiusStartPacket(byte_t* msg, int code);
// Appends one attribute when its value holds at most 253 bytes and the packet
// stays within maxLength bytes; 0, or -1 (packet unchanged).
int radiusAddAttr(byte_t* msg, int maxLength, int type, const void* value, size_t length);

// Builds the whole Access-Request for one server into msg (RADIUS_MAX_REQUEST
// bytes): NAS-IP-Address, NAS-Identifier, Service-Type, State (when held),
// User-Name, the hidden User-Password and a Message-Authenticator. The
// packet's length, or -1 for a name or password over the limits or when no
// random authenticator could be had.
int radiusBuildRequest(byte_t* msg, const radiusState_t* state, const char* user,
                       const char* password, std::string_view secret);

// Checks a reply of `received` bytes against the request it answers: length,
// response authenticator, Message-Authenticator (when present) and
// identifier. Null when it is valid, else the failure text.
const char* radiusCheckReply(const byte_t* reply, size_t received, const byte_t* request,
                             std::string_view secret);

// The unit's own IPv4 address (host order) sent as NAS-IP-Address. The board
// library installs its interface lookup here; until then the configured `ip`
// is sent. Returns the previous lookup (null for the built-in one).
using radiusOwnAddress_t = uint32_t (*)();
radiusOwnAddress_t radiusSetOwnAddress(radiusOwnAddress_t lookup);
