// Preparing a viewer's pixel format and converting capture pixels to it:
// what a viewer receives for the capture's two formats, and which formats
// are refused rather than served with bytes that mean nothing.
#include <gtest/gtest.h>

#include <vector>

#include "enc/encdetail.h"
#include "rfbs/pixel.h"

namespace {

pixelFormat_t format(int bpp, int depth, bool be, int rm, int gm, int bm, int rs, int gs, int bs) {
  pixelFormat_t f{};
  f.bitsPerPixel = bpp;
  f.depth = depth;
  f.bigEndian = be;
  f.redMax = rm;
  f.greenMax = gm;
  f.blueMax = bm;
  f.redShift = rs;
  f.greenShift = gs;
  f.blueShift = bs;
  return f;
}

struct setupCase_t {
  const char* what;
  pixelFormat_t f;
  int result;
};

TEST(EncPixelFormat, SetupAcceptsServableFormatsAndRefusesTheRest) {
  const setupCase_t cases[] = {
      {"bgr233", format(8, 8, false, 7, 7, 3, 0, 3, 6), 0},
      {"true colour 32", format(32, 24, false, 255, 255, 255, 16, 8, 0), 0},
      {"one-bit channels", format(8, 3, false, 1, 1, 1, 0, 1, 2), 0},
      {"24 bits per pixel", format(24, 24, false, 255, 255, 255, 16, 8, 0), -1},
      {"12 bits per pixel", format(12, 12, false, 15, 15, 15, 8, 4, 0), -1},
      {"0 bits per pixel", format(0, 0, false, 1, 1, 1, 0, 1, 2), -1},
      {"maximum not 2^n-1", format(16, 16, false, 30, 63, 31, 0, 5, 11), -1},
      {"maximum over 8 bits", format(32, 30, false, 1023, 1023, 1023, 20, 10, 0), -1},
      {"shift past a 16-bit word", format(16, 16, false, 31, 63, 31, 0, 5, 12), -1},
      {"shift past a 32-bit word", format(32, 24, false, 255, 255, 255, 25, 8, 0), -1},
      {"shift past an 8-bit pixel", format(8, 8, false, 7, 7, 3, 0, 3, 7), -1},
      {"negative shift", format(32, 24, false, 255, 255, 255, -1, 8, 16), -1},
      // A channel of no bits still has to start inside the pixel: its
      // values are shifted by it.
      {"empty channel shifted past a 32-bit word", format(32, 24, false, 0, 255, 255, 32, 8, 0), -1},
      {"empty channel shifted past a 16-bit word", format(16, 11, false, 31, 63, 0, 0, 5, 16), -1},
      {"empty channel shifted past an 8-bit pixel", format(8, 6, false, 7, 7, 0, 0, 3, 8), -1},
      {"empty channel inside the pixel", format(32, 16, false, 255, 255, 0, 16, 8, 31), 0},
  };
  for (const setupCase_t& c : cases) {
    pixelFormat_t f = c.f;
    EXPECT_EQ(pixelFormatSetup(&f), c.result) << c.what;
    EXPECT_EQ(f.ready, c.result == 0) << c.what;
  }
}

TEST(EncPixelFormatDeathTest, ConvertersCannotBeReachedWithARefusedFormat) {
  pixelFormat_t f = format(24, 24, false, 255, 255, 255, 16, 8, 0);
  ASSERT_EQ(pixelFormatSetup(&f), -1);
  uint8_t src[4] = {1, 2, 3, 4}, dst[16];
  EXPECT_DEATH(bgrXXXtoPixel(&f, false, src, 4, dst), "ready");
  EXPECT_DEATH(pixelConvertOne(&f, true, 0x1234, dst), "ready");
}

TEST(EncPixelFormatDeathTest, OddLengthOf16BitPixelsIsABrokenInvariant) {
  pixelFormat_t f = format(32, 24, false, 255, 255, 255, 16, 8, 0);
  ASSERT_EQ(pixelFormatSetup(&f), 0);
  uint8_t src[3] = {}, dst[16];
  EXPECT_DEATH(bgrXXXtoPixel(&f, true, src, 3, dst), "len");
}

TEST(EncPixelConvert, CaptureLayoutGoesOutUnchangedOrSwapped) {
  // Little-endian BGR565: bytes 0x1F 0x00 are pure red, 0x00 0xF8 pure blue.
  const std::vector<uint8_t> src = {0x1F, 0x00, 0x00, 0xF8, 0xE0, 0x07, 0x34, 0x12};
  pixelFormat_t le = format(16, 16, false, 31, 63, 31, 0, 5, 11);
  pixelFormat_t be = format(16, 16, true, 31, 63, 31, 0, 5, 11);
  ASSERT_EQ(pixelFormatSetup(&le), 0);
  ASSERT_EQ(pixelFormatSetup(&be), 0);
  EXPECT_TRUE(le.same16 && !le.swapped16);
  EXPECT_TRUE(be.swapped16 && !be.same16);
  std::vector<uint8_t> out(8);
  EXPECT_EQ(bgrXXXtoPixel(&le, true, src.data(), 8, out.data()), 8u);
  EXPECT_EQ(out, src);
  EXPECT_EQ(bgrXXXtoPixel(&be, true, src.data(), 8, out.data()), 8u);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x00, 0x1F, 0xF8, 0x00, 0x07, 0xE0, 0x12, 0x34}));
}

TEST(EncPixelConvert, ThirtyTwoBitViewerSeesCaptureColours) {
  pixelFormat_t f = format(32, 24, false, 255, 255, 255, 16, 8, 0);
  ASSERT_EQ(pixelFormatSetup(&f), 0);
  struct {
    bool sixteen;
    std::vector<uint8_t> src;
    std::vector<uint8_t> want; // little-endian 0x00RRGGBB
  } cases[] = {
      {true, {0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0x00}}, // white stays white
      {true, {0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}},
      {true, {0x1F, 0x00}, {0x00, 0x00, 0xF8, 0x00}}, // red: low bits of the little-endian word
      {true, {0xE0, 0x07}, {0x00, 0xFC, 0x00, 0x00}}, // green spans both bytes
      {true, {0x00, 0xF8}, {0xF8, 0x00, 0x00, 0x00}}, // blue: top bits
      {false, {0x07}, {0x20, 0x10, 0xF0, 0x00}},      // BGR233 red 7: F0, 10, 20
      {false, {0xFF}, {0xFF, 0xFF, 0xFF, 0x00}},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> out(4);
    EXPECT_EQ(bgrXXXtoPixel(&f, c.sixteen, c.src.data(), c.src.size(), out.data()), 4u);
    EXPECT_EQ(out, c.want);
    // The single-pixel path agrees (16-bit pixels read high byte first).
    uint32_t one = c.sixteen ? static_cast<uint32_t>(c.src[0] << 8 | c.src[1]) : c.src[0];
    uint8_t single[4];
    pixelConvertOne(&f, c.sixteen, one, single);
    EXPECT_EQ(std::vector<uint8_t>(single, single + 4), c.want);
  }
}

TEST(EncPixelConvert, ReducedColourMasksEveryPixelOfARun) {
  for (bool be : {false, true}) {
    pixelFormat_t f = format(16, 16, be, 31, 63, 31, 0, 5, 11);
    ASSERT_EQ(pixelFormatSetup(&f), 0);
    f.reduced = 1;
    std::vector<uint8_t> src(512, 0xFF), out(512);
    ASSERT_EQ(bgrXXXtoPixel(&f, true, src.data(), src.size(), out.data()), 512u);
    for (size_t i = 0; i < 512; i += 2) {
      // Four bits per channel survive: 0x9EF7 read high byte first.
      uint16_t got = be ? static_cast<uint16_t>(out[i] << 8 | out[i + 1]) : static_cast<uint16_t>(out[i + 1] << 8 | out[i]);
      ASSERT_EQ(got, 0xF79E) << "pixel " << i / 2;
    }
  }
}


// The conversion written out plainly: the intermediate 8-bit colour, each
// channel cut to the viewer's width and moved to its shift, stored in the
// viewer's byte order.
void referencePixel(const pixelFormat_t& f, bool sixteen, uint32_t px, uint8_t* out) {
  uint32_t r, g, b;
  if (sixteen) {
    const uint16_t le = static_cast<uint16_t>(px);
    const uint16_t be = static_cast<uint16_t>(le << 8 | le >> 8); // read high byte first
    if (be == 0xFFFF) {
      r = g = b = 255;
    } else {
      r = (be & 0x1F00) >> 5;
      g = ((be & 7) << 5) | ((be >> 11) & 0x1C);
      b = be & 0xF8;
    }
  } else if (px == 0xFF || px == 0) {
    r = g = b = px;
  } else {
    r = (px & 7) << 5 | 0x10;
    g = ((px >> 3) & 7) << 5 | 0x10;
    b = (px & 0xC0) | 0x20;
  }
  auto bitsOf = [](int32_t max) {
    int n = 0;
    while ((1 << n) - 1 != max) n++;
    return n;
  };
  const uint32_t v = (r >> (8 - bitsOf(f.redMax))) << f.redShift | (g >> (8 - bitsOf(f.greenMax))) << f.greenShift |
                     (b >> (8 - bitsOf(f.blueMax))) << f.blueShift;
  const int bytes = f.bitsPerPixel / 8;
  for (int i = 0; i < bytes; i++) out[f.bigEndian ? bytes - 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}

// The index of the first pixel where got and want differ, or -1.
long firstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int bytes) {
  for (size_t i = 0; i < want.size(); i++)
    if (got[i] != want[i]) return static_cast<long>(i / bytes);
  return -1;
}

// Viewer formats of every size, byte order and channel layout.
const struct {
  const char* what;
  pixelFormat_t f;
} viewerFormats[] = {
      {"rgb888 le", format(32, 24, false, 255, 255, 255, 16, 8, 0)},
      {"rgb888 be", format(32, 24, true, 255, 255, 255, 16, 8, 0)},
      {"bgr888 high bytes", format(32, 24, false, 255, 255, 255, 8, 16, 24)},
      {"rgb565 le", format(16, 16, false, 31, 63, 31, 11, 5, 0)},
      {"rgb565 be", format(16, 16, true, 31, 63, 31, 11, 5, 0)},
      {"rgb555 be", format(16, 15, true, 31, 31, 31, 10, 5, 0)},
      {"rgb444 in 32 bits", format(32, 12, false, 15, 15, 15, 20, 12, 4)},
      {"bgr233", format(8, 8, false, 7, 7, 3, 0, 3, 6)},
      {"rgb332", format(8, 8, false, 7, 7, 3, 5, 2, 0)},
      {"one-bit channels", format(8, 3, false, 1, 1, 1, 0, 1, 2)},
      {"no green", format(16, 10, false, 31, 0, 31, 0, 5, 10)},
      {"capture layout", format(16, 16, false, 31, 63, 31, 0, 5, 11)},
      {"capture layout be", format(16, 16, true, 31, 63, 31, 0, 5, 11)},
};

// The converters run 128-bit vector loops, or 256-bit ones where the
// processor has them: each case runs both ways.
class EncPixelWidth : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { pixelAllowWideVectors(GetParam()); }
  void TearDown() override { pixelAllowWideVectors(true); }
};

TEST_P(EncPixelWidth, EveryCapturePixelMatchesThePlainConversion) {
  for (const auto& c : viewerFormats) {
    for (bool reduced : {false, true}) {
      pixelFormat_t f = c.f;
      ASSERT_EQ(pixelFormatSetup(&f), 0) << c.what;
      f.reduced = reduced;
      const int bytes = f.bitsPerPixel / 8;
      // Every 16-bit word in one run, then the same words from an odd
      // starting pixel so that runs end at every position of a vector.
      std::vector<uint8_t> src(2 * 65536);
      for (uint32_t v = 0; v < 65536; v++) {
        src[2 * v] = static_cast<uint8_t>(v);
        src[2 * v + 1] = static_cast<uint8_t>(v >> 8);
      }
      for (size_t skip : {0, 1, 3, 7}) {
        const size_t n = 65536 - skip - skip * 5;
        std::vector<uint8_t> out(n * bytes + 8, 0xA5), want(n * bytes + 8, 0xA5);
        ASSERT_EQ(bgrXXXtoPixel(&f, true, src.data() + 2 * skip, 2 * n, out.data()), n * bytes) << c.what;
        for (size_t i = 0; i < n; i++) {
          uint32_t v = static_cast<uint32_t>(skip + i);
          referencePixel(f, true, reduced ? v & REDUCED_MASK_LE : v, want.data() + i * bytes);
        }
        const long bad = firstDifference(out, want, bytes); // also catches a write past the run
        EXPECT_EQ(bad, -1) << c.what << (reduced ? " reduced" : "") << ": first wrong pixel 0x" << std::hex
                           << skip + bad;
      }
      if (reduced) continue; // reduced colour concerns 16-bit pixels only
      std::vector<uint8_t> src8(256), out8(256 * bytes), want8(256 * bytes);
      for (int v = 0; v < 256; v++) {
        src8[v] = static_cast<uint8_t>(v);
        referencePixel(f, false, static_cast<uint32_t>(v), want8.data() + v * bytes);
      }
      ASSERT_EQ(bgrXXXtoPixel(&f, false, src8.data(), 256, out8.data()), 256u * bytes);
      EXPECT_EQ(firstDifference(out8, want8, bytes), -1) << c.what << ": BGR233";
    }
  }
}

// Encoders convert tiles and parts of tiles into rows of a wider rectangle:
// every block shape lands where it belongs, and nothing between the rows is
// written.
TEST_P(EncPixelWidth, BlocksLandInTheirRowsOfALargerRectangle) {
  const struct {
    int w, h;
  } shapes[] = {{16, 16}, {16, 5}, {8, 16}, {9, 3}, {1, 16}, {15, 2}, {31, 1}};
  std::vector<uint8_t> tile(16 * 16 * 2);
  for (size_t i = 0; i < tile.size(); i++) tile[i] = static_cast<uint8_t>(i * 37 + i / 7);
  tile[2] = tile[3] = 0xFF; // one white pixel
  for (const auto& c : viewerFormats) {
    for (bool reduced : {false, true}) {
      pixelFormat_t f = c.f;
      ASSERT_EQ(pixelFormatSetup(&f), 0) << c.what;
      f.reduced = reduced;
      const int bytes = f.bitsPerPixel / 8;
      pixelConverter_t conv;
      pixelConverterInit(&conv, &f, true);
      for (const auto& shape : shapes) {
        const size_t sStride = shape.w > 16 ? shape.w * 2 : 32, dStride = (shape.w + 3) * bytes;
        std::vector<uint8_t> src(sStride * shape.h);
        for (size_t i = 0; i < src.size(); i++) src[i] = tile[i % tile.size()];
        std::vector<uint8_t> out(dStride * shape.h, 0xA5), want(out.size(), 0xA5);
        for (int y = 0; y < shape.h; y++)
          for (int x = 0; x < shape.w; x++) {
            const uint8_t* p = src.data() + y * sStride + 2 * x;
            const uint32_t v = static_cast<uint32_t>(p[0] | p[1] << 8);
            referencePixel(f, true, reduced ? v & REDUCED_MASK_LE : v, want.data() + y * dStride + x * bytes);
          }
        pixelConvertBlock(&conv, src.data(), sStride, out.data(), dStride, shape.w, shape.h);
        EXPECT_EQ(firstDifference(out, want, bytes), -1)
            << c.what << (reduced ? " reduced" : "") << ": " << shape.w << "x" << shape.h;
      }
    }
  }
}

// BGR233 bytes (in-view windows, 8-bit captures) go through the same vector
// loops: every byte value at every position of a step, in rows of every
// width up to two wide steps and one more, inside a wider rectangle.
TEST_P(EncPixelWidth, BgrBytesMatchThePlainConversionAtEveryWidth) {
  for (const auto& c : viewerFormats) {
    pixelFormat_t f = c.f;
    ASSERT_EQ(pixelFormatSetup(&f), 0) << c.what;
    const int bytes = f.bitsPerPixel / 8;
    pixelConverter_t conv;
    pixelConverterInit(&conv, &f, false);
    for (int w = 1; w <= 33; w++) {
      const int h = (256 + w - 1) / w + 1;  // every byte value, then some at other positions
      const size_t sStride = static_cast<size_t>(w) + 5, dStride = static_cast<size_t>(w + 3) * bytes;
      std::vector<uint8_t> src(sStride * h);
      for (int y = 0; y < h; y++)
        for (size_t x = 0; x < sStride; x++)
          src[y * sStride + x] = static_cast<uint8_t>(x < static_cast<size_t>(w) ? y * w + x : 0x5A);
      std::vector<uint8_t> out(dStride * h, 0xA5), want(out.size(), 0xA5);
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) referencePixel(f, false, src[y * sStride + x], want.data() + y * dStride + x * bytes);
      pixelConvertBlock(&conv, src.data(), sStride, out.data(), dStride, w, h);
      ASSERT_EQ(firstDifference(out, want, bytes), -1) << c.what << ": width " << w;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, EncPixelWidth, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Wide" : "Narrow"; });

} // namespace
