// The incremental pass: what of the screen record the viewer still lacks,
// found from the tile and row generations, sent row by row round robin,
// paced for slow links and never past a full socket send queue; on a fast
// link gathered into one message per pass.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/clock.h"
#include "rfbs/client.h"
#include "rfbs/inview.h"
#include "rfbs/messages.h"
#include "rfbs/screen.h"
#include "rfbs/update.h"
#include "menus/menu_actions.h"
#include "update_detail.h"

namespace {

constexpr int ROWS_PER_PASS = 256;
constexpr uint32_t PACE_GENERATIONS = 49;
constexpr int32_t PACE_TILES = 49;
constexpr uint32_t HOT_TILE = 8;
constexpr int POINTER_NEAR_TILES = 2;

uint32_t loadGen(const uint32_t* g) { return __atomic_load_n(g, __ATOMIC_ACQUIRE); }

// Unsent bytes in the socket's send queue (0 when the query fails). On a
// TCP connection the bytes on their way to the viewer do not count: a long
// path holds many of them without any waiting in the queue, and counting them
// would hold a link with a long round trip to the cap per round trip whatever
// its bandwidth. On a link slow in bandwidth the bytes wait unsent, as before.
int sendQueueBytes(int fd) {
  int queued = 0;
  if (ioctl(fd, SIOCOUTQNSD, &queued) == 0) return queued;
  if (ioctl(fd, SIOCOUTQ, &queued) < 0) {  // no TCP socket: nothing is on its way
    perror("SIOCOUTQ");
    return 0;
  }
  return queued;
}

// The send queue as last seen in this pass. Only a write makes it grow, so
// after a look that found it within the cap it is asked again only once
// more bytes went out.
struct queueLook {
  bool looked = false;
  uint64_t atBytesSent = 0;
};

bool queueFull(const vncClient_t* cl, queueLook& seen, size_t cap) {
  if (seen.looked && seen.atBytesSent == cl->bytesSent) return false;
  seen = {true, cl->bytesSent};
  return static_cast<size_t>(sendQueueBytes(cl->fd)) > cap;
}

// A fast link (neither slow nor modem) gathers a pass into one message.
bool wideLink(const vncClient_t* cl) {
  return (cl->linkFlags & LINK_FAST) && !(cl->linkFlags & (LINK_SLOW | LINK_MODEM));
}

// The rows the toolbar itself covers, wherever it sits: just below the
// picture, which after a smaller mode is above the frame's last rows (those
// then hold the empty area outside the picture and must be sent).
bool toolbarCoversRow(const vncClient_t* cl, int row) { return !cl->scale && tbRowCovered(row); }

} // namespace

// The whole tile store, not only the current picture: a frame larger than
// the picture shows what the store holds around it (black tiles outside a
// smaller mode, the padding lines of its last tile row), never what the
// viewer was sent before.
pixelSource_t vncCaptureSource(const vncClient_t* cl) {
  return pixelSourceTiles(&screen->tiles[0][0], MAX_TILE_X, SCREEN_MAX_WIDTH, SCREEN_MAX_HEIGHT, cl->sixteen);
}

int64_t vncTimevalMs(const struct timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000; }

struct timeval vncMsTimeval(int64_t ms) {
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
  return tv;
}

int sendRow(vbuf_t* vb, vncClient_t* cl, int scaled, int row, int defer) {
  if (row < 0 || row >= MAX_TILE_Y || toolbarCoversRow(cl, row)) return 0;
  const bool meets = winRowCovered(row) != 0;
  const int cols = std::min(cl->tileCols, MAX_TILE_X);
  const pixelSource_t src = vncCaptureSource(cl);
  const int ptrRow = cl->ptrY / TILE_SIDE, ptrCol = cl->ptrX / TILE_SIDE;
  bool deferred = false;
  int first = -1;
  uint8_t flat[MAX_TILE_X];
  bool anyFlat = false;
  for (int c = 0; c <= cols; c++) {
    bool due = false;
    if (c < cols) {
      const tile_t& t = screen->tiles[row][c];
      due = loadGen(&t.generation) != cl->gens.tileGen[row][c] &&
            !(meets && winTileCovered(row, c));
    }
    if (due && first < 0) {
      first = c;
      anyFlat = false;
    }
    if (due) {
      if (scaled) continue;
      // Generation first: a change during the encoding is sent again later.
      tile_t& t = screen->tiles[row][c];
      const uint32_t gen = loadGen(&t.generation);
      const bool hot = defer && !(t.descriptor & TILE_SOLID) && t.heat > HOT_TILE &&
                       (std::abs(row - ptrRow) > POINTER_NEAR_TILES || std::abs(c - ptrCol) > POINTER_NEAR_TILES);
      flat[c - first] = hot;
      if (hot) {
        anyFlat = deferred = true;
      } else {
        cl->gens.tileGen[row][c] = gen;
      }
      continue;
    }
    if (first < 0) continue;
    if (scaled) {
      sendStripMini(vb, cl, row, first, c - 1);
    } else if (sendStrip(vb, &src, row, first, c - 1, anyFlat ? flat : nullptr) < 0) {
      vncAbort(cl);
    }
    first = -1;
  }
  return !meets && !deferred;
}

int vncPushUpdate(vncClient_t* cl) {
  if (cl->gens.lastGen == loadGen(&screen->latestGeneration)) return 0;
  vncUpdateViewOnly(cl);
  if (cl->mode & (MODE_LOGIN_PENDING | MODE_HIDDEN)) return 0;
  int sent = 0;
  const uint32_t modeGeneration = loadGen(&screen->modeGeneration);
  if (modeGeneration != cl->modeGen) {
    cl->modeGen = modeGeneration;
    if (cl->rfbSupport & FB_RESIZE) sendNewFBSize(cl, 1);
    if (vncToolbarBand(cl)) winScreenResized(cl, 1, cl->maxScreenW, cl->maxScreenH);
    sent = 1;
  }
  const bool scaled = cl->scale != 0;
  const int64_t now = clockNowMs();
  // A scaled view is refreshed at most twice a second; the main loop waits
  // for the due time instead of the whole process sleeping.
  if (scaled) {
    if (now < cl->nextPassMs) return sent;
    cl->nextPassMs = now + VNC_SCALED_PACE_MS;
  }
  vncSyncEncoder(cl);
  vbuf_t vb;
  // On a fast link the pass goes out as one FramebufferUpdate of what the
  // link carries in a few round trips, and the send queue may hold as much:
  // a message per 8196 bytes would cost the viewer a round trip each.
  const bool wide = !scaled && wideLink(cl);
  if (wide)
    vbufInitWide(&vb, &cl->enc, vncRoundTripBytes(cl));
  else
    vbufInit(&vb, &cl->enc);
  const size_t queueCap = wide ? vb.budget : static_cast<size_t>(VNC_SEND_QUEUE_CAP);
  const uint32_t passGen = loadGen(&screen->latestGeneration);
  const uint32_t updatesBefore = cl->updatesSent;
  bool complete = true;
  bool rowsLeft = false;  // a changed row could not be completed
  if (scaled && screen->status != VIDEO_OK) {
    if (vncClearRect(&cl->enc, viewStatusColour(screen->status), 0, 0, cl->maxScreenW, cl->maxScreenH) < 0)
      vncAbort(cl);
    sent = 1;
  } else {
    const bool modem = (cl->linkFlags & LINK_MODEM) != 0;
    if (!scaled && (cl->linkFlags & LINK_SLOW) &&
        (passGen - cl->gens.lastGen > PACE_GENERATIONS || screen->tilesTotal > PACE_TILES)) {
      const int interval = cl->ptrButtons ? VNC_PACE_BUTTON_MS : VNC_PACE_MS;
      const int64_t due = vncTimevalMs(cl->lastUpdateTime) + interval;
      if (now < due) {
        cl->nextPassMs = due;
        return sent;
      }
    }
    const int rows = std::min(cl->tileRows, MAX_TILE_Y);
    if (rows > 0) {
      if (cl->rowCursor >= static_cast<uint32_t>(rows)) cl->rowCursor = 0;
      const uint32_t endMark = cl->rowCursor;
      bool sentRows = false;
      queueLook queueSeen;
      for (int i = 0; i < ROWS_PER_PASS; i++) {
        const int row = static_cast<int>(cl->rowCursor);
        const uint32_t rowGen = loadGen(&screen->rowGeneration[row]);
        // Rows under the toolbar band are the toolbar's; they never count
        // as left behind.
        if (cl->gens.rowGen[row] != rowGen && !toolbarCoversRow(cl, row)) {
          if (sendRow(&vb, cl, scaled, row, modem)) {
            cl->gens.rowGen[row] = rowGen;
            sent = 1;
            sentRows = true;
          } else {
            rowsLeft = true;
          }
        }
        cl->rowCursor = (cl->rowCursor + 1) % static_cast<uint32_t>(rows);
        const bool anyOut = sentRows || cl->updatesSent != updatesBefore || vb.size;
        if (!scaled && anyOut && (modem || vbufGathered(&vb) || queueFull(cl, queueSeen, queueCap))) {
          complete = false;
          break;
        }
        if (cl->rowCursor == endMark) break;
      }
    }
  }
  if (vbufFlush(&vb) < 0) vncAbort(cl);
  // A complete pass that went out brings the viewer up to the pass's
  // generation; so does one that found every row already in step (after an
  // earlier pass ended early), else the viewer would be passed over and
  // over for nothing.
  if (complete && cl->updatesSent != updatesBefore) {
    cl->gens.lastGen = passGen;
    cl->lastUpdateTime = vncMsTimeval(clockNowMs());
  } else if (complete && !rowsLeft && !(scaled && screen->status != VIDEO_OK)) {
    cl->gens.lastGen = passGen;
  }
  return sent;
}
