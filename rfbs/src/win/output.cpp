// Where the toolkit's pixels go: the session's rectangle senders by default,
// a test's recorder when one is installed.
#include "rfbs/client.h"
#include "rfbs/encode.h"
#include "rfbs/screen.h"
#include "rfbs/update.h"
#include "win/win_internal.h"

namespace {

// Routes window drawing through a table of functions, reached by winOut and replaced by
// winSetOutput. In the default table the senders that use the session's encoder go through synced,
// so vncSyncEncoder runs before each of them.
encodeSession_t* synced(vncClient_t* vc) {
  vncSyncEncoder(vc);
  return &vc->enc;
}
int sessionBlt(vncClient_t* vc, int x, int y, const blt_t* img) { return vncSendBlt(synced(vc), x, y, img); }
int sessionClear(vncClient_t* vc, uint8_t colour, int x, int y, int w, int h) {
  return vncClearRect(synced(vc), colour, x, y, w, h);
}
int sessionShift(vncClient_t* vc, int sx, int sy, int w, int h, int dx, int dy) {
  return vncShiftArea(synced(vc), sx, sy, w, h, dx, dy);
}
int sessionMenuPtr(vncClient_t* vc, bool on, int x, int y) { return vncMenuPtr(synced(vc), on, x, y); }
int capturedHeight() { return screen ? screen->height : 0; }

constexpr winOutput_t SESSION_OUTPUT = {sessionBlt, sessionClear, sessionShift, sessionMenuPtr, vncSendRedraw,
                                        capturedHeight};
const winOutput_t* current = &SESSION_OUTPUT;

}  // namespace

// Null puts the session's senders back. The previous table is returned so that a caller can
// restore it; only the pointer is kept, so the table has to outlive its use.
const winOutput_t* winSetOutput(const winOutput_t* out) {
  const winOutput_t* was = current;
  current = out ? out : &SESSION_OUTPUT;
  return was;
}

const winOutput_t& winOut() { return *current; }
// A window without a client has a frame of 0 by 0.
int winFrameW(const win_t* win) { return win->vc ? win->vc->maxScreenW : 0; }
int winFrameH(const win_t* win) { return win->vc ? win->vc->maxScreenH : 0; }
