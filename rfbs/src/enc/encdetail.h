// Internals shared by the encoder files: the per-session state (zlib streams,
// grow-only work buffers), pixel-source access and the tile encoder.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/byteorder.h"
#include "rfbs/encode.h"
#include "rfbs/wire.h"

// A buffer that grows on demand and never shrinks.
struct growBuf_t {
  uint8_t* p = nullptr;
  size_t cap = 0;
  bool reserve(size_t n) {
    if (n <= cap) return true;
    constexpr size_t least = VBUF_SIZE;  // one update buffer's worth
    size_t want = n < least ? least : n + n / 4;
    void* q = std::realloc(p, want);
    if (!q) return false;
    p = static_cast<uint8_t*>(q);
    cap = want;
    return true;
  }
  // As reserve, but never more than most bytes (n <= most).
  bool reserveAtMost(size_t n, size_t most) {
    if (n <= cap) return true;
    const size_t want = n + n / 4 < most ? n + n / 4 : most;
    void* q = std::realloc(p, want);
    if (!q) return false;
    p = static_cast<uint8_t*>(q);
    cap = want;
    return true;
  }
};

struct encodeState_t {
  z_stream zlib{};
  z_stream zlibHex{};
  bool zlibReady = false;
  bool zlibHexReady = false;
  growBuf_t out;  // compressed output of both streams
  growBuf_t work; // payload being built
  growBuf_t aux;  // second payload (RRE next to its Raw fallback)
  growBuf_t runs; // RRE run lists
  growBuf_t pass; // a gathered pass (vbufInitWide), at most VBUF_WIDE_MAX + VBUF_ROW_BYTES
};

encodeState_t* encodeStateOf(encodeSession_t* es);

// A viewer's format prepared for converting blocks of one source depth: the
// loop to use and, for 16-bit sources, each viewer channel as the capture
// word's bits that reach it and how far they move. Made per rectangle
// (cheap), used for every row and tile of it.
struct pixelConverter_t;
using pixelBlockFn_t = void (*)(const pixelConverter_t* c, const uint8_t* s, size_t sStride, uint8_t* d,
                                size_t dStride, int w, int h);
// One channel of the viewer's value: (word & keep) moved left by move bits
// (right when move is negative).
struct pixelTerm_t {
  uint16_t keep;
  int32_t move;
};
struct pixelConverter_t {
  const pixelFormat_t* pf;
  pixelBlockFn_t block;
  int srcBytes, dstBytes;
  uint16_t mask; // reduced colour: applied to every 16-bit word first
  uint32_t white;
  uint32_t centre; // BGR233 sources: the bits every colour but black carries
  pixelTerm_t term[3];
};
void pixelConverterInit(pixelConverter_t* c, const pixelFormat_t* pf, bool sixteen);
// Whether converters made from now on may use 256-bit vectors where the
// processor has them (the default); tests turn it off to check the 128-bit
// loops on such a processor too.
void pixelAllowWideVectors(bool allow);
// w x h pixels from s (sStride bytes per row) to d (dStride bytes per row).
inline void pixelConvertBlock(const pixelConverter_t* c, const uint8_t* s, size_t sStride, uint8_t* d,
                              size_t dStride, int w, int h) {
  c->block(c, s, sStride, d, dStride, w, h);
}
// A short row (a tile's is 16 to 64 bytes) copied sixteen bytes at a time,
// without a library call per row.
inline void copyRow(uint8_t* __restrict d, const uint8_t* __restrict s, size_t len) {
  size_t i = 0;
  for (; i + 16 <= len; i += 16) std::memcpy(d + i, s + i, 16);
  for (; i < len; i++) d[i] = s[i];
}

// n copies of the pixel at one (bytes bytes long) from d on, sixteen bytes
// at a time.
inline uint8_t* pixelFill(uint8_t* d, const uint8_t* one, int bytes, int n) {
  uint8_t pattern[16];
  for (int i = 0; i < 16; i += bytes) std::memcpy(pattern + i, one, static_cast<size_t>(bytes));
  const size_t len = static_cast<size_t>(n) * bytes;
  size_t i = 0;
  for (; i + 16 <= len; i += 16) std::memcpy(d + i, pattern, 16);
  if (i < len) std::memcpy(d + i, pattern, len - i);
  return d + len;
}

// Bytes per pixel of the viewer and of the source.
inline int viewerBpp(const encodeSession_t* es) { return es->pf->bitsPerPixel / 8; }
inline int sourceBpp(const pixelSource_t* src) { return src->sixteen ? 2 : 1; }

// The area (x, y, w, h) in frame coordinates, converted to the viewer's
// format into dst, dStride bytes per row (a solid tile contributes its
// colour). Tiles of a grid are converted whole, not row by row.
void srcConvertRect(const pixelConverter_t* c, const pixelSource_t* src, int x, int y, int w, int h, uint8_t* dst,
                    size_t dStride);
// The rectangle r converted into the session's work buffer, rows packed
// (w x viewer bytes each); nullptr when the buffer cannot grow.
const uint8_t* srcConvertToWork(encodeSession_t* es, const pixelSource_t* src, const encodeRect_t& r);
// The same row in the source's own depth (a solid tile contributes its colour).
void srcCopyRow(const pixelSource_t* src, int x, int y, int w, uint8_t* dst);

// One Hextile tile as the tile encoder sees it.
struct tileView_t {
  bool solid;      // background only, in colour
  uint32_t colour; // source depth (16-bit read high byte first)
  const uint8_t* p;
  size_t stride;   // bytes per row
  int tw, th;
  bool data16;     // pixels are 16-bit
};
// The tile at (x, y) of the frame, tw x th; scratch (512 bytes) holds
// pixels gathered from tiles of a grid when the tile does not line up.
tileView_t srcTileView(const pixelSource_t* src, int x, int y, int tw, int th, uint8_t* scratch);

// Hextile or ZlibHex rectangle; flat: one byte per tile column (single tile
// row only) for tiles sent as their solid colour. 0 or -1.
int hextileRect(vbuf_t* vb, const pixelSource_t* src, const encodeRect_t& r, bool zlibHex, const uint8_t* flat);

// Compresses len bytes with a sync flush through the stream (made on first
// use) into dst, growing the buffer *buf when dst lies in it at offset off.
// Returns the compressed length, or -1 (logged; Zlib and ZlibHex are then
// off for the session).
long zlibCompress(encodeSession_t* es, bool hexStream, const uint8_t* src, size_t len, growBuf_t* buf, size_t off);
// Turns compression off for the session after a failure.
void zlibDisable(encodeSession_t* es, const char* zlibMessage);

