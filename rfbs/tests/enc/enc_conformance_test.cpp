// Encoders against viewers no one here wrote: every encoding, viewer pixel
// format and capture depth goes through a real libvncclient viewer (where it
// can decode the encoding) and the strict decoder, over a first full update
// and a sequence of desktop changes; both must show the reference picture.
#include <gtest/gtest.h>

#include "enc_testutil.h"
#include "rfbs/encode.h"

namespace {

constexpr int FRAME_W = 192, FRAME_H = 120; // the last tile row is half a tile

constexpr wireFormat_t BGR233{8, 8, false, 7, 7, 3, 0, 3, 6};
constexpr wireFormat_t SERVER16{16, 16, true, 31, 63, 31, 0, 5, 11};

struct formatCase_t {
  const char* name;
  wireFormat_t f;
};
constexpr formatCase_t formats[] = {
    {"bgr233", BGR233},
    {"rgb332", {8, 8, false, 7, 7, 3, 5, 2, 0}},
    {"rgb222", {8, 6, false, 3, 3, 3, 4, 2, 0}},
    {"bgr111", {8, 3, false, 1, 1, 1, 0, 1, 2}},
    {"bgr565le", {16, 16, false, 31, 63, 31, 0, 5, 11}},
    {"bgr565be", {16, 16, true, 31, 63, 31, 0, 5, 11}},
    {"rgb565le", {16, 16, false, 31, 63, 31, 11, 5, 0}},
    {"rgb555be", {16, 15, true, 31, 31, 31, 10, 5, 0}},
    {"odd444le", {16, 12, false, 15, 15, 15, 1, 6, 11}},
    {"rgb888le", {32, 24, false, 255, 255, 255, 16, 8, 0}},
    {"rgb888be", {32, 24, true, 255, 255, 255, 16, 8, 0}},
    {"bgr888le", {32, 24, false, 255, 255, 255, 0, 8, 16}},
    {"odd777be", {32, 21, true, 127, 127, 127, 3, 13, 24}},
};

enum class Way { Raw, CopyRect, RRE, Hextile, HextileFast, Zlib, ZlibHex, StripsZlib, StripsZlibHex };

struct wayCase_t {
  Way way;
  const char* name;
  const char* clientEncodings; // null: libvncclient cannot decode it
  int32_t encoding;            // for tile runs
  uint32_t support;
  bool slow, fast;
};
constexpr wayCase_t ways[] = {
    {Way::Raw, "Raw", "raw", RFB_ENCODING_RAW, 0, false, false},
    {Way::CopyRect, "CopyRect", "copyrect hextile", RFB_ENCODING_HEXTILE, 0, true, false},
    {Way::RRE, "RRE", "rre", RFB_ENCODING_RRE, 0, false, false},
    {Way::Hextile, "Hextile", "hextile", RFB_ENCODING_HEXTILE, 0, true, false},
    {Way::HextileFast, "HextileFast", "hextile", RFB_ENCODING_HEXTILE, 0, false, true},
    {Way::Zlib, "Zlib", "zlib", RFB_ENCODING_ZLIB, RFB_SUPPORT_ZLIB, true, false},
    {Way::ZlibHex, "ZlibHex", nullptr, RFB_ENCODING_ZLIBHEX, RFB_SUPPORT_ZLIBHEX, true, false},
    {Way::StripsZlib, "StripsZlib", "zlib raw", -1, RFB_SUPPORT_ZLIB, true, false},
    {Way::StripsZlibHex, "StripsZlibHex", nullptr, -1, RFB_SUPPORT_ZLIBHEX, true, false},
};

struct conformanceCase_t {
  wayCase_t way;
  formatCase_t format;
  bool sixteen;
};

std::vector<conformanceCase_t> allCases() {
  std::vector<conformanceCase_t> out;
  for (const wayCase_t& w : ways)
    for (const formatCase_t& f : formats)
      for (bool sixteen : {false, true}) {
        // Every format for the main encoders; a spread of them for the rest.
        const bool main = w.way == Way::Raw || w.way == Way::Hextile || w.way == Way::ZlibHex;
        const std::string n = f.name;
        if (main || n == "bgr233" || n == "rgb222" || n == "bgr565be" || n == "odd444le" || n == "odd777be")
          out.push_back({w, f, sixteen});
      }
  return out;
}

class EncConformance : public testing::TestWithParam<conformanceCase_t> {};

// Tees every message to the strict decoder's input and to the viewer.
struct teeSink_t {
  std::vector<uint8_t> pending;
  VncClientPeer* peer = nullptr;
  int updates = 0;
  bool failed = false;
};

// The session's pixel format for a viewer's wire format (not yet set up).
pixelFormat_t pixelFormatOf(const wireFormat_t& f) {
  pixelFormat_t pf{};
  pf.bitsPerPixel = f.bpp;
  pf.depth = f.depth;
  pf.bigEndian = f.bigEndian;
  pf.redMax = f.redMax;
  pf.greenMax = f.greenMax;
  pf.blueMax = f.blueMax;
  pf.redShift = f.redShift;
  pf.greenShift = f.greenShift;
  pf.blueShift = f.blueShift;
  return pf;
}

// Frees an encoder session's buffers when the test ends, however it ends.
struct encodeSessionFreer_t {
  encodeSession_t* es;
  ~encodeSessionFreer_t() { encodeSessionFree(es); }
};

// Sends what the encoders write both to `tee.pending` and to the peer.
void teeInto(encodeSession_t& es, teeSink_t& tee) {
  es.sink.ctx = &tee;
  es.sink.write = [](void* ctx, const iovec* iov, int n) {
    auto* t = static_cast<teeSink_t*>(ctx);
    for (int i = 0; i < n; i++) {
      auto* b = static_cast<const uint8_t*>(iov[i].iov_base);
      t->pending.insert(t->pending.end(), b, b + iov[i].iov_len);
      if (t->peer && !t->peer->send(b, iov[i].iov_len)) t->failed = true;
    }
    return t->failed ? -1 : 0;
  };
  es.sink.countUpdate = [](void* ctx) { static_cast<teeSink_t*>(ctx)->updates++; };
}

TEST_P(EncConformance, ViewerShowsTheReferencePicture) {
  const conformanceCase_t& c = GetParam();
  VncClientPeer peer;
  const bool useClient = c.way.clientEncodings != nullptr;
  if (useClient) {
    VncClientPeer::Options o;
    o.w = FRAME_W;
    o.h = FRAME_H;
    o.serverFormat = c.sixteen ? SERVER16 : BGR233;
    o.clientFormat = c.format.f;
    o.encodings = c.way.clientEncodings;
    ASSERT_TRUE(peer.start(o));
    const wireFormat_t& got = peer.requestedFormat;
    ASSERT_EQ(got.bpp, c.format.f.bpp);
    ASSERT_EQ(got.redShift, c.format.f.redShift);
    ASSERT_EQ(got.blueMax, c.format.f.blueMax);
  }

  const wireFormat_t& f = c.format.f;
  pixelFormat_t pf = pixelFormatOf(f);
  ASSERT_EQ(pixelFormatSetup(&pf), 0);

  teeSink_t tee;
  tee.peer = useClient ? &peer : nullptr;
  encodeSession_t es;
  const encodeSessionFreer_t freeAtEnd{&es};
  teeInto(es, tee);
  es.pf = &pf;
  es.sixteen = c.sixteen;
  es.slowLink = c.way.slow;
  es.fastLink = c.way.fast;
  es.rfbSupport = c.way.support;
  es.sendHextile = c.way.way != Way::StripsZlib;
  es.frameW = FRAME_W;
  es.frameH = FRAME_H;

  StrictDecoder strict(FRAME_W, FRAME_H, f.bpp / 8);
  capturePicture_t host, viewerHas;
  host.init(FRAME_W, FRAME_H, c.sixteen);
  drawDesktop(host, 1);
  viewerHas.init(FRAME_W, FRAME_H, c.sixteen);
  std::memset(viewerHas.px.data(), 0x5A, viewerHas.px.size()); // never equal to the host: all is sent

  // Sends what the viewer lacks, tile runs row by row, as the update pass does.
  auto sendChanges = [&](const std::string& step) {
    std::vector<tile_t> tiles = makeTiles(host, MAX_TILE_X);
    pixelSource_t src = pixelSourceTiles(tiles.data(), MAX_TILE_X, FRAME_W, FRAME_H, c.sixteen);
    vbuf_t vb;
    vbufInit(&vb, &es);
    for (int r = 0; r * 16 < FRAME_H; r++) {
      int c0 = -1;
      for (int col = 0; col <= FRAME_W / 16; col++) {
        bool dirty = false;
        if (col < FRAME_W / 16)
          for (int y = r * 16; y < std::min(r * 16 + 16, FRAME_H) && !dirty; y++)
            dirty = std::memcmp(host.at(col * 16, y), viewerHas.at(col * 16, y), 16 * host.bpp()) != 0;
        if (dirty && c0 < 0) c0 = col;
        if (!dirty && c0 >= 0) {
          int rc = c.way.encoding < 0
                       ? sendStrip(&vb, &src, r, c0, col - 1, nullptr)
                       : encodeRect(&vb, c.way.encoding, &src, {c0 * 16, r * 16, (col - c0) * 16, 16, 0, 0});
          ASSERT_EQ(rc, 0) << step;
          c0 = -1;
        }
      }
    }
    ASSERT_EQ(vbufFlush(&vb), 0) << step;
    viewerHas = host;
    ASSERT_TRUE(strict.decode(tee.pending.data(), tee.pending.size())) << step << ": " << strict.error();
    tee.pending.clear();
    const viewerFrame_t want = referenceFrame(host, f);
    EXPECT_EQ(frameDiff(want, strict.frame), "") << step << " (strict decoder)";
    if (useClient) {
      ASSERT_TRUE(peer.waitUpdates(tee.updates)) << step << ": libvncclient did not finish the update";
      EXPECT_EQ(frameDiff(want, peer.frame()), "") << step << " (libvncclient)";
    }
  };
  // A move the viewer does itself: CopyRect when this case uses it.
  auto moveArea = [&](int sx, int sy, int w, int h, int dx, int dy) {
    host.move(sx, sy, w, h, dx, dy);
    if (c.way.way != Way::CopyRect) return;
    vbuf_t vb;
    vbufInit(&vb, &es);
    ASSERT_EQ(encodeRect(&vb, RFB_ENCODING_COPYRECT, nullptr, {dx, dy, w, h, sx, sy}), 0);
    ASSERT_EQ(vbufFlush(&vb), 0);
    viewerHas.move(sx, sy, w, h, dx, dy);
  };

  sendChanges("first full update");
  drawText(host, 24 + 14 * 7, 22 + 5 * 11, 2, 99); // typing at the end of the text
  sendChanges("typing");
  moveArea(20, 30, 110, 60, 20, 19); // the text scrolls up by 11 lines
  host.fill(20, 79, 110, 11, 255, 255, 255);
  drawText(host, 24, 79, 10, 7);
  sendChanges("scrolling");
  moveArea(20, 10, 110, 80, 53, 27); // the window moves
  host.fill(20, 10, 33, 80, 0, 64, 64);
  host.fill(20, 10, 110, 17, 0, 64, 64);
  sendChanges("moving window");
  drawDesktop(host, 2);
  sendChanges("full-screen change");
}

// Rectangles of noise no compressor can shrink, larger than the frame above:
// Zlib's output is longer than the raw pixels (by more than a few bytes, as
// deflate adds a header to every block of the stream), and each rectangle
// continues the same stream, which the viewer must decode to the last byte.
TEST(EncZlib, IncompressibleRectanglesDecodeInOneStream) {
  constexpr int W = 512, H = 384;
  // 5/6/5 from the 16-bit capture: every bit of the noise reaches the viewer.
  constexpr wireFormat_t f{16, 16, false, 31, 63, 31, 0, 5, 11};
  VncClientPeer peer;
  VncClientPeer::Options o;
  o.w = W;
  o.h = H;
  o.serverFormat = SERVER16;
  o.clientFormat = f;
  o.encodings = "zlib";
  ASSERT_TRUE(peer.start(o));

  pixelFormat_t pf = pixelFormatOf(f);
  ASSERT_EQ(pixelFormatSetup(&pf), 0);

  teeSink_t tee;
  tee.peer = &peer;
  encodeSession_t es;
  const encodeSessionFreer_t freeAtEnd{&es};
  teeInto(es, tee);
  es.pf = &pf;
  es.sixteen = true;
  es.rfbSupport = RFB_SUPPORT_ZLIB;
  es.frameW = W;
  es.frameH = H;

  StrictDecoder strict(W, H, f.bpp / 8);
  capturePicture_t host;
  host.init(W, H, true);
  uint32_t seed = 12345;
  auto noise = [&] {
    for (uint8_t& b : host.px) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
  };
  for (const char* step : {"first rectangle", "second rectangle, same stream"}) {
    noise();
    std::vector<tile_t> tiles = makeTiles(host, MAX_TILE_X);
    pixelSource_t src = pixelSourceTiles(tiles.data(), MAX_TILE_X, W, H, true);
    vbuf_t vb;
    vbufInit(&vb, &es);
    ASSERT_EQ(encodeRect(&vb, RFB_ENCODING_ZLIB, &src, {0, 0, W, H, 0, 0}), 0) << step;
    ASSERT_EQ(vbufFlush(&vb), 0) << step;
    // Past the message, rectangle and length headers (20 bytes), the stream is
    // longer than the raw pixels plus 24 bytes.
    EXPECT_GT(tee.pending.size(), 20 + static_cast<size_t>(W) * H * 2 + 24)
        << step << ": the noise did not stay incompressible";
    ASSERT_TRUE(strict.decode(tee.pending.data(), tee.pending.size())) << step << ": " << strict.error();
    tee.pending.clear();
    const viewerFrame_t want = referenceFrame(host, f);
    EXPECT_EQ(frameDiff(want, strict.frame), "") << step << " (strict decoder)";
    ASSERT_TRUE(peer.waitUpdates(tee.updates)) << step << ": libvncclient did not finish the update";
    EXPECT_EQ(frameDiff(want, peer.frame()), "") << step << " (libvncclient)";
  }
}

std::string caseName(const testing::TestParamInfo<conformanceCase_t>& info) {
  return std::string(info.param.way.name) + "_" + info.param.format.name + (info.param.sixteen ? "_cap16" : "_cap8");
}

INSTANTIATE_TEST_SUITE_P(All, EncConformance, testing::ValuesIn(allCases()), caseName);

} // namespace
