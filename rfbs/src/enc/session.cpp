// Session-level senders built on the encoders: strips of capture tiles,
// one-colour fills, CopyRect moves with cover marking, and in-view window
// images. All of them keep every rectangle inside the viewer's frame.
#include <algorithm>

#include "encdetail.h"

namespace {

rfbRectHeader_t header(int x, int y, int w, int h, int32_t encoding) {
  return {static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(w), static_cast<uint16_t>(h),
          encoding};
}

} // namespace

int sendStrip(vbuf_t* vb, const pixelSource_t* tiles, int row, int first, int last, const uint8_t* flat) {
  const encodeSession_t* es = vb->session;
  const int frameW = std::min(es->frameW, tiles->x0 + tiles->w);
  const int frameH = std::min(es->frameH, tiles->y0 + tiles->h);
  encodeRect_t r;
  r.x = first * TILE_SIDE;
  r.y = row * TILE_SIDE;
  r.w = (last - first + 1) * TILE_SIDE;
  r.h = std::min(TILE_SIDE, frameH - r.y);
  if (r.h <= 0 || r.x < 0 || r.y < 0 || r.x >= frameW) return 0;
  // A run reaching past the right edge keeps only the tiles fully inside.
  if (r.x + r.w > frameW) r.w = (frameW - r.x) / TILE_SIDE * TILE_SIDE;
  if (r.w <= 0) return 0;
  if (es->sendHextile) return hextileRect(vb, tiles, r, (es->rfbSupport & RFB_SUPPORT_ZLIBHEX) != 0, flat);
  return encodeRaw(vb, tiles, r);
}

int vncClearRect(encodeSession_t* es, uint8_t colour, int x, int y, int w, int h) {
  if (x < 0) w += x, x = 0;
  if (y < 0) h += y, y = 0;
  if (x >= es->frameW || y >= es->frameH) return 0;
  w = std::min(w, es->frameW - x);
  h = std::min(h, es->frameH - y);
  if (w <= 0 || h <= 0) return 0;
  uint8_t msg[RFB_RECT_HEADER_SIZE + 4 + 4];
  rfbPutRectHeader(msg, header(x, y, w, h, RFB_ENCODING_RRE));
  storeBe32(msg + RFB_RECT_HEADER_SIZE, 0);
  uint8_t* end = pixelConvertOne(es->pf, false, colour, msg + RFB_RECT_HEADER_SIZE + 4);
  iovec piece{msg, static_cast<size_t>(end - msg)};
  return vbufSendMessage(es, 1, &piece, 1);
}

int vncShiftArea(encodeSession_t* es, int sx, int sy, int w, int h, int dx, int dy) {
  // Cut so that both the source and the destination lie in the frame.
  int x0 = std::max({dx, 0, dx - sx}), y0 = std::max({dy, 0, dy - sy});
  int x1 = std::min({dx + w, es->frameW, es->frameW + dx - sx});
  int y1 = std::min({dy + h, es->frameH, es->frameH + dy - sy});
  int rc = 0;
  if (x0 < x1 && y0 < y1) {
    uint8_t msg[RFB_RECT_HEADER_SIZE + 4];
    rfbPutRectHeader(msg, header(x0, y0, x1 - x0, y1 - y0, RFB_ENCODING_COPYRECT));
    storeBe16(msg + RFB_RECT_HEADER_SIZE, static_cast<uint32_t>(x0 - dx + sx));
    storeBe16(msg + RFB_RECT_HEADER_SIZE + 2, static_cast<uint32_t>(y0 - dy + sy));
    iovec piece{msg, sizeof msg};
    rc = vbufSendMessage(es, 1, &piece, 1);
  }
  // What the viewer now shows there is whatever was copied (or nothing):
  // the next pass sends the picture again once nothing covers it.
  if (es->gens) markCovered(es->gens, dx, dy, w, h);
  return rc;
}

void markCovered(viewerGens_t* g, int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return;
  // Every tile the area touches, also when it does not start on a tile edge.
  const int c0 = std::max(x, 0) / TILE_SIDE, r0 = std::max(y, 0) / TILE_SIDE;
  const int c1 = std::min((x + w - 1) / TILE_SIDE, MAX_TILE_X - 1);
  const int r1 = std::min((y + h - 1) / TILE_SIDE, MAX_TILE_Y - 1);
  for (int r = r0; r <= r1; r++) {
    bool had = false;
    for (int c = c0; c <= c1; c++) {
      had |= g->tileGen[r][c] != 0;
      g->tileGen[r][c] = 0;
    }
    if (had) g->rowGen[r] = 0;
  }
  g->lastGen = 0;
}

int vncSendBlt(encodeSession_t* es, int x, int y, const blt_t* img) {
  if (es->gens) markCovered(es->gens, x, y, img->w, img->h);
  if (x < 0 || y < 0 || x >= es->frameW || y >= es->frameH) return 0;
  if (es->slowLink && img->w * img->h > 3000 && vncClearRect(es, 0x40, x, y, img->w, img->h) < 0) return -1;
  if (es->sink.waitRequest) es->sink.waitRequest(es->sink.ctx);
  const int cw = std::min(img->w, es->frameW - x), ch = std::min(img->h, es->frameH - y);
  const pixelSource_t src = pixelSourceBlt(img, x, y);
  vbuf_t vb;
  vbufInit(&vb, es);
  int rc = 0;
  if (!es->fastLink && !(es->rfbSupport & RFB_SUPPORT_ZLIB)) {
    const int tilesW = cw / TILE_SIDE * TILE_SIDE, tilesH = ch / TILE_SIDE * TILE_SIDE;
    const bool zlibHex = (es->rfbSupport & RFB_SUPPORT_ZLIBHEX) != 0;
    for (int r = 0; tilesW && r < tilesH && rc == 0; r += TILE_SIDE)
      rc = hextileRect(&vb, &src, {x, y + r, tilesW, TILE_SIDE, 0, 0}, zlibHex, nullptr);
    if (rc == 0 && ch > tilesH) rc = encodeRaw(&vb, &src, {x, y + tilesH, cw, ch - tilesH, 0, 0});
    if (rc == 0 && cw > tilesW && tilesH) rc = encodeRaw(&vb, &src, {x + tilesW, y, cw - tilesW, tilesH, 0, 0});
  } else {
    rc = encodeRaw(&vb, &src, {x, y, cw, ch, 0, 0});
  }
  if (rc < 0) return -1;
  return vbufFlush(&vb);
}
