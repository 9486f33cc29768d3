// Image records and whole-image operations: creation and reuse, sub-images,
// 1-bit images, centred and clipped copies, saturating add, XOR, dimming,
// the named colours and the built-in logos.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "gfx_testutil.h"
#include "rfbs/colours.h"

namespace {

// An image whose pixel (x,y) is x + 16 y, so every pixel says where it came from.
void numbered(Img& img, int w, int h) {
  bltCreate(&img.p, w, h, 0);
  // Values stay unique and readable while w and h are at most 16: the high hex digit is the row
  // and the low one the column, so pixel (5,3) holds 0x35.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img->pixels[y * w + x] = static_cast<uint8_t>(x + 16 * y);
}

TEST(Blt, CreateReusesStorageThatIsLargeEnough) {
  Img img;
  bltCreate(&img.p, 20, 10, 0x11);
  // Kept only to compare addresses: the next create must hand back this same record.
  blt_t* first = img.p;
  EXPECT_EQ(img->capacity, 200);
  // 5 x 6 needs 30 pixels and 200 are there, so the record is reused. Its capacity stays at what
  // was allocated, not at what is now in use.
  bltCreate(&img.p, 5, 6, 0x22);
  EXPECT_EQ(img.p, first);
  EXPECT_EQ(img->capacity, 200);
  EXPECT_EQ(img->w, 5);
  EXPECT_EQ(img->h, 6);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(img->pixels[i], 0x22);
  // 300 pixels do not fit in 200, so the storage has to grow. After this call the address in first
  // must no longer be relied on.
  bltCreate(&img.p, 30, 10, 0x33);
  EXPECT_EQ(img->capacity, 300);
  EXPECT_EQ(img.at(29, 9), 0x33);
}

TEST(Blt, ImagesNotOwnedAreNeverReusedOrFreed) {
  blt_t* logo = bltBuiltinLogoSmall();
  // A copy taken beforehand, because the logo is shared by other tests and any drawing into it
  // would only show against its old pixels.
  std::vector<uint8_t> before(logo->pixels, logo->pixels + logo->w * logo->h);
  blt_t* p = logo;
  // The logo's 24 x 24 pixels would hold a 2 x 2 image, so size alone would allow reuse. Its
  // capacity of 0 is what marks it as not owned.
  bltCreate(&p, 2, 2, 0x00);  // must not draw into the logo
  EXPECT_NE(p, logo);
  bltFree(&p);
  p = logo;
  bltFree(&p);  // only forgets the pointer
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(logo->w, 24);
  EXPECT_EQ(std::vector<uint8_t>(logo->pixels, logo->pixels + 24 * 24), before);
}

TEST(Blt, CreateSubCopiesThePartInsideTheSource) {
  Img src, sub;
  numbered(src, 6, 4);
  // The part covers columns 4-6 and rows 2-4 of a 6 x 4 source. Column 6 and row 4 do not exist
  // there, so those places get the background 0x40.
  bltCreateSub(&sub.p, src, 4, 2, 3, 3);
  ASSERT_EQ(sub->w, 3);
  ASSERT_EQ(sub->h, 3);
  const uint8_t expected[] = {0x24, 0x25, 0x40,  //
                              0x34, 0x35, 0x40,  //
                              0x40, 0x40, 0x40};
  EXPECT_EQ(std::vector<uint8_t>(sub->pixels, sub->pixels + 9), std::vector<uint8_t>(expected, expected + 9));

  // With the origin at (-1,-1) only the last pixel of the part meets the source, at its pixel
  // (0,0), whose value is 0x00.
  bltCreateSub(&sub.p, src, -1, -1, 2, 2);
  const uint8_t corner[] = {0x40, 0x40, 0x40, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(sub->pixels, sub->pixels + 4), std::vector<uint8_t>(corner, corner + 4));

  bltCreateSub(&sub.p, src, 0, 0, 0, 0);  // the whole source
  EXPECT_EQ(sub->w, 6);
  EXPECT_EQ(sub->h, 4);
  EXPECT_EQ(sub.at(5, 3), 0x35);
}

TEST(Blt, CreateFromBitsTakesBitZeroFirst) {
  Img img;
  const uint8_t bits[] = {0x81, 0x0F};  // pixels 0 and 7, then 8-11
  // The bits run on from row to row without padding: one byte serves two rows of 4 pixels, so
  // pixel 7 is the end of the second row.
  bltCreateFromBits(&img.p, 4, 4, bits, 0xFF, 0x40);
  const uint8_t expected[] = {0xFF, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0xFF,
                              0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0x40, 0x40, 0x40};
  EXPECT_EQ(std::vector<uint8_t>(img->pixels, img->pixels + 16), std::vector<uint8_t>(expected, expected + 16));
}

TEST(Blt, CopyPlacesAndClips) {
  Img dst, src;
  numbered(src, 3, 2);
  bltCreate(&dst.p, 5, 4, 0x40);
  // Only the first two pixels of the top source row fit: column 5 and row 4 are already outside
  // the 5 x 4 target.
  bltCopy(dst, src, 3, 3);
  EXPECT_EQ(dst.at(3, 3), 0x00);
  EXPECT_EQ(dst.at(4, 3), 0x01);
  EXPECT_EQ(dst.at(2, 3), 0x40);
  EXPECT_EQ(dst.at(3, 2), 0x40);

  // Centred both ways: 5/2 - 3/2 = 1 and 4/2 - 2/2 = 1.
  bltFill(dst, 0x40);
  bltCopy(dst, src, -1, -1);
  EXPECT_EQ(dst.at(1, 1), 0x00);
  EXPECT_EQ(dst.at(3, 2), 0x12);
  EXPECT_EQ(dst.at(0, 1), 0x40);
  EXPECT_EQ(dst.at(4, 1), 0x40);
}

TEST(Blt, CopyOfALargerSourceCentresAndClipsBothSides) {
  Img dst, src;
  numbered(src, 9, 3);
  bltCreate(&dst.p, 5, 3, 0x40);
  bltCopy(dst, src, -1, 0);  // x = 5/2 - 9/2 = -2
  for (int x = 0; x < 5; ++x) {
    // Two source columns are lost on each side, so column 0 shows source column 2. Row 2 adds 2 *
    // 16 = 32.
    EXPECT_EQ(dst.at(x, 0), x + 2);
    EXPECT_EQ(dst.at(x, 2), x + 2 + 32);
  }
  bltFill(dst, 0x40);
  bltCopy(dst, src, 100, 100);  // wholly outside: nothing
  for (int i = 0; i < 15; ++i) EXPECT_EQ(dst->pixels[i], 0x40);
}

// The three components share a byte, so plain addition would carry from one into the next: 0x05 +
// 0x05 is 0x0A, which reads as red 2 and green 1 instead of red 7.
TEST(Blt, AddSaturatesEachComponent) {
  struct Case {
    uint8_t a, b, sum;
  } cases[] = {
      {0x00, 0x00, 0x00}, {0x01, 0x02, 0x03}, {0x05, 0x05, 0x07},  // red saturates at 7
      {0x28, 0x20, 0x38},                                           // green 5 + 4 -> 7
      {0x80, 0x80, 0xC0},                                           // blue 2 + 2 -> 3
      {0x49, 0x52, 0x9B},                                           // 1+1, 1+2, 1+2
      {0xFF, 0xFF, 0xFF},
  };
  for (const Case& c : cases) {
    Img dst, src;
    bltCreate(&dst.p, 1, 1, c.a);
    bltCreate(&src.p, 1, 1, c.b);
    bltAdd(dst, src, 0, 0);
    // The casts make the stream print numbers; a uint8_t would be printed as a character.
    EXPECT_EQ(dst.at(0, 0), c.sum) << std::hex << int(c.a) << "+" << int(c.b);
  }
}

TEST(Blt, XorAndDim) {
  Img img;
  bltCreate(&img.p, 4, 1, 0);
  const uint8_t start[] = {0x40, 0xFF, 0x3F, 0x07};
  std::copy(start, start + 4, img->pixels);
  // Each component is halved and rounded down: white has blue 3, green 7, red 7 and becomes 1, 3,
  // 3, which is 0x5B. The background is left out of this, as its blue 1 would drop to 0.
  bltDim(img);
  EXPECT_EQ(img.at(0, 0), 0x40);  // the background stays
  EXPECT_EQ(img.at(1, 0), 0x5B);  // white to half of each component
  EXPECT_EQ(img.at(2, 0), 0x1B);
  EXPECT_EQ(img.at(3, 0), 0x03);
  // The highlight 0xC0 flips just the two blue bits, 0x5B to 0x9B, so a second XOR with it brings
  // back the first picture.
  bltXor(img, COLOUR_HIGHLIGHT);
  EXPECT_EQ(img.at(0, 0), 0x80);
  EXPECT_EQ(img.at(1, 0), 0x9B);
  bltXor(img, COLOUR_HIGHLIGHT);
  EXPECT_EQ(img.at(1, 0), 0x5B);
}

// What each named colour looks like in BGR233 (blue 7-6, green 5-3, red 2-0).
TEST(Colours, NamedColoursHaveTheirPixelValues) {
  struct Case {
    uint8_t value, blue, green, red;
  } cases[] = {
      {COLOUR_BACKGROUND, 1, 0, 0}, {COLOUR_TEXT, 0, 7, 7},     {COLOUR_VALUE, 3, 7, 7},
      {COLOUR_HEADING, 2, 4, 4},    {COLOUR_DISABLED, 0, 3, 3}, {COLOUR_RED, 0, 0, 7},
      {COLOUR_BLACK, 0, 0, 0},      {COLOUR_HIGHLIGHT, 3, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value >> 6, c.blue) << std::hex << int(c.value);
    EXPECT_EQ((c.value >> 3) & 7, c.green) << std::hex << int(c.value);
    EXPECT_EQ(c.value & 7, c.red) << std::hex << int(c.value);
  }
  EXPECT_EQ(COLOUR_BACKGROUND, 0x40);
  EXPECT_EQ(COLOUR_TEXT, 0x3F);
  EXPECT_EQ(COLOUR_VALUE, 0xFF);
  EXPECT_EQ(COLOUR_HEADING, 0xA4);
  EXPECT_EQ(COLOUR_DISABLED, 0x1B);
  EXPECT_EQ(COLOUR_RED, 0x07);
  EXPECT_EQ(COLOUR_BLACK, 0x00);
  EXPECT_EQ(COLOUR_HIGHLIGHT, 0xC0);
}

TEST(Logos, BuiltInLogosHaveTheirSizesOnTheBackground) {
  struct Case {
    blt_t* img;
    int w, h;
    const char* name;
  } cases[] = {{bltBuiltinLogo(), 257, 87, "logo"}, {bltBuiltinLogoSmall(), 24, 24, "logo-small"}};
  for (const Case& c : cases) {
    ASSERT_EQ(c.img->w, c.w);
    ASSERT_EQ(c.img->h, c.h);
    EXPECT_EQ(c.img->capacity, 0);  // shared, never freed
    writePng(c.name, c.img, 4);
    const uint8_t* p = c.img->pixels;
    EXPECT_EQ(p[0], 0x40);
    EXPECT_EQ(p[c.w - 1], 0x40);
    EXPECT_EQ(p[(c.h - 1) * c.w], 0x40);
    EXPECT_EQ(p[c.w * c.h - 1], 0x40);
    std::set<uint8_t> colours(p, p + c.w * c.h);
    EXPECT_GE(colours.size(), 4u) << c.name;
  }
}

}  // namespace
