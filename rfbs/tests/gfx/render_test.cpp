// Text rendered into images: sizes by flags, colours, the failure picture,
// texts taken as data (never as a format), long texts, and a golden picture.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "gfx_testutil.h"
#include "rfbs/colours.h"

namespace {

struct Layout {
  int width, height, ascent, heightMin, heightMax;
};

Layout measure(const char* text, int size) {
  gfxTestRoot();
  type_t* rec = nullptr;
  EXPECT_EQ(typeStart(&rec, 0, &size, text), 0);
  Layout l{typeWidth(rec), typeHeight(rec), typeAscent(rec), typeHeightMin(rec), typeHeightMax(rec)};
  typeDone(&rec);
  return l;
}

bool rowHasInk(const Img& img, int y, uint8_t back) {
  for (int x = 0; x < img->w; ++x)
    if (img.at(x, y) != back) return true;
  return false;
}

TEST(BltRender, ImageSizeFollowsTheFlags) {
  gfxTestRoot();
  const char* text = "Hello";
  Layout l = measure(text, 20);
  struct Case {
    int flags, w, h;
  } cases[] = {
      {0, l.width + 4, l.heightMax},
      {BLT_TEXT_LINE, l.width + 4, l.heightMax},
      {BLT_TEXT_DESCENT, l.width + 4, l.heightMax},
      {BLT_TEXT_INK, l.width + 4, l.heightMin},
      {BLT_TEXT_INK | BLT_TEXT_PAD, l.width + 10, l.heightMin + 4},
      {BLT_TEXT_PAD, l.width + 10, l.heightMax + 4},
      {BLT_TEXT_LINE | BLT_TEXT_INK, l.width + 4, l.heightMax},  // line wins over ink
  };
  for (const Case& c : cases) {
    Img img;
    EXPECT_EQ(bltRender(&img.p, 0, 20, 0x40, 0x3F, c.flags, "%s", text), 0);
    EXPECT_EQ(img->w, c.w) << "flags " << c.flags;
    EXPECT_EQ(img->h, c.h) << "flags " << c.flags;
  }
}

TEST(BltRender, InkFlagPutsTheInkOnTheTopAndBottomRows) {
  Img img;
  ASSERT_EQ(bltRender(&img.p, 0, 24, 0x00, 0xFF, BLT_TEXT_INK, "%s", "Hello"), 0);
  EXPECT_TRUE(rowHasInk(img, 0, 0x00));
  EXPECT_TRUE(rowHasInk(img, img->h - 1, 0x00));
  // Full line height leaves empty rows below the baseline for "Hello".
  Img line;
  ASSERT_EQ(bltRender(&line.p, 0, 24, 0x00, 0xFF, 0, "%s", "Hello"), 0);
  EXPECT_FALSE(rowHasInk(line, line->h - 1, 0x00));
}

TEST(BltRender, ColoursComeFromTheRampOrAreTwoTone) {
  Img ramp, twoTone;
  bltRender(&ramp.p, 0, 20, 0x40, 0x3F, 0, "%s", "Gradient");
  bltRender(&twoTone.p, 0, 20, 0x40, 0x3F, BLT_TEXT_TWO_TONE, "%s", "Gradient");
  std::set<uint8_t> rampColours(ramp->pixels, ramp->pixels + ramp->w * ramp->h);
  std::set<uint8_t> twoColours(twoTone->pixels, twoTone->pixels + twoTone->w * twoTone->h);
  EXPECT_EQ(twoColours, (std::set<uint8_t>{0x40, 0x3F}));
  EXPECT_GT(rampColours.size(), 2u);
  EXPECT_TRUE(rampColours.count(0x40) && rampColours.count(0x3F));
  writePng("render-ramp", ramp, 4);
  writePng("render-two-tone", twoTone, 4);
}

TEST(BltRender, EmptyTextGivesTheRedPicture) {
  gfxTestRoot();
  Img a, b;
  EXPECT_EQ(bltRender(&a.p, 0, 20, 0x40, 0x3F, 0, "%s", ""), -1);
  EXPECT_EQ(bltRenderText(&b.p, 0, 20, 0x40, 0x3F, 0, ""), -1);
  for (const Img* img : {&a, &b}) {
    ASSERT_EQ((*img)->w, 10);
    ASSERT_EQ((*img)->h, 10);
    for (int i = 0; i < 100; ++i) ASSERT_EQ((*img)->pixels[i], COLOUR_RED);
  }
}

// Names typed by users, messages from a RADIUS server, sensor texts: what is
// shown is the text itself, conversions and all.
TEST(BltRender, TextIsShownAsItIsNeverAsAFormat) {
  gfxTestRoot();
  const char* hostile[] = {"%s%s%s%s%n", "100%", "%x %p %d", "user%n%n"};
  for (const char* text : hostile) {
    Img asText, asValue;
    ASSERT_EQ(bltRenderText(&asText.p, 0, 16, 0x40, 0xFF, 0, text), 0) << text;
    ASSERT_EQ(bltRender(&asValue.p, 0, 16, 0x40, 0xFF, 0, "%s", text), 0) << text;
    ASSERT_EQ(asText->w, asValue->w) << text;
    ASSERT_EQ(asText->h, asValue->h) << text;
    EXPECT_TRUE(std::equal(asText->pixels, asText->pixels + asText->w * asText->h, asValue->pixels)) << text;
    EXPECT_EQ(asText->w, measure(text, 16).width + 4) << text;
  }
}

TEST(BltRender, FormatsItsFixedFormat) {
  Img formatted, plain;
  bltRender(&formatted.p, 0, 16, 0x40, 0xFF, 0, "%d of %d", 3, 12);
  bltRenderText(&plain.p, 0, 16, 0x40, 0xFF, 0, "3 of 12");
  ASSERT_EQ(formatted->w, plain->w);
  EXPECT_TRUE(std::equal(plain->pixels, plain->pixels + plain->w * plain->h, formatted->pixels));
}

TEST(BltRender, LongTextsAreCutNotFatal) {
  gfxTestRoot();
  // At most 159 characters are laid out.
  std::string many(300, 'i');
  Img cut;
  ASSERT_EQ(bltRenderText(&cut.p, 0, 12, 0x40, 0xFF, 0, many), 0);
  EXPECT_EQ(cut->w, measure(std::string(159, 'i').c_str(), 12).width + 4);
  // 159 wide letters at 24 pixels are far wider than 1600: the picture stops
  // at 1600 with whole letters, and the process goes on.
  Img wide;
  ASSERT_EQ(bltRenderText(&wide.p, 0, 24, 0x00, 0xFF, 0, std::string(159, 'W')), 0);
  EXPECT_EQ(wide->w, BLT_MAX_TEXT_W);
  int lastInk = 0;
  for (int y = 0; y < wide->h; ++y)
    for (int x = 0; x < wide->w; ++x)
      if (wide.at(x, y) != 0x00) lastInk = std::max(lastInk, x);
  EXPECT_GT(lastInk, BLT_MAX_TEXT_W - 40);
}

TEST(BltRender, DescentFlagStartsALeadingSpaceTwoPixelsLeft) {
  Img spaced, plain;
  bltRender(&spaced.p, 0, 16, 0x00, 0xFF, BLT_TEXT_DESCENT | BLT_TEXT_TWO_TONE, "%s", " jig");
  bltRender(&plain.p, 0, 16, 0x00, 0xFF, BLT_TEXT_TWO_TONE, "%s", " jig");
  auto firstInk = [](const Img& img) {
    for (int x = 0; x < img->w; ++x)
      for (int y = 0; y < img->h; ++y)
        if (img.at(x, y)) return x;
    return -1;
  };
  EXPECT_EQ(firstInk(spaced), firstInk(plain) - 2);
}

// Golden: "AVery jolly 42" at 14 pixels, two-tone white on black, ink height.
// The stored picture was checked by eye (render-golden.png in the test output).
TEST(BltRender, MatchesTheStoredPicture) {
  gfxTestRoot();
  Img img;
  ASSERT_EQ(bltRender(&img.p, 0, 14, 0x00, 0xFF, BLT_TEXT_DESCENT | BLT_TEXT_TWO_TONE, "%s", "AVery jolly 42"), 0);
  writePng("render-golden", img, 8);
  HexGrid golden = readHexGrid(fixture("render-golden.txt"));
  ASSERT_FALSE(golden.pixels.empty()) << "missing fixture; this run's picture:\n" << toHexGrid(img);
  ASSERT_EQ(img->w, golden.w);
  ASSERT_EQ(img->h, golden.h);
  EXPECT_TRUE(std::equal(golden.pixels.begin(), golden.pixels.end(), img->pixels))
      << "this run's picture:\n" << toHexGrid(img);
}

}  // namespace
