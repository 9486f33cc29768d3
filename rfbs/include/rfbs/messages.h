// What a viewer sends and what the session does with it: the client messages
// (pixel format, encodings, update requests, keys, pointer, cut text), the
// input queue used while the session waits for a request, the key and
// pointer rules toward the host (in-view menu key, AltGr emulation, slow-link
// key filter, pointer coalescing and scaling, M-AutoSync), sharing and
// control between viewers, the idle time-out, the preference letters and
// link profiles, the link measurement, the information window and the debug
// keys.
#pragma once
#include <cstddef>
#include <cstdint>

#include "rfbs/wire.h"

struct vncClient_t;

// Limits on what a viewer may announce before it is dropped.
inline constexpr int VNC_MAX_ENCODINGS = 100;
inline constexpr uint32_t VNC_MAX_CUT_TEXT = 8u << 20;  // longer cut texts end the session
// A message body must make progress at least this often: one TCP segment on
// a modem link takes seconds, so the wait is per piece received, never for
// the whole message.
inline constexpr int VNC_MSG_PROGRESS_MS = 5000;

// Input queue: the first 20 bytes of a key or pointer message each.
inline constexpr int VNC_INPUT_RING = 128;
inline constexpr int VNC_INPUT_ENTRY = 20;

// Texts shown to the viewer.
inline constexpr int VNC_INFO_MS = 3000;
inline constexpr int VNC_INFO_MAX = 199;

// ---- messages ----
// Reads and handles one message from fd. With replay set a queued key or
// pointer event is handled first (and nothing is read); with it clear key and
// pointer events are queued, not handled. 0, or -1 when the session must end
// (the reason has been printed or logged).
int vncReadMessage(vncClient_t* cl, int fd, int replay);
// 1 when key or pointer events wait in the queue.
int vncInputQueued(const vncClient_t* cl);
// 1 when the queue has no room: the next queued event hands the oldest on.
int vncInputQueueFull(const vncClient_t* cl);
// Forgets the queue, the held menu key, AltGr emulation and M-AutoSync
// state (session start, tests).
void vncInputReset(vncClient_t* cl);
// Applies a SetEncodings list.
void vncReadEncodings(vncClient_t* cl, const int32_t* list, int count);
// Applies a 16-byte RFB pixel format. 0, or -1 when it cannot be served
// (not true colour, or a layout the converters cannot produce): the session
// must end.
int vncPixelFormat(vncClient_t* cl, const uint8_t format[16]);

// ---- input ----
void vncHandlePointer(vncClient_t* cl, int x, int y, int buttons);
void vncHandleKey(vncClient_t* cl, int down, uint32_t keysym);
// One key to the host with AltGr emulation and modifier tracking.
void vncKeyToHost(vncClient_t* cl, int down, uint32_t keysym);
// One transition to the host through the input library, counted in the
// session's account of held keys (no AltGr emulation, no modifier tracking).
void vncHostKey(vncClient_t* cl, int down, uint32_t keysym);
void vncAutoSync(vncClient_t* cl, int buttons, int x, int y);
// Releases on the host every key, modifier and pointer button this session
// pressed there and has not released, and ends AltGr emulation: the session
// loses control or ends. Each session record keeps its own account.
void vncInputRelease(vncClient_t* cl);
// The same when the session process is told to end by SIGTERM (forced off,
// the server going) or SIGINT (idle logout); the process then dies of the
// signal as before.
void vncInputReleaseOnSignals(vncClient_t* cl);
// The main loop's send of a held pointer position (ptrPending): to the host
// and M-AutoSync, unless the viewer has meanwhile become view-only.
void vncFlushPointer(vncClient_t* cl);
// The main loop's look at the command channel's popup request: a viewer
// with control takes it.
void vncTakePopup(vncClient_t* cl);

// ---- sharing and control ----
// 1 when the user of that screen slot is of the "View Only" class: such a
// slot never holds control, whatever the sharing settings (an administrator
// session always may).
int vncSlotViewOnlyUser(int slot);
// Evaluates view-only; 1 when the viewer is view-only.
int vncUpdateViewOnly(vncClient_t* cl);
// Whether the viewer is view-only now, without acting on a change (for
// events read and queued while a write or a wait is under way).
int vncIsViewOnly(const vncClient_t* cl);
void vncGiveControl(vncClient_t* cl, int toSelf);
// After the in-view login: the viewer takes control when nobody holds it
// (as a viewer with a user does when it connects).
void vncClaimControlAfterLogin(vncClient_t* cl);
// The idle check of the server process (every second) is declared in
// rfbs/session.h: vncIdleCheck.

// ---- preferences and link ----
// The Hextile rule, after any change of link profile or capabilities.
void vncUpdateHextile(vncClient_t* cl);
void vncApplyPreferences(vncClient_t* cl, int recompute);
// 0 slow, 2 fast, -1 automatic, anything else medium.
void vncLinkSpeed(vncClient_t* cl, int mode);
// The link is measured this often while a session runs.
inline constexpr int VNC_LINK_MEASURE_MS = 3000;
// Starts a measurement interval (session start): measureStart on the
// monotonic clock (common/clock.h), bytesSent 0.
void vncMeasureStart(vncClient_t* cl);
void vncMeasureLink(vncClient_t* cl);
// The viewer socket's send buffer follows the link profile. A slow, modem or
// chosen medium link keeps the small buffer the session starts with: a large
// row then waits in the writer rather than in the socket, so the incremental
// pass's send-queue cap (update.h) and the pacing keep what goes out close
// to the current picture. A fast link, and a medium one under automatic
// measurement, get a buffer that holds several rows, so that the session is
// not woken once per 16 KB of a frame and a long round trip does not bound
// what the link can be seen to carry (the kernel clamps it to its own maximum). Called at session start and after
// every change of profile; a failure is reported ("SO_SNDBUF") and ignored.
inline constexpr int VNC_SEND_BUFFER = 16384;
inline constexpr int VNC_FAST_SEND_BUFFER = 1 << 20;
void vncSizeSendBuffer(vncClient_t* cl);
// The same as a periodic timer handler (argument: the session record).
void vncMeasureLinkTimer(void* cl);
// What one gathered pass on a fast link may hold: a few times what the
// connection's congestion window lets out in a round trip, so that the wait
// for the viewer's next request is small beside the message's own sending
// time, while the viewer's keys queued behind it wait only a few round trips.
// The largest budget when the socket is no TCP connection.
size_t vncRoundTripBytes(const vncClient_t* cl);

// ---- information window, welcome, debug keys ----
void vncInfoWindow(vncClient_t* cl, const char* text, int ms);
void vncInfo(vncClient_t* cl, const char* text);
void vncInfoOff(vncClient_t* cl);
void vncWelcomeOn(vncClient_t* cl);
void vncDebugKey(vncClient_t* cl, int key);
