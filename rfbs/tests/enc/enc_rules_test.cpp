// The encoders' choices as a viewer sees them on the wire: Hextile tile
// kinds, the background carried between tiles, Zlib of data that does not
// compress, rectangles kept inside a frame that shrank, window images and
// the menu pointer. Every message is also checked by the strict decoder.
#include <gtest/gtest.h>

#include <random>

#include "enc_harness.h"
#include "enc_testutil.h"
#include "rfbs/encode.h"

namespace {

pixelFormat_t bgr233() {
  pixelFormat_t f{};
  f.bitsPerPixel = 8;
  f.depth = 8;
  f.redMax = 7;
  f.greenMax = 7;
  f.blueMax = 3;
  f.greenShift = 3;
  f.blueShift = 6;
  pixelFormatSetup(&f);
  return f;
}

pixelFormat_t rgb32() {
  pixelFormat_t f{};
  f.bitsPerPixel = 32;
  f.depth = 24;
  f.redMax = f.greenMax = f.blueMax = 255;
  f.redShift = 16;
  f.greenShift = 8;
  pixelFormatSetup(&f);
  return f;
}

struct wire_t {
  pixelFormat_t pf;
  captureSink_t cap;
  encodeSession_t es;
  explicit wire_t(pixelFormat_t f, int w = 256, int h = 64) : pf(f) {
    es.sink = cap.sink();
    es.pf = &pf;
    es.frameW = w;
    es.frameH = h;
    es.slowLink = true;
  }
  ~wire_t() { encodeSessionFree(&es); }
  // The payload of the first rectangle (after update and rectangle headers).
  const uint8_t* payload() const { return cap.bytes.data() + 16; }
};

// One 8-bit tile drawn by a function of (x, y).
template <typename F>
std::vector<uint8_t> tile8(F f) {
  std::vector<uint8_t> t(256);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) t[y * 16 + x] = static_cast<uint8_t>(f(x, y));
  return t;
}

int sendTiles8(wire_t& w, const std::vector<uint8_t>& pixels, int tilesWide) {
  pixelSource_t src = pixelSourceImage(pixels.data(), static_cast<size_t>(16 * tilesWide), 0, 0, 16 * tilesWide, 16,
                                       false);
  vbuf_t vb;
  vbufInit(&vb, &w.es);
  int rc = encodeRect(&vb, RFB_ENCODING_HEXTILE, &src, {0, 0, 16 * tilesWide, 16, 0, 0});
  return rc < 0 ? rc : vbufFlush(&vb);
}

struct tileCase_t {
  const char* what;
  std::vector<uint8_t> pixels; // one tile, BGR233
  std::vector<uint8_t> head;   // expected first bytes of the tile
  size_t size;                 // expected tile size
};

TEST(EncHextile, TileKindsForABgr233Viewer) {
  const tileCase_t cases[] = {
      {"one colour", tile8([](int, int) { return 0x2A; }), {2, 0x2A}, 2},
      // 128 horizontal and 240 vertical matches: by columns, 8 runs of 1 x 16.
      {"2-pixel vertical stripes", tile8([](int x, int) { return (x / 2) % 2 ? 0x07 : 0xC0; }),
       {0x0E, 0x07, 0xC0, 8, 0x00, 0x0F}, 4 + 2 * 8},
      // Equal counts: the colour that appeared second is the background;
      // 128 one-pixel runs pass the Raw size, so the tile is Raw.
      {"checkerboard", tile8([](int x, int y) { return (x + y) % 2 ? 0x07 : 0xC0; }), {1, 0xC0, 0x07}, 257},
      {"nine colours", tile8([](int x, int) { return x < 9 ? x * 3 + 1 : 1; }), {1, 1, 4}, 257},
      {"three colours, coloured runs", tile8([](int x, int y) { return y == 3 ? (x < 8 ? 5 : 6) : 0x40; }),
       {0x1A, 0x40, 2, 5, 0x03, 0x70, 6, 0x83, 0x70}, 3 + 3 * 2},
      // Colours first seen in the middle of later rows keep their order.
      {"three colours, first seen late",
       tile8([](int x, int y) { return x < 4 && y == 10 ? 5 : x < 4 && y == 12 ? 6 : 0x40; }),
       {0x1A, 0x40, 2, 5, 0x0A, 0x30, 6, 0x0C, 0x30}, 3 + 3 * 2},
      // 100, 100 and 56 pixels in raster order: on the tie the colour seen
      // first is the background; 11 runs by rows (238 horizontal matches
      // against 208 vertical).
      {"three colours, tie for the most",
       tile8([](int x, int y) { return y * 16 + x < 100 ? 0x10 : y * 16 + x < 200 ? 0x20 : 0x30; }),
       {0x1A, 0x10, 11, 0x20, 0x46, 0xB0, 0x20, 0x07, 0xF0}, 3 + 3 * 11},
  };
  for (const tileCase_t& c : cases) {
    wire_t w(bgr233());
    ASSERT_EQ(sendTiles8(w, c.pixels, 1), 0) << c.what;
    ASSERT_EQ(w.cap.bytes.size(), 16 + c.size) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(w.payload(), w.payload() + c.head.size()), c.head) << c.what;
    StrictDecoder d(256, 64, 1);
    ASSERT_TRUE(d.decode(w.cap.bytes.data(), w.cap.bytes.size())) << c.what << ": " << d.error();
    for (int i = 0; i < 256; i++) ASSERT_EQ(*d.frame.at(i % 16, i / 16), c.pixels[i]) << c.what << " pixel " << i;
  }
}

TEST(EncHextile, SameBackgroundTileIsOneByteAndFastLinkSendsRaw) {
  std::vector<uint8_t> two(512, 0x33);
  for (int y = 0; y < 16; y++) two[static_cast<size_t>(y) * 32 + 20] = 0x07; // second tile: a line
  wire_t slow(bgr233(), 256, 64);
  ASSERT_EQ(sendTiles8(slow, std::vector<uint8_t>(512, 0x33), 2), 0);
  EXPECT_EQ(slow.cap.bytes.size(), 16u + 2 + 1) << "second tile of the same colour is the byte 0";
  EXPECT_EQ(slow.cap.bytes.back(), 0);

  wire_t fast(bgr233(), 256, 64);
  fast.es.slowLink = false;
  fast.es.fastLink = true;
  ASSERT_EQ(sendTiles8(fast, two, 2), 0);
  // On a fast link only tiles the capture marked solid are background only.
  EXPECT_EQ(fast.cap.bytes.size(), 16u + 2 * 257);
  EXPECT_EQ(fast.payload()[0], HEXTILE_RAW);
  EXPECT_EQ(fast.payload()[257], HEXTILE_RAW);
}

// 16-bit capture, BGR233 viewer: a solid tile's 16-bit colour and the next
// tile's pixels reduced to BGR233 must not be compared as plain numbers.
TEST(EncHextile, BackgroundIsComparedInTheViewersFormat) {
  std::vector<tile_t> tiles(2);
  tiles[0].descriptor = TILE_SOLID | 0x0007; // bytes 00 07: green bits 5..3 all set
  for (int i = 0; i < 256; i++) {
    tiles[1].pixels[2 * i] = 0x1F; // red only: BGR233 0x07
    tiles[1].pixels[2 * i + 1] = 0x00;
  }
  wire_t w(bgr233(), 32, 16);
  w.es.sixteen = true;
  pixelSource_t src = pixelSourceTiles(tiles.data(), 2, 32, 16, true);
  vbuf_t vb;
  vbufInit(&vb, &w.es);
  ASSERT_EQ(encodeRect(&vb, RFB_ENCODING_HEXTILE, &src, {0, 0, 32, 16, 0, 0}), 0);
  ASSERT_EQ(vbufFlush(&vb), 0);
  StrictDecoder d(32, 16, 1);
  ASSERT_TRUE(d.decode(w.cap.bytes.data(), w.cap.bytes.size())) << d.error();
  EXPECT_EQ(*d.frame.at(0, 0), 0x38);
  EXPECT_EQ(*d.frame.at(16, 0), 0x07);
}

// Data that does not compress: a 102,400-byte strip must still come out whole.
TEST(EncZlib, IncompressibleStripDecodesWhole) {
  pixelFormat_t f{};
  f.bitsPerPixel = 16;
  f.depth = 16;
  f.redMax = 31;
  f.greenMax = 63;
  f.blueMax = 31;
  f.greenShift = 5;
  f.blueShift = 11;
  ASSERT_EQ(pixelFormatSetup(&f), 0);
  ASSERT_TRUE(f.same16);
  std::vector<uint8_t> noise(1600 * 32 * 2);
  std::mt19937 rng(5);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  wire_t w(f, 1600, 64);
  w.es.sixteen = true;
  w.es.rfbSupport = RFB_SUPPORT_ZLIB;
  pixelSource_t src = pixelSourceImage(noise.data(), 3200, 0, 0, 1600, 32, true);
  StrictDecoder d(1600, 64, 2);
  for (int round = 0; round < 2; round++) { // the stream keeps its history between rectangles
    w.cap.bytes.clear();
    vbuf_t vb;
    vbufInit(&vb, &w.es);
    ASSERT_EQ(encodeRect(&vb, RFB_ENCODING_ZLIB, &src, {0, 0, 1600, 32, 0, 0}), 0);
    ASSERT_EQ(vbufFlush(&vb), 0);
    ASSERT_TRUE(d.decode(w.cap.bytes.data(), w.cap.bytes.size())) << d.error();
    EXPECT_EQ(std::memcmp(d.frame.at(0, 0), noise.data(), noise.size()), 0);
    EXPECT_EQ(w.es.rfbSupport, RFB_SUPPORT_ZLIB) << "compression must not have been turned off";
  }
}

// The frame shrank to 128 x 96 while the picture and the caller still think
// of a larger one: nothing may reach outside the new frame.
TEST(EncClip, NothingIsSentOutsideTheFrame) {
  capturePicture_t pic;
  pic.init(256, 192, true);
  drawDesktop(pic, 3);
  std::vector<tile_t> tiles = makeTiles(pic, MAX_TILE_X);
  pixelSource_t src = pixelSourceTiles(tiles.data(), MAX_TILE_X, 256, 192, true);
  wire_t w(rgb32(), 128, 96);
  w.es.sixteen = true;
  vbuf_t vb;
  vbufInit(&vb, &w.es);
  for (const encoderEntry_t* e : {encoderFind(RFB_ENCODING_RAW), encoderFind(RFB_ENCODING_RRE),
                                  encoderFind(RFB_ENCODING_HEXTILE), encoderFind(RFB_ENCODING_ZLIB)}) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(encodeRect(&vb, e->encoding, &src, {96, 80, 64, 32, 0, 0}), 0) << e->name; // cut to 32 x 16
    EXPECT_EQ(encodeRect(&vb, e->encoding, &src, {160, 0, 32, 32, 0, 0}), 0) << e->name; // wholly outside
  }
  EXPECT_EQ(encodeRect(&vb, RFB_ENCODING_COPYRECT, nullptr, {0, 0, 64, 64, 150, 10}), 0); // source outside
  EXPECT_EQ(encodeRect(&vb, RFB_ENCODING_COPYRECT, nullptr, {0, 0, 64, 64, 100, 10}), 0); // source half outside
  EXPECT_EQ(sendStrip(&vb, &src, 5, 6, 9, nullptr), 0);                                   // cut to columns 6, 7
  ASSERT_EQ(vbufFlush(&vb), 0);
  EXPECT_EQ(vncShiftArea(&w.es, 120, 0, 32, 32, 0, 0), 0);
  EXPECT_EQ(vncClearRect(&w.es, 0x27, 100, 90, 100, 100), 0);
  StrictDecoder d(128, 96, 4);
  ASSERT_TRUE(d.decode(w.cap.bytes.data(), w.cap.bytes.size())) << d.error();
  // Four cut rectangles, the half copy, the strip, the shift and the fill; the
  // copy whose source lies wholly outside sends nothing.
  EXPECT_EQ(d.rects, 4 + 1 + 1 + 1 + 1);
  EXPECT_EQ(encodeRect(&vb, 7, &src, {0, 0, 16, 16, 0, 0}), -1) << "unknown encoding";
}

TEST(EncWindow, TwentyByTwentyImageIsOneHextileAndTwoRawRectangles) {
  blt_t* img = nullptr;
  ASSERT_EQ(bltCreate(&img, 20, 20, 0x40), 0);
  bltFillRect(img, 2, 2, 16, 3, 0x3F);
  wire_t w(bgr233(), 256, 64);
  viewerGens_t gens{};
  gens.lastGen = 7;
  gens.tileGen[1][2] = 5;
  w.es.gens = &gens;
  ASSERT_EQ(vncSendBlt(&w.es, 30, 10, img), 0);
  StrictDecoder d(256, 64, 1);
  ASSERT_TRUE(d.decode(w.cap.bytes.data(), w.cap.bytes.size())) << d.error();
  EXPECT_EQ(d.rects, 3);
  // Rectangle headers: Hextile 16 x 16, Raw 20 x 4 below, Raw 4 x 16 beside.
  const uint8_t* p = w.cap.bytes.data() + 4;
  EXPECT_EQ(std::vector<uint8_t>(p, p + 12), (std::vector<uint8_t>{0, 30, 0, 10, 0, 16, 0, 16, 0, 0, 0, 5}));
  for (int y = 0; y < 20; y++)
    for (int x = 0; x < 20; x++) ASSERT_EQ(*d.frame.at(30 + x, 10 + y), img->pixels[y * 20 + x]) << x << "," << y;
  // What the viewer had under the window (tiles 1..3 of rows 0..1) is forgotten.
  EXPECT_EQ(gens.tileGen[1][2], 0u);
  EXPECT_EQ(gens.lastGen, 0u);
  bltFree(&img);
}

TEST(EncCursor, MenuPointerShapeIsSentOnceAndSeenByLibvncclient) {
  VncClientPeer peer;
  VncClientPeer::Options o;
  o.w = 64;
  o.h = 64;
  o.serverFormat = {8, 8, false, 7, 7, 3, 0, 3, 6};
  o.clientFormat = {32, 24, false, 255, 255, 255, 16, 8, 0};
  o.encodings = "raw";
  o.remoteCursor = true;
  ASSERT_TRUE(peer.start(o));
  bool rich = false, pos = false;
  for (int32_t e : peer.encodings) {
    rich |= e == RFB_ENCODING_RICHCURSOR;
    pos |= e == RFB_ENCODING_POINTERPOS;
  }
  ASSERT_TRUE(rich && pos) << "libvncclient asks for the rich cursor and pointer position";
  pixelFormat_t pf = rgb32();
  encodeSession_t es;
  es.sink = peer.sink();
  int updates = 0;
  es.sink.countUpdate = [](void* ctx) { ++*static_cast<int*>(ctx); };
  // countUpdate shares the sink's ctx: keep the peer's and count separately.
  es.sink.countUpdate = nullptr;
  es.pf = &pf;
  es.frameW = es.frameH = 64;
  es.rfbSupport = RFB_SUPPORT_CURSOR;
  ASSERT_EQ(vncMenuPtr(&es, true, 10, 12), 0);
  ASSERT_EQ(vncMenuPtr(&es, true, 10, 12), 0); // already shown: nothing
  updates = 1;
  ASSERT_TRUE(peer.waitUpdates(updates));
  EXPECT_EQ(peer.cursorShapes, 1);
  EXPECT_EQ(peer.cursorW, 24);
  EXPECT_EQ(peer.cursorHotX, 3);
  EXPECT_EQ(peer.cursorHotY, 1);
  // The tip (column 3 of the top row) is drawn and black; the corner is transparent.
  ASSERT_EQ(peer.cursorMask.size(), 576u);
  EXPECT_EQ(peer.cursorMask[3], 1);
  EXPECT_EQ(peer.cursorMask[0], 0);
  EXPECT_EQ(peer.cursorSource[3 * 4], 0);
  encodeSessionFree(&es);
}

} // namespace
