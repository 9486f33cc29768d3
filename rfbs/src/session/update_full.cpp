// Whole-frame updates: the full update with its low-resolution first
// picture, the NewFBSize announcement, the thumbnail switch and the redraw
// of an area an in-view window has left.
#include <algorithm>
#include <vector>

#include "rfbs/client.h"
#include "rfbs/messages.h"
#include "rfbs/screen.h"
#include "rfbs/update.h"
#include "rfbs/wire.h"
#include "menus/menu_actions.h"
#include "update_detail.h"

namespace {

// The acquire load keeps the tile reads that follow it from moving ahead of the stamp. A change
// that lands after the stamp was taken then shows up later as a generation mismatch.
uint32_t loadGen(const uint32_t* g) { return __atomic_load_n(g, __ATOMIC_ACQUIRE); }

void fill(vncClient_t* cl, uint8_t colour, int x, int y, int w, int h) {
  if (vncClearRect(&cl->enc, colour, x, y, w, h) < 0) vncAbort(cl);
}

} // namespace

// Sends one rectangle with a single background colour per tile, so a slow viewer sees a coarse
// picture at once. The generations it records decide which tiles vncPushUpdate still has to send
// in detail.
void sendLowRez(vbuf_t* vb, vncClient_t* cl, int wholeFrame) {
  (void)wholeFrame;  // the low-resolution picture always covers the frame
  const int cols = std::min(cl->maxScreenW / TILE_SIDE, MAX_TILE_X);
  int rows = (cl->maxScreenH + TILE_SIDE - 1) / TILE_SIDE;
  // vncComputeFrame added the toolbar band to the frame height; it is taken off again here so that
  // the picture stops above the band.
  if (!cl->scale && vncToolbarBand(cl)) rows -= VNC_TOOLBAR_HEIGHT / TILE_SIDE;
  rows = std::min(rows, MAX_TILE_Y);
  const int w = cols * TILE_SIDE, h = std::min(rows * TILE_SIDE, cl->maxScreenH);
  if (cols <= 0 || rows <= 0 || h <= 0) return;
  const pixelFormat_t* pf = &cl->pixFmt;
  const bool sixteen = cl->sixteen;
  std::vector<uint8_t> payload;
  payload.reserve(static_cast<size_t>(cols) * rows * 2);
  bool havePrev = false;
  uint32_t prev = 0;
  for (int r = 0; r < rows; r++) {
    const bool meets = winRowCovered(r) != 0;
    bool allSolid = true;
    // Read before the row's tiles: a change during the scan leaves the recorded value behind, and
    // the row is visited again.
    const uint32_t rowGen = loadGen(&screen->rowGeneration[r]);
    for (int c = 0; c < cols; c++) {
      const tile_t& t = screen->tiles[r][c];
      const uint32_t gen = loadGen(&t.generation);
      const uint32_t desc = t.descriptor;
      const bool solid = (desc & TILE_SOLID) != 0;
      const bool covered = meets && winTileCovered(r, c);
      const uint32_t colour = covered ? 0 : (sixteen ? desc & 0xFFFF : desc & 0xFF);
      // A solid tile is finished by its background colour, so its generation counts as sent. For
      // other tiles 0 is stored, which differs from a nonzero generation and makes sendRow send
      // the real pixels.
      cl->gens.tileGen[r][c] = solid ? gen : 0;
      allSolid = allSolid && solid;
      // Hextile keeps the background from one tile to the next, across rows too, so a repeated
      // colour costs one zero byte. With one-byte pixels, colours 5, 5, 7 become mask 5, 0, mask
      // 7: five bytes.
      if (havePrev && colour == prev) {
        payload.push_back(0);
      } else {
        payload.push_back(HEXTILE_BACKGROUND);
        uint8_t px[4];
        uint8_t* end = pixelConvertOne(pf, sixteen, colour, px);
        payload.insert(payload.end(), px, end);
        prev = colour;
        havePrev = true;
      }
    }
    cl->gens.rowGen[r] = allSolid ? rowGen : 0;
  }
  // The payload sets none of the zlib bits in its mask bytes, so the same bytes are valid under
  // both encodings.
  const int32_t encoding = (cl->rfbSupport & RFB_SUPPORT_ZLIBHEX) ? RFB_ENCODING_ZLIBHEX : RFB_ENCODING_HEXTILE;
  rfbRectHeader_t hdr{0, 0, static_cast<uint16_t>(w), static_cast<uint16_t>(h), encoding};
  if (vbufWrite(vb, hdr, payload.data(), payload.size()) < 0) vncAbort(cl);
}

void sendFullUpdate(vncClient_t* cl) {
  vbufWaitRequest(cl, false);
  vncSyncEncoder(cl);
  // Taken before anything is drawn, so a change during the update leaves latestGeneration ahead
  // and the main loop pushes again.
  cl->gens.lastGen = loadGen(&screen->latestGeneration);
  vncUpdateViewOnly(cl);
  vncSyncEncoder(cl);
  vbuf_t vb;
  vbufInit(&vb, &cl->enc);
  if (cl->mode & MODE_LOGIN_PENDING) {
    fill(cl, VIEW_LOGIN_COLOUR, 0, 0, cl->maxScreenW, cl->maxScreenH);
  } else if (cl->mode & MODE_HIDDEN) {
    fill(cl, VIEW_HIDDEN_COLOUR, 0, 0, cl->maxScreenW, cl->maxScreenH);
  } else if (!cl->scale) {
    sendLowRez(&vb, cl, 1);
    // The viewer has only the coarse picture; clearing the mark lets the next vncPushUpdate go
    // through the rows for detail.
    cl->gens.lastGen = 0;
  } else if (screen->status == VIDEO_OK) {
    // These count tiles of the capture, not of the reduced picture: vncComputeFrame multiplies the
    // scale back in.
    const int rows = std::min(cl->tileRows, MAX_TILE_Y);
    const int cols = std::min(cl->tileCols, MAX_TILE_X);
    for (int r = 0; r < rows && cols > 0; r++) {
      cl->gens.rowGen[r] = loadGen(&screen->rowGeneration[r]);
      sendStripMini(&vb, cl, r, 0, cols - 1);
    }
  } else {
    fill(cl, viewStatusColour(screen->status), 0, 0, cl->maxScreenW, cl->maxScreenH);
  }
  if (vbufFlush(&vb) < 0) vncAbort(cl);
  // Windows are drawn after the flush, because the picture would otherwise paint over them;
  // sendLowRez leaves colour 0 where they lie.
  winRedrawAll(cl);
  cl->wantFull = 0;
}

void vncFullRedraw(vncClient_t* cl) { sendFullUpdate(cl); }

// With onlyIfNotSmaller set, a frame that shrinks in both directions is not announced. From
// 1280x1024, a change to 1024x768 keeps the old frame, while 1600x960 is announced because only
// the height shrinks.
void sendNewFBSize(vncClient_t* cl, int onlyIfNotSmaller) {
  if (!(cl->rfbSupport & FB_RESIZE)) return;
  vbufWaitRequest(cl, false);
  // vncComputeFrame overwrites these fields in place, so they are saved to be put back when no
  // announcement goes out and the viewer keeps its old frame.
  const int oldW = cl->maxScreenW, oldH = cl->maxScreenH;
  const int oldCols = cl->tileCols, oldRows = cl->tileRows;
  vncComputeFrame(cl);
  const int newW = cl->maxScreenW, newH = cl->maxScreenH;
  const bool smaller = newW < oldW && newH < oldH;
  if ((onlyIfNotSmaller && smaller) || (newW == oldW && newH == oldH)) {
    cl->maxScreenW = oldW;
    cl->maxScreenH = oldH;
    cl->tileCols = oldCols;
    cl->tileRows = oldRows;
    return;
  }
  // The announcement goes out before the encoders learn the new frame, so
  // that nothing of the new size precedes it and nothing clipped to the old
  // size follows it.
  vncSyncEncoder(cl);
  cl->enc.frameW = oldW;
  cl->enc.frameH = oldH;
  uint8_t rect[RFB_RECT_HEADER_SIZE];
  rfbPutRectHeader(rect, {0, 0, static_cast<uint16_t>(newW), static_cast<uint16_t>(newH), RFB_ENCODING_NEWFBSIZE});
  iovec piece{rect, sizeof rect};
  if (vbufSendMessage(&cl->enc, 1, &piece, 1) < 0) vncAbort(cl);
  vncSyncEncoder(cl);
  // The resize rectangle carries no pixels, so the whole picture must follow under the new size.
  cl->wantFull = WANT_FULL;
  winScreenResized(cl, 0, newW, newH);
}

void vncResizeIfNeeded(vncClient_t* cl) {
  if (cl->rfbSupport & FB_RESIZE) sendNewFBSize(cl, 0);
}

// A scale of 2 to 16 enters the thumbnail and 0 leaves it. Entering twice is ignored, which also
// protects the saved toolbar state from being overwritten.
void vncGoThumbnail(vncClient_t* cl, int scale) {
  if (!(cl->rfbSupport & FB_RESIZE)) return;
  if (scale) {
    if (scale < 2 || scale > 16 || (cl->mode & MODE_THUMBNAIL)) return;
    cl->mode |= MODE_THUMBNAIL;
    // Must be read before the toolbar is hidden and the scale set, since vncToolbarBand is false
    // for a scaled view.
    cl->thumbnailHadToolbar = vncToolbarBand(cl);
    tbShow(cl, 0, 0);
    cl->scale = scale;
  } else {
    cl->mode &= ~MODE_THUMBNAIL;
    cl->scale = 0;
    if (cl->thumbnailHadToolbar) tbShow(cl, 1, 0);
  }
  sendNewFBSize(cl, 0);
  // Set here as well because sendNewFBSize returns early, without requesting a full update, when
  // the size comes out unchanged.
  cl->wantFull = WANT_FULL;
}

int vncSendRedraw(vncClient_t* cl, int x, int y, int w, int h) {
  vncSyncEncoder(cl);
  if (cl->mode & MODE_LOGIN_PENDING) {
    fill(cl, VIEW_LOGIN_COLOUR, x, y, w, h);
    return 0;
  }
  vbufWaitRequest(cl, false);
  vncUpdateViewOnly(cl);
  vncSyncEncoder(cl);
  if (cl->mode & MODE_HIDDEN) {
    fill(cl, VIEW_HIDDEN_COLOUR, x, y, w, h);
    return 0;
  }
  // In-view windows live on full-size views only.
  if (cl->scale || x < 0 || y < 0) return 0;
  // Whole tiles only: x two tiles in and w four tiles wide give columns 2 to 5, unless MAX_TILE_X
  // cuts them short. A width under one tile gives last = first - 1 and nothing is sent.
  const int first = x / TILE_SIDE, last = std::min(x / TILE_SIDE + w / TILE_SIDE, MAX_TILE_X) - 1;
  if (last < first) return 0;
  const pixelSource_t src = vncCaptureSource(cl);
  vbuf_t vb;
  vbufInit(&vb, &cl->enc);
  for (int r = y / TILE_SIDE; r < y / TILE_SIDE + h / TILE_SIDE && r < MAX_TILE_Y; r++) {
    // Stamped before sendStrip reads the pixels, so a later change is sent again. The row's own
    // generation stays untouched, which keeps changes outside this span due.
    for (int c = first; c <= last; c++) cl->gens.tileGen[r][c] = loadGen(&screen->tiles[r][c].generation);
    if (sendStrip(&vb, &src, r, first, last, nullptr) < 0) vncAbort(cl);
  }
  if (vbufFlush(&vb) < 0) vncAbort(cl);
  return 0;
}
