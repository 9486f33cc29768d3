// The menu pointer: a built-in 24 x 24 arrow sent as a rich cursor (its
// pixels in the viewer's format and a transparency mask), then its position.
#include <cstring>

#include "encdetail.h"

namespace {

constexpr int PTR_SIDE = 24;
constexpr uint8_t PTR_KEY = 0x07; // transparent
// The hot spot lies on the arrow's left outline, one row below its top; it travels in the x and y
// fields of the cursor rectangle's header.
constexpr int PTR_HOT_X = 3, PTR_HOT_Y = 1;

// '.' transparent, 'B' black outline, 'Y' yellow inside.
constexpr const char* arrowRows[PTR_SIDE] = {
    "...B....................", "...BB...................", "...BYB..................",
    "...BYYB.................", "...BYYYB................", "...BYYYYB...............",
    "...BYYYYYB..............", "...BYYYYYYB.............", "...BYYYYYYYB............",
    "...BYYYYYYYYB...........", "...BYYYYYYYYYB..........", "...BYYYYYYBBBBB.........",
    "...BYYYBYYB.............", "...BYYBBYYB.............", "...BYB..BYYB............",
    "...BB...BYYB............", "...B.....BYYB...........", ".........BYYB...........",
    "..........BYYB..........", "..........BYYB..........", "...........BB...........",
    "........................", "........................", "........................",
};

// Colours are BGR233: 0x3F is full red and green without blue. PTR_KEY must differ from both drawn
// colours, since the mask is derived by comparing with it. x and y must be 0 to 23.
uint8_t arrowPixel(int x, int y) {
  switch (arrowRows[y][x]) {
    case 'B': return 0x00;
    case 'Y': return 0x3F;
    default: return PTR_KEY;
  }
}

} // namespace

// Sends only when cursorShown changes, so a call with on set while the arrow is shown ignores a
// new x and y. Returns 0 when there is nothing to send.
int vncMenuPtr(encodeSession_t* es, bool on, int x, int y) {
  if (!(es->rfbSupport & RFB_SUPPORT_CURSOR)) return 0;
  if (!on) {
    if (!es->cursorShown) return 0;
    es->cursorShown = false;
    uint8_t msg[RFB_RECT_HEADER_SIZE];
    // A rich cursor of 0 x 0 has no pixels or mask, so the header alone takes the arrow away.
    rfbPutRectHeader(msg, {0, 0, 0, 0, RFB_ENCODING_RICHCURSOR});
    iovec piece{msg, sizeof msg};
    return vbufSendMessage(es, 1, &piece, 1);
  }
  if (es->cursorShown) return 0;
  es->cursorShown = true;
  constexpr int maskRow = (PTR_SIDE + 7) / 8;
  // Sized for 32-bit viewers, 2304 bytes of pixels; narrower formats fill less, so the length sent
  // is d - msg.
  uint8_t msg[RFB_RECT_HEADER_SIZE * 2 + PTR_SIDE * PTR_SIDE * 4 + maskRow * PTR_SIDE];
  uint8_t* d = msg;
  rfbPutRectHeader(d, {PTR_HOT_X, PTR_HOT_Y, PTR_SIDE, PTR_SIDE, RFB_ENCODING_RICHCURSOR});
  d += RFB_RECT_HEADER_SIZE;
  for (int py = 0; py < PTR_SIDE; py++)
    for (int px = 0; px < PTR_SIDE; px++) d = pixelConvertOne(es->pf, false, arrowPixel(px, py), d);
  for (int py = 0; py < PTR_SIDE; py++) {
    uint8_t bits[maskRow] = {};
    // The leftmost pixel is the highest bit: px 10 sets 0x20 in byte 1.
    for (int px = 0; px < PTR_SIDE; px++)
      if (arrowPixel(px, py) != PTR_KEY) bits[px / 8] |= static_cast<uint8_t>(0x80 >> (px % 8));
    std::memcpy(d, bits, maskRow);
    d += maskRow;
  }
  rfbPutRectHeader(d, {static_cast<uint16_t>(x), static_cast<uint16_t>(y), 0, 0, RFB_ENCODING_POINTERPOS});
  d += RFB_RECT_HEADER_SIZE;
  iovec piece{msg, static_cast<size_t>(d - msg)};
  return vbufSendMessage(es, 2, &piece, 1);
}
