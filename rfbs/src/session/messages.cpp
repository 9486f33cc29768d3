// The viewer's messages: reading them field by field, queueing key and
// pointer events while the session waits for an update request, and the
// handlers of the pixel format, encodings, update requests and cut text.
#include <cstdio>
#include <cstring>

#include "common/byteorder.h"
#include "common/log.h"
#include "common/util.h"
#include "input_internal.h"
#include "rfbs/client.h"
#include "session/paste.h"
#include "rfbs/encode.h"
#include "rfbs/messages.h"
#include "rfbs/wire.h"

namespace {
// Sizes of the client messages, type byte included (type 1 is refused).
constexpr int MESSAGE_SIZE[] = {20, 0, 4, 10, 8, 6, 8};
constexpr int CUT_TEXT_PIECE = VNC_PASTE_MAX - 1;

bool ringEmpty(const vncInputQueue_t& q) { return q.head == q.tail; }
bool ringFull(const vncInputQueue_t& q) { return (q.tail + 1) % VNC_INPUT_RING == q.head; }
uint8_t* ringNewest(vncInputQueue_t& q) { return q.entries[(q.tail + VNC_INPUT_RING - 1) % VNC_INPUT_RING]; }

void ringAppend(vncInputQueue_t& q, const uint8_t* msg) {
  memcpy(q.entries[q.tail], msg, VNC_INPUT_ENTRY);
  q.tail = (q.tail + 1) % VNC_INPUT_RING;
}

// A queued PointerEvent carries, after its six bytes, whether it only moved
// the pointer (same buttons as the pointer state before it) or pressed or
// released a button there.
constexpr int POINTER_MOVED_ONLY = 6;
// A queued key or pointer event also carries whether the viewer was
// view-only when it was read: handled later, after control came to this
// viewer, it still reaches no host (the viewer sent it while another had
// control).
constexpr int VIEW_ONLY_WHEN_READ = 8;

// The buttons the viewer holds once every queued event is handled.
uint8_t queuedButtons(const vncInputQueue_t& q, uint8_t handled) {
  for (int i = q.tail; i != q.head;) {
    i = (i + VNC_INPUT_RING - 1) % VNC_INPUT_RING;
    if (q.entries[i][0] == RFB_MSG_POINTER) return q.entries[i][1];
  }
  return handled;
}

void ringTakeOldest(vncInputQueue_t& q, uint8_t (&msg)[VNC_INPUT_ENTRY]) {
  memcpy(msg, q.entries[q.head], sizeof msg);
  q.head = (q.head + 1) % VNC_INPUT_RING;
}

// Reads a message body; every piece received restarts the wait.
bool readBody(vncClient_t* cl, int fd, void* buf, size_t len) {
  return len == 0 || vncRecv(cl, fd, buf, len, VNC_MSG_PROGRESS_MS) == 0;
}

int readEncodings(vncClient_t* cl, int fd, const uint8_t* msg) {
  const int count = loadBe16(msg + 2);
  if (count > VNC_MAX_ENCODINGS) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "VNC client sent %d encodings (at most %d); disconnecting.", count, VNC_MAX_ENCODINGS);
    return -1;
  }
  uint8_t wire[VNC_MAX_ENCODINGS * 4];
  if (!readBody(cl, fd, wire, static_cast<size_t>(count) * 4)) return -1;
  int32_t list[VNC_MAX_ENCODINGS];
  for (int i = 0; i < count; i++) list[i] = static_cast<int32_t>(loadBe32(wire + 4 * i));
  vncReadEncodings(cl, list, count);
  return 0;
}

int readCutText(vncClient_t* cl, int fd, const uint8_t* msg) {
  uint32_t len = loadBe32(msg + 4);
  if (len > VNC_MAX_CUT_TEXT) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "VNC client cut text of %u bytes is too long; disconnecting.", len);
    return -1;
  }
  if (len < VNC_PASTE_MAX) {
    char text[VNC_PASTE_MAX];
    if (!readBody(cl, fd, text, len)) return -1;
    pasteSetText(cl, text, len);
    return 0;
  }
  // Too long to paste: forgotten, and read in pieces to stay in step.
  pasteSetText(cl, "", 0);
  char piece[CUT_TEXT_PIECE];
  while (len > 0) {
    const uint32_t n = len < CUT_TEXT_PIECE ? len : CUT_TEXT_PIECE;
    if (!readBody(cl, fd, piece, n)) return -1;
    len -= n;
  }
  return 0;
}

// Handles one message whose fixed part is in msg (the rest, if any, is still
// on the socket).
int handleMessage(vncClient_t* cl, int fd, const uint8_t* msg) {
  switch (msg[0]) {
    case RFB_MSG_SET_PIXEL_FORMAT:
      if (vncPixelFormat(cl, msg + 4) != 0) return -1;
      vncUpdateHextile(cl);
      return 0;
    case RFB_MSG_SET_ENCODINGS:
      return readEncodings(cl, fd, msg);
    case RFB_MSG_UPDATE_REQUEST:
      // The requested area is not used: every update covers what changed.
      if (msg[1] == 0) cl->wantFull = WANT_FULL;
      cl->updateRequests++;
      return 0;
    case RFB_MSG_KEY:
      vncHandleKey(cl, msg[1], loadBe32(msg + 4));
      return 0;
    case RFB_MSG_POINTER:
      vncHandlePointer(cl, loadBe16(msg + 2), loadBe16(msg + 4), msg[1]);
      return 0;
    case RFB_MSG_CUT_TEXT:
      return readCutText(cl, fd, msg);
    default:
      return -1;  // never queued or read
  }
}

// Handles a queued event under the view-only state of when it was read.
int handleQueued(vncClient_t* cl, int fd, const uint8_t* msg) {
  cl->inputReadViewOnly = msg[VIEW_ONLY_WHEN_READ];
  const int result = handleMessage(cl, fd, msg);
  cl->inputReadViewOnly = 0;
  return result;
}
}  // namespace

int vncInputQueued(const vncClient_t* cl) { return ringEmpty(cl->inputQueue) ? 0 : 1; }

int vncInputQueueFull(const vncClient_t* cl) { return ringFull(cl->inputQueue) ? 1 : 0; }

void vncInputReset(vncClient_t* cl) {
  cl->inputQueue.head = cl->inputQueue.tail = 0;
  vncInputStateReset(cl);
}

int vncReadMessage(vncClient_t* cl, int fd, int replay) {
  vncInputQueue_t& queue = cl->inputQueue;
  uint8_t msg[VNC_INPUT_ENTRY] = {};
  if (replay && !ringEmpty(queue)) {
    ringTakeOldest(queue, msg);
    return handleQueued(cl, fd, msg);
  }
  if (vncRecv(cl, fd, msg, 1, -1) < 0) return -1;
  const int type = msg[0];
  if (type == RFB_MSG_FIX_COLOUR_MAP) {
    fprintf(stderr, "Got unsupported VNC message code: %d\n", type);
    return -1;
  }
  if (type >= static_cast<int>(sizeof MESSAGE_SIZE / sizeof MESSAGE_SIZE[0])) {
    fprintf(stderr, "Got bad VNC message code: %d\n", type);
    return -1;
  }
  if (!readBody(cl, fd, msg + 1, static_cast<size_t>(MESSAGE_SIZE[type] - 1))) return -1;
  if (replay || (type != RFB_MSG_KEY && type != RFB_MSG_POINTER)) return handleMessage(cl, fd, msg);

  // Waiting for a request: the event is kept for the main loop. Pointer
  // motion under the same buttons only moves the newest queued position,
  // when that one is a motion too: a press or release stays where it was
  // made, or a click would land on whatever the pointer moved to next.
  msg[VIEW_ONLY_WHEN_READ] = static_cast<uint8_t>(vncIsViewOnly(cl));
  if (type == RFB_MSG_POINTER) {
    msg[POINTER_MOVED_ONLY] = msg[1] == queuedButtons(queue, cl->ptrButtons) ? 1 : 0;
    if (!ringEmpty(queue)) {
      uint8_t* newest = ringNewest(queue);
      if (newest[0] == RFB_MSG_POINTER && newest[1] == msg[1] && newest[POINTER_MOVED_ONLY] &&
          newest[VIEW_ONLY_WHEN_READ] == msg[VIEW_ONLY_WHEN_READ]) {
        memcpy(newest + 2, msg + 2, 4);
        return 0;
      }
    }
  }
  // A full queue hands its oldest event on first, so that the order of
  // presses and releases is kept and none is lost.
  if (ringFull(queue)) {
    uint8_t oldest[VNC_INPUT_ENTRY];
    ringTakeOldest(queue, oldest);
    if (handleQueued(cl, fd, oldest) != 0) return -1;
  }
  ringAppend(queue, msg);
  return 0;
}

int vncPixelFormat(vncClient_t* cl, const uint8_t format[16]) {
  if (format[3] == 0) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "Client requested: non-true colour; not supported.");
    return -1;
  }
  pixelFormat_t& pf = cl->pixFmt;
  pf.bitsPerPixel = format[0];
  pf.depth = format[1];
  pf.bigEndian = format[2] != 0;
  pf.redMax = loadBe16(format + 4);
  pf.greenMax = loadBe16(format + 6);
  pf.blueMax = loadBe16(format + 8);
  pf.redShift = format[10];
  pf.greenShift = format[11];
  pf.blueShift = format[12];
  pf.reduced = (cl->mode & MODE_REDUCED) != 0;
  if (pixelFormatSetup(&pf) != 0) {
    logIt(LOG_PRIO_LOCAL0_NOTICE,
          "Client requested a pixel format we cannot serve (%d bpp, depth %d, max %d/%d/%d, shift %d/%d/%d); disconnecting.",
          pf.bitsPerPixel, pf.depth, pf.redMax, pf.greenMax, pf.blueMax, pf.redShift, pf.greenShift, pf.blueShift);
    return -1;
  }
  cl->wantFull = WANT_FULL;
  if (pf.bgr233)
    cl->linkFlags |= LINK_BGR233;
  else
    cl->linkFlags &= ~LINK_BGR233;
  return 0;
}

void vncReadEncodings(vncClient_t* cl, const int32_t* list, int count) {
  uint32_t support = 0;
  bool hextile = false, richCursor = false, pointerPos = false;
  for (int i = 0; i < count; i++) {
    const int32_t e = list[i];
    if (e == RFB_ENCODING_ZLIB) {
      support |= RFB_SUPPORT_ZLIB;
    } else if (e == RFB_ENCODING_ZLIBHEX) {
      support |= RFB_SUPPORT_ZLIBHEX;
    } else if (e == RFB_ENCODING_NEWFBSIZE) {
      support |= FB_RESIZE;
      cl->modeGen = 0;  // the next pass checks the size
    } else if (e >= RFB_ENCODING_COMPRESS_LEVEL0 && e <= RFB_ENCODING_COMPRESS_LEVEL9) {
      cl->mode = vncWithZlibLevel(cl->mode, e - RFB_ENCODING_COMPRESS_LEVEL0);
    } else if (e == RFB_ENCODING_RICHCURSOR) {
      richCursor = true;
    } else if (e == RFB_ENCODING_POINTERPOS) {
      pointerPos = true;
    } else if (e == RFB_ENCODING_HEXTILE) {
      hextile = true;
    }
  }
  if (!hextile) logIt(LOG_PRIO_LOCAL0_NOTICE, "VNC Client doesn't support Hextile encoding: we need that.");
  // Viewers send their list again at every quality change: one line per session.
  if (richCursor && !pointerPos && !cl->obsoleteViewerLogged) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "Obsolete version of TightVNC client. Time to upgrade.");
    cl->obsoleteViewerLogged = true;
  }
  if (richCursor && pointerPos) support |= RFB_SUPPORT_CURSOR;
  cl->rfbSupport = support;
  vncUpdateHextile(cl);
}
