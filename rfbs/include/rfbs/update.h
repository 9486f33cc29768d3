// Update scheduling of an RFB session: the session's main loop, the
// accounting of FramebufferUpdateRequests, the generation-driven incremental
// pass, full updates with their low-resolution first picture, scaled views
// and the thumbnail switch, and the NewFBSize announcement.
//
// A viewer that is gone (failed write or read) ends the session through
// vncAbort (rfbs/client.h). Nothing here sends a rectangle outside the
// viewer's current frame, and a frame-size change is announced before any
// rectangle of the new size.
#pragma once
#include <cstdint>

#include "vexa/tile.h"
#include "rfbs/vbuf.h"

struct vncClient_t;

// Status colours (BGR233) of a scaled view whose video status is not OK.
inline constexpr uint8_t VIEW_STATUS_COLOURS[8] = {0x00, 0x27, 0x00, 0x38, 0x38, 0x07, 0x27, 0x07};
inline constexpr uint8_t VIEW_LOGIN_COLOUR = 0x27;  // in-view login pending
inline constexpr uint8_t VIEW_HIDDEN_COLOUR = 0xA4; // hidden from a viewer without control
// The status colour of a videoStatus_t (0x00 for an unknown one).
uint8_t viewStatusColour(int status);

// Limits of the scheduler.
inline constexpr uint32_t VNC_WAIT_UPDATES = 2000;       // after this many updates nothing waits
inline constexpr int VNC_SEND_QUEUE_CAP = 25000;         // unsent socket bytes that end a pass
inline constexpr int VNC_PACE_MS = 20;                   // slow-link pacing, no button held
inline constexpr int VNC_PACE_BUTTON_MS = 250;           // slow-link pacing while a button is held
inline constexpr int VNC_SCALED_PACE_MS = 500;           // scaled views: at most two passes a second

// The session's loop: reads the viewer's messages, replays queued input,
// sends updates while requests are pending, runs the due timers. Never
// returns; the session ends through vncAbort.
[[noreturn]] void vncMainLoop(vncClient_t* cl);

// Waits until the viewer has asked for an update, handling its messages
// meanwhile (key and pointer events that arrive are queued). After
// VNC_WAIT_UPDATES updates it never waits. formatBound: the caller holds a
// rectangle already converted to the viewer's pixel format, so a
// SetPixelFormat ends the wait unread (the rectangle goes out in the format
// the viewer had until then; the main loop applies the new one afterwards).
// A viewer that is gone ends the session.
void vbufWaitRequest(vncClient_t* cl, bool formatBound);
// Counts one FramebufferUpdate sent.
void vbufCountUpdate(vncClient_t* cl);
// Brings the encoders' view of the session (cl->enc: sink, pixel format,
// capabilities, link profile, frame size) in step with the record. Every
// sender here calls it first; message handlers may call it after changing
// the record.
void vncSyncEncoder(vncClient_t* cl);

// One incremental pass for a viewer with a pending request: 1 when something
// was sent, else 0.
int vncPushUpdate(vncClient_t* cl);
// The full update (for an unscaled view a low-resolution picture; the next
// passes complete it).
void sendFullUpdate(vncClient_t* cl);
// vncFullRedraw: the toolbar's refresh button.
void vncFullRedraw(vncClient_t* cl);
// Announces the frame size the current mode gives when it differs from the
// viewer's (with onlyIfNotSmaller not when it is smaller in both
// dimensions). Only for viewers that accept NewFBSize.
void sendNewFBSize(vncClient_t* cl, int onlyIfNotSmaller);
// sendNewFBSize(cl, 0) when the viewer accepts NewFBSize.
void vncResizeIfNeeded(vncClient_t* cl);
// Into a thumbnail view (scale 2..16) or out of it (0); viewers that accept
// NewFBSize only.
void vncGoThumbnail(vncClient_t* cl, int scale);
// Resends the captured picture under an area (pixels) that an in-view
// window has left, whatever the viewer's generations say. Always 0.
int vncSendRedraw(vncClient_t* cl, int x, int y, int w, int h);

// The changed runs of one tile row (scaled: sendStripMini, else the
// encoders' sendStrip; defer: hold back hot tiles far from the pointer).
// 1 when the row is complete (nothing deferred, no window meets it).
int sendRow(vbuf_t* vb, vncClient_t* cl, int scaled, int row, int defer);
// A run of tiles (columns first..last) of a scaled view as one Raw rectangle.
void sendStripMini(vbuf_t* vb, vncClient_t* cl, int row, int first, int last);
// The low-resolution picture: one Hextile/ZlibHex rectangle in which every
// tile is its descriptor colour.
void sendLowRez(vbuf_t* vb, vncClient_t* cl, int wholeFrame);

// The toolbar band (2 tile rows under the picture of an unscaled view) is on:
// while the in-view login is pending, or for a user without the preference
// 's'. The frame size includes it and the scheduler never sends its rows.
bool vncToolbarBand(const vncClient_t* cl);
