// The session's main loop: the viewer's messages, held pointer positions,
// updates while requests are pending, popup requests and the timers. It
// sleeps only when there is nothing it could send now, and then never longer
// than 15 ms (5 ms when the timers are late), waking early on input.
#include <poll.h>

#include <algorithm>

#include "common/clock.h"
#include "common/mux.h"
#include "rfbs/client.h"
#include "indev/indev.h"
#include "rfbs/messages.h"
#include "rfbs/screen.h"
#include "rfbs/update.h"
#include "update_detail.h"

namespace {

constexpr int PASSES = 10;
constexpr int IDLE_SLEEP_MS = 15;
constexpr int BUSY_SLEEP_MS = 5;
constexpr int TIMERS_LATE_MS = 100;

// Waits at most ms for input from the viewer (not at all when some is
// already buffered).
void waitInput(vncClient_t* cl, int ms) {
  if (vncInputBuffered(cl)) return;
  pollfd pfd{cl->fd, POLLIN, 0};
  poll(&pfd, 1, std::max(ms, 0));
  vncInputLookAgain(cl);
}

bool hasControl(const vncClient_t* cl) {
  return cl->slot >= 0 && cl->slot < SCREEN_SLOTS && (screen->slots[cl->slot].flags & SLOT_HAS_CONTROL);
}

// One round of the loop: input, the held pointer, one update. True when an
// update went out. The socket is read again before the next update only
// after one went out (or the session waited): a look right after a read that
// emptied it would find nothing.
bool pass(vncClient_t* cl) {
  // Events queued while an update was written or waited for a request are
  // handled now, under the control and view-only state of now, not held
  // until the viewer happens to send again.
  while (vncInputReady(cl) || vncInputQueued(cl))
    if (vncReadMessage(cl, cl->fd, 1) < 0) vncAbort(cl);
  if (cl->ptrPending) vncFlushPointer(cl);
  if (cl->updateRequests <= 0) return false;
  bool sent = false;
  if (cl->wantFull) {
    if (hasControl(cl)) {
      if (!cl->scale) videoRequestRefresh(screen, 1);
      indevResync(cl->indev, 1);
    }
    sendFullUpdate(cl);
    sent = true;
  } else if (cl->gens.lastGen != __atomic_load_n(&screen->latestGeneration, __ATOMIC_ACQUIRE)) {
    sent = vncPushUpdate(cl) > 0;
  }
  if (sent) vncInputLookAgain(cl);
  return sent;
}

} // namespace

void vncMainLoop(vncClient_t* cl) {
  int64_t loopMark = clockNowMs();
  int passes = PASSES;
  for (;;) {
    bool sent = false;
    for (int i = 0; i < passes; i++) sent = pass(cl) || sent;
    if (screen->popupReq && !(cl->mode & MODE_VIEW_ONLY)) vncTakePopup(cl);
    if (muxTimersOperate(&loopMark) > TIMERS_LATE_MS) {
      waitInput(cl, BUSY_SLEEP_MS);
      passes = 1;
      continue;
    }
    passes = PASSES;
    if (sent) continue;
    // Nothing went out: either there is nothing to send, or what there is
    // must wait (pacing, a scaled view's refresh time, rows held back).
    int ms = std::min(IDLE_SLEEP_MS, muxGetCurTimeout());
    const int64_t untilPass = cl->nextPassMs - clockNowMs();
    if (untilPass > 0) ms = std::min<int64_t>(ms, untilPass);
    waitInput(cl, ms);
  }
}
