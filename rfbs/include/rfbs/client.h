// One RFB session as its process holds it: the session record every part of
// the session (messages, updates, cursor, cut text, in-view windows) works on,
// the session's read and write helpers with the bytes-sent count, the way a
// session ends, and the session start (version exchange, the two non-RFB
// openings, admission, authentication, ServerInit).
#pragma once
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "rfbs/encode.h"
#include "rfbs/messages.h"
#include "rfbs/pixel.h"
#include "rfbs/screen.h"
#include "rfbs/session.h"
#include "rfbs/wire.h"
#include "vexa/tile.h"

struct session_t;
struct win_t;

inline constexpr int VNC_PASTE_MAX = 1024;                 // pasteText size
inline constexpr int VNC_TOOLBAR_HEIGHT = 32;              // band added to an unscaled frame
inline constexpr int VNC_NAME_MAX = 264;                   // ServerInit desktop name
inline constexpr const char* VNC_LOCKOUT_FILE = "/var/remote-lockout";

// Link flags (vncClient_t::linkFlags), from the most significant bit.
inline constexpr uint32_t LINK_SLOW = 1u << 31;
inline constexpr uint32_t LINK_FAST = 1u << 30;
inline constexpr uint32_t LINK_MODEM = 1u << 29;
inline constexpr uint32_t LINK_REDUCED_CAPTURE = 1u << 28;  // reduced-colour capture requested
inline constexpr uint32_t LINK_AUTO = 1u << 27;             // automatic link measurement
inline constexpr uint32_t LINK_KEY_FILTER = 1u << 26;       // slow-link key filter
inline constexpr uint32_t LINK_HEXTILE = 1u << 25;          // send tiles as Hextile (else Raw)
inline constexpr uint32_t LINK_AUTOSYNC = 1u << 24;         // M-AutoSync on
inline constexpr uint32_t LINK_BGR233 = 1u << 23;           // viewer format is BGR233

// vncClient_t::wantFull
inline constexpr uint32_t WANT_FULL = 1u << 31;

// Mode word (vncClient_t::mode): zlib level in the top byte, then flags.
inline constexpr uint32_t MODE_ZLIB_SHIFT = 24;
inline constexpr uint32_t MODE_ZLIB_MASK = 0xFFu << MODE_ZLIB_SHIFT;
inline constexpr uint32_t MODE_THUMBNAIL = 1u << 22;
inline constexpr uint32_t MODE_LOGIN_PENDING = 1u << 21;
inline constexpr uint32_t MODE_VIEW_ONLY = 1u << 20;
inline constexpr uint32_t MODE_HIDDEN = 1u << 19;
inline constexpr uint32_t MODE_REDUCED = 1u << 18;
inline int vncZlibLevel(uint32_t mode) { return static_cast<int>((mode & MODE_ZLIB_MASK) >> MODE_ZLIB_SHIFT); }
inline uint32_t vncWithZlibLevel(uint32_t mode, int level) {
  return (mode & ~MODE_ZLIB_MASK) | (static_cast<uint32_t>(level & 0xFF) << MODE_ZLIB_SHIFT);
}

// ---- the session's own working state (kept in the record, so that two
// sessions in one process, as in the tests, stay apart) ----
// Key and pointer events held while the session waits for an update request.
struct vncInputQueue_t {
  uint8_t entries[VNC_INPUT_RING][VNC_INPUT_ENTRY];
  int head, tail;
};
// The six modifiers whose state the key path tracks.
inline constexpr int VNC_MODIFIER_COUNT = 6;
inline constexpr int VNC_ALTGR_HELD = 8;
struct vncKeyState_t {
  int f7Held;                       // F7 transitions held back, 0..3
  int64_t f7Time;                   // seconds, at the first release
  bool wanted[VNC_MODIFIER_COUNT];  // as the viewer has them
  bool sent[VNC_MODIFIER_COUNT];    // as the host has them
  bool altGr;                       // AltGr is being emulated
  uint32_t altGrHeld[VNC_ALTGR_HELD];  // keys pressed under emulated AltGr, still down
  int altGrCount;
};
// M-AutoSync's watch on the host's pointer.
struct vncAutoSync_t {
  int lastX, lastY;
  int still;
  int32_t movesUsed;
  int falsePositives;  // -1 once M-AutoSync was turned off
  int64_t falseStart;  // seconds
};
// What the session has pressed on the host and not released yet, so that it
// can let go when the viewer loses control or goes.
inline constexpr int VNC_MAX_HELD = 16;
struct vncHostHeld_t {
  uint32_t keys[VNC_MAX_HELD];  // in the order pressed
  int count;
  int buttons;                  // RFB buttons last sent, at x, y
  int x, y;
};

// Bytes read from the viewer and not yet parsed; they always begin at a
// message boundary between two reads of a message.
inline constexpr int VNC_RECV_BUFFER = 4096;
struct vncRecvBuf_t {
  uint16_t start, end;
  // The last read found the socket empty (nothing there, or less than the
  // buffer holds): vncInputReady answers from memory until the session
  // waits for input again or sends an update.
  bool drained;
  uint8_t data[VNC_RECV_BUFFER];
};

// The session record. One per session process (vncClient), cleared by
// vncStart. lastGen, rowGen and tileGen are kept as one viewerGens_t (gens)
// so that the encoders' cover marking works on them directly.
struct vncClient_t {
  int32_t fd;
  int32_t maxScreenW;      // frame width as announced
  int32_t maxScreenH;      // frame height as announced (toolbar band included)
  int32_t tileCols;        // at most 100
  int32_t tileRows;        // at most MAX_TILE_Y
  int32_t scale;           // 0 full size, else 2, 4, 8 or 16
  win_t* welcomeWin;
  win_t* infoWin;
  viewerGens_t gens;       // lastGen, rowGen[77], tileGen[77][100]
  uint32_t modeGen;        // 0 forces a size check
  uint64_t bytesSent;      // since the last link measurement
  uint32_t rateKbps;
  struct timeval measureStart;
  int32_t rtt;             // microseconds
  int32_t rttHandshake;    // microseconds, from the version exchange
  uint32_t updatesSent;
  uint32_t linkFlags;      // LINK_*
  pixelFormat_t pixFmt;
  int32_t updateRequests;
  uint32_t wantFull;       // WANT_FULL
  struct timeval lastUpdateTime;
  int32_t ptrX, ptrY;
  uint8_t ptrButtons;
  int32_t ptrPending;
  uint8_t inputReadViewOnly;  // the queued event being handled was read while this viewer watched only
  uint8_t macMouse;
  uint8_t cursorShown;
  uint32_t rfbSupport;     // RFB_SUPPORT_* and FB_RESIZE
  uint32_t mode;           // zlib level and MODE_*
  session_t* user;         // null while the in-view login is pending or without login
  int32_t slot;            // slot in the screen record, -1 none
  uint32_t clientIp;       // host order
  uint16_t clientPort;
  const char* tunnel;      // tunnel kind, null for a clear-text connection
  const char* tunnelUser;  // SSH tunnel user, null otherwise
  indevState_t* indev;
  char pasteText[VNC_PASTE_MAX];
  // ---- the process's own, not part of the shared contract above ----
  bool sixteen;            // the capture is 16-bit (hwSixteen)
  encodeSession_t enc;     // what the encoders see of this session
  char tunnelText[64];     // storage behind tunnel
  char tunnelUserText[32]; // storage behind tunnelUser
  vncInputQueue_t inputQueue;
  vncKeyState_t keys;
  vncAutoSync_t autoSync;
  vncHostHeld_t held;
  uint32_t rowCursor;        // the next tile row the incremental pass looks at
  int64_t nextPassMs;        // earliest clockNowMs at which a held-back pass can send
  uint32_t syncedZlibBits;   // Zlib capabilities the encoders had after the last sync
  bool thumbnailHadToolbar;  // the toolbar band was on when the thumbnail view began
  int32_t sendBuffer;        // SO_SNDBUF last asked for (vncSizeSendBuffer)
  vncRecvBuf_t recvBuf;      // read ahead from fd (vncRecv)
  bool obsoleteViewerLogged;  // the old-viewer notice was logged; viewers resend their encodings often
};

// The session process's record.
extern vncClient_t vncClient;

// ---- ending a session ----
// Thrown to end a running session; vncStart catches it, logs the client's
// disconnection and calls vncDisconnect. Any part of the session may throw
// it (through vncAbort) once the session is running.
struct vncSessionEnd {};
[[noreturn]] void vncAbort(vncClient_t* cl);
// Logs the user out ("Disconnected"), frees the slot, closes the socket and
// ends the process with status 0.
[[noreturn]] void vncDisconnect(vncClient_t* cl);

// ---- I/O on the viewer's socket ----
// Writes all len bytes (retrying short writes and EINTR) and adds them to
// bytesSent. 0, or -1 when the viewer is gone or the socket failed.
int vncWriteAll(vncClient_t* cl, const void* buf, size_t len);
// The same; a failure ends the session (vncAbort).
void vncSend(vncClient_t* cl, const void* buf, size_t len);
// Reads exactly len bytes of the viewer's messages from fd: on cl->fd
// through the record's buffer (taking all that has arrived in one read), on
// any other descriptor directly. Each wait for a further piece lasts at most
// timeoutMs (-1: no limit). 0, or -1 at the end of the stream, on an error
// or when a wait ran out.
int vncRecv(vncClient_t* cl, int fd, void* out, size_t len, int timeoutMs);
// Whether something can be read from cl->fd without waiting: buffered bytes,
// or bytes (or the end of the stream, or an error) a read without waiting
// finds. That read is not tried while the last one found the socket empty
// and vncInputLookAgain was not called since.
bool vncInputReady(vncClient_t* cl);
// Time passed (the session waited, or wrote an update): input may have come.
void vncInputLookAgain(vncClient_t* cl);
// Whether bytes wait in the buffer (no system call).
bool vncInputBuffered(const vncClient_t* cl);
// The next unread byte from cl->fd, waiting for it; -1 when the stream ended.
int vncPeekByte(vncClient_t* cl);

// ---- session start ----
// Clears the record and sets up the socket, the record's defaults and the
// attachment to the screen record (the start of vncStart, also for tests).
void vncSetupClient(vncClient_t* cl, int fd, int scale);
// Takes a free session slot (freeing slots of dead processes on the way).
// *occupied gets the number of occupied slots, this one included. 0, or -1
// with cl->slot -1 when none was free.
int vncClaimSlot(vncClient_t* cl, int* occupied);
// Whether a session slot is free (freeing slots of dead processes on the way),
// without taking it: a connection takes its slot only once it has passed the
// security handshake, so connections that never answer it hold none.
bool vncSlotFree();
// The security handshake on cl->fd. 0 when the viewer is admitted (cl->user
// set, or the in-view login pending), -1 when not (the refusal has been sent).
int vncAuthenticate(vncClient_t* cl, uint32_t ip, uint16_t port);
// The local command channel after its opening (the caller checked the peer).
void vncInternalCommand(vncClient_t* cl);
// The frame size announced for the current video mode, the toolbar band and
// the view's scale: sets maxScreenW, maxScreenH, tileCols and tileRows.
void vncComputeFrame(vncClient_t* cl);
// The colour calibration step of the factory calibration. 0 or -1.
int vncAutoCalibrate();
