// Messages of the local-console pipe: one fixed 48-byte record in either
// direction between the server processes and the local console, and the
// client end the server processes use.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/channels.h"
#include "common/mux.h"
#include "hw/vmode.h"

// Message types. Type 1 is not used; a receiver ignores types it does not know.
inline constexpr uint32_t LOCALCON_MSG_HELLO = 0;        // client to server
inline constexpr uint32_t LOCALCON_MSG_LOCKOUT = 2;      // client to server
inline constexpr uint32_t LOCALCON_MSG_STATUS = 3;       // server to client: host LEDs or link changed
inline constexpr uint32_t LOCALCON_MSG_VIDEO_MODE = 4;   // client to server
inline constexpr uint32_t LOCALCON_MSG_POINTER = 5;      // server to client: local pointer relay
inline constexpr uint32_t LOCALCON_MSG_LIGHTPEN = 6;     // client to server
inline constexpr uint32_t LOCALCON_MSG_ASK_CONTROL = 7;  // client to server

// Session index meaning "no session".
inline constexpr int32_t LOCALCON_NO_SESSION = -1;

struct localconLockout_t {
  uint8_t on;          // 1 on, 0 off
  uint8_t reserved[3];
  int32_t session;     // index of the controlling session, or LOCALCON_NO_SESSION
};
struct localconVideoMode_t {
  vmode_t mode;        // the last mode, also while the signal is lost
  int32_t status;      // video status, 0 with a picture
};
struct localconPointer_t {
  int32_t dx;
  int32_t dy;
  int32_t wheel;
  uint8_t buttons;     // bit 0 left
};
struct localconLightpen_t {
  uint16_t x;
  uint16_t y;
  uint32_t zero;
  uint8_t buttons;
};
struct localconAskControl_t {
  int32_t session;     // index of the asking session
};

// One message: a type and that type's fields; bytes not used are zero.
// Native byte order.
struct localconMsg_t {
  uint32_t type;
  union {
    uint8_t body[44];  // first, so that localconMsg_t{} zeroes all of it
    localconLockout_t lockout;
    localconVideoMode_t video;
    localconPointer_t pointer;
    localconLightpen_t lightpen;
    localconAskControl_t askControl;
  };
};
static_assert(sizeof(localconMsg_t) == 48, "localconMsg_t is a wire format");
static_assert(offsetof(localconMsg_t, lockout.on) == 4 && offsetof(localconMsg_t, lockout.session) == 8 &&
                  offsetof(localconMsg_t, video.mode) == 4 && offsetof(localconMsg_t, video.status) == 44 &&
                  offsetof(localconMsg_t, pointer.dx) == 4 && offsetof(localconMsg_t, pointer.dy) == 8 &&
                  offsetof(localconMsg_t, pointer.wheel) == 12 && offsetof(localconMsg_t, pointer.buttons) == 16 &&
                  offsetof(localconMsg_t, lightpen.x) == 4 && offsetof(localconMsg_t, lightpen.y) == 6 &&
                  offsetof(localconMsg_t, lightpen.zero) == 8 && offsetof(localconMsg_t, lightpen.buttons) == 12 &&
                  offsetof(localconMsg_t, askControl.session) == 4,
              "localconMsg_t field offsets");

// The messages, zero-filled but for their fields.
localconMsg_t localconHello();
localconMsg_t localconLockout(int on, int32_t session);
localconMsg_t localconVideoMode(const vmode_t& mode, int32_t videoStatus);
localconMsg_t localconLightpen(int x, int y, int buttons);
localconMsg_t localconAskForControl(int32_t session);

// The client end: path LOCALCON_PIPE, input handled by indevPipeHandler with
// the input state as its argument (set by indevSelect).
extern simpipe_t localconPipe;

// Sends one whole message; 0, or non-zero when the local console is not
// listening or the link broke (the next send connects afresh).
int localconSend(const localconMsg_t& msg);

// The pipe's input handler (fd, input state): receives one message; after a
// failed receive it says hello on a fresh connection and takes a message that
// is already waiting there. A status change refreshes the state (indevPoll);
// a pointer relay goes to the touch-screen and lightpen emulations.
void indevPipeHandler(int fd, void* state);
