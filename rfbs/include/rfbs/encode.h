// Rectangle encoders of the RFB session: one encoder per encoding behind one
// interface (write this rectangle of this pixel source in the viewer's
// format), the table from encoding number to encoder, and the session-level
// senders built on them (strips of tiles, fills, CopyRect, window images,
// the menu pointer).
#pragma once
#include <cstddef>
#include <cstdint>

#include "rfbs/blt.h"
#include "rfbs/pixel.h"
#include "vexa/tile.h"
#include "rfbs/vbuf.h"
#include "rfbs/wire.h"

// Viewer capabilities (vncClient_t rfbSupport).
inline constexpr uint32_t RFB_SUPPORT_ZLIB = 1;
inline constexpr uint32_t RFB_SUPPORT_ZLIBHEX = 2;
inline constexpr uint32_t RFB_SUPPORT_CURSOR = 4;
inline constexpr uint32_t FB_RESIZE = 8;

// Per tile, the generation the viewer has (0: it does not have the tile).
struct viewerGens_t {
  uint32_t lastGen;
  uint32_t rowGen[MAX_TILE_Y];
  uint32_t tileGen[MAX_TILE_Y][MAX_TILE_X];
};

struct encodeState_t; // zlib streams and work buffers, made on first use

// What the encoders know of the session. The session keeps the plain fields
// in step with its record (after SetPixelFormat, SetEncodings, a change of
// link profile or of frame size); the encoders clear the Zlib capabilities
// themselves when compression fails.
struct encodeSession_t {
  vbufSink_t sink;
  const pixelFormat_t* pf = nullptr; // the viewer's prepared format
  bool sixteen = false;              // capture pixels are 16-bit
  bool reduced = false;              // reduced colour: 16-bit pixels masked
  bool fastLink = false;
  bool slowLink = false;
  bool sendHextile = true;           // strips as Hextile/ZlibHex, else Raw (offered to Zlib)
  uint32_t rfbSupport = 0;           // RFB_SUPPORT_* and FB_RESIZE
  int zlibLevel = 5;                 // level of a stream made later
  int frameW = 0, frameH = 0;        // the viewer's frame: nothing is sent outside it
  bool cursorShown = false;          // the menu pointer shape has been sent
  viewerGens_t* gens = nullptr;      // cover marking target; may be null
  encodeState_t* state = nullptr;
};
// Frees the zlib streams and buffers (the session's end).
void encodeSessionFree(encodeSession_t* es);

// Pixels to encode: the capture's tile grid or a plain image, placed at
// (x0, y0) of the frame.
struct pixelSource_t {
  int x0 = 0, y0 = 0;
  int w = 0, h = 0;
  bool sixteen = false; // little-endian BGR565, else BGR233
  const tile_t* tiles = nullptr; // a tile grid such as the screen record's
  int tilesPerRow = MAX_TILE_X;
  const uint8_t* pixels = nullptr;
  size_t stride = 0; // bytes per row of a plain image
};
pixelSource_t pixelSourceTiles(const tile_t* tiles, int tilesPerRow, int w, int h, bool sixteen);
pixelSource_t pixelSourceImage(const uint8_t* pixels, size_t stride, int x0, int y0, int w, int h, bool sixteen);
pixelSource_t pixelSourceBlt(const blt_t* img, int x0, int y0);

// A rectangle in frame coordinates; srcX, srcY: CopyRect's source.
struct encodeRect_t {
  int x = 0, y = 0, w = 0, h = 0;
  int srcX = 0, srcY = 0;
};

// One encoder: appends the (already clipped) rectangle to the buffer.
using encodeFn_t = int (*)(vbuf_t* vb, const pixelSource_t* src, const encodeRect_t& r);
struct encoderEntry_t {
  int32_t encoding;
  const char* name;
  encodeFn_t encode;
};
// The entry of an encoding, or null.
const encoderEntry_t* encoderFind(int32_t encoding);

// Clips r to the frame and to the source (CopyRect: source and destination
// both inside the frame) and appends it in the encoding. 0 (also when
// nothing is left to send), -1 when the encoding is unknown or the sink failed.
int encodeRect(vbuf_t* vb, int32_t encoding, const pixelSource_t* src, encodeRect_t r);

int encodeRaw(vbuf_t* vb, const pixelSource_t* src, const encodeRect_t& r);
int encodeCopyRect(vbuf_t* vb, const pixelSource_t* src, const encodeRect_t& r);
int encodeRRE(vbuf_t* vb, const pixelSource_t* src, const encodeRect_t& r);
int encodeHextile(vbuf_t* vb, const pixelSource_t* src, const encodeRect_t& r);
int encodeZlib(vbuf_t* vb, const pixelSource_t* src, const encodeRect_t& r);
int encodeZlibHex(vbuf_t* vb, const pixelSource_t* src, const encodeRect_t& r);

// Turns a Raw rectangle into a Zlib one when the viewer accepts Zlib and the
// link is not fast; hdr, payload and len are replaced (the payload then
// lives in the session's output buffer). 1 when converted, else 0.
int vncZlibRect(encodeSession_t* es, rfbRectHeader_t* hdr, const uint8_t** payload, size_t* len);

// One run of capture tiles of a tile row (columns first..last) as one
// rectangle: Hextile/ZlibHex when es->sendHextile, else Raw (offered to
// Zlib). flat (null, or one byte per column of the run) marks deferred tiles,
// sent as their descriptor colour. The caller keeps the viewer's generations.
// 0 or -1.
int sendStrip(vbuf_t* vb, const pixelSource_t* tiles, int row, int first, int last, const uint8_t* flat);

// A FramebufferUpdate of one RRE rectangle: the area cut to the frame in one
// BGR233 colour. 0 or -1.
int vncClearRect(encodeSession_t* es, uint8_t colour, int x, int y, int w, int h);
// A FramebufferUpdate of one CopyRect (cut so that source and destination
// lie inside the frame), then cover marking of the destination. 0 or -1.
int vncShiftArea(encodeSession_t* es, int sx, int sy, int w, int h, int dx, int dy);
// Forgets what the viewer has under the area (tileGen, rowGen, lastGen).
void markCovered(viewerGens_t* gens, int x, int y, int w, int h);
// An in-view window image at x, y. 0 or -1.
int vncSendBlt(encodeSession_t* es, int x, int y, const blt_t* img);
// Shows (on) or hides the menu pointer as a rich cursor at x, y. 0 or -1.
int vncMenuPtr(encodeSession_t* es, bool on, int x, int y);
