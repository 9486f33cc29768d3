// The names of the sockets, pipes and files through which the unit's own
// programs reach each other (each a unit path, see unitPath()), with the
// records of the exchanges that are no more than a request and a reply.
// Pipe messages with more to them have a header of their own
// (indev/lcpipe.h, hw/ipsh.h); so do the shared files (common/sessions.h,
// hw/unittable.h, screenstatus/screenstatus.h).
#pragma once
#include <cstdint>

// ---- the server's snapshot socket (rfbs serves, the web pages ask) ----
// One request byte in, one image out.
inline constexpr const char* SNAPSHOT_SOCKET = "/var/png-pipe";
// The request byte that asks for a BMP; any other asks for a PNG with
// scale = byte & 15 (0 = 16).
inline constexpr uint8_t SNAPSHOT_BMP = 'B';
// The thumbnail the server keeps fresh (replaced whole) and the pages show.
inline constexpr const char* THUMBNAIL_FILE = "/var/thumbnail.png";

// ---- the server's connect-back socket (rfbs serves, the web pages ask) ----
inline constexpr const char* CALLBACK_SOCKET = "/var/vnc-conn-pipe";
// The request: NUL-terminated text "%s:%d %s VNC Callback" (address, port,
// user), zero-filled to 200 bytes.
struct vncCallbackMsg_t {
  char text[200];
};
static_assert(sizeof(vncCallbackMsg_t) == 200);
// How long the server tries the outgoing connection.
inline constexpr int CALLBACK_CONNECT_SECONDS = 120;
// The answer the server writes back on the same socket once the outgoing
// connection was made or given up: NUL-terminated text, zero-filled, either
// "connected" or "failed: <reason>".
struct vncCallbackReply_t {
  char text[64];
};
static_assert(sizeof(vncCallbackReply_t) == 64);
inline constexpr const char* CALLBACK_CONNECTED = "connected";

// ---- the local-console pipe (localcon serves, the server processes connect) ----
// Its messages are in indev/lcpipe.h.
inline constexpr const char* LOCALCON_PIPE = "/var/localcon-pipe";

// ---- a serial unit's IPMI program (sermux starts it, the web pages wait for it) ----
// By the unit's serial number (high word, low word).
inline constexpr const char* TIPMI_SOCKET_FORMAT = "/var/run/tipmi.%08x%08x";
