// The framed window background: size rules, the bevelled border and title band
// row by row, the rounded corners, the title and the close mark in the band.
#include <gtest/gtest.h>

#include <string>

#include "gfx_testutil.h"
#include "rfbs/colours.h"

namespace {

const uint8_t BAND[36] = {0x00, 0x52, 0xA4, 0xFF, 0xFF, 0xA4, 0x52, 0x49, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x52, 0xA4, 0xFF, 0xFF, 0xA4, 0x52, 0x49};
const uint8_t EDGE[8] = {0x00, 0x52, 0xA4, 0xFF, 0xFF, 0xA4, 0x52, 0x00};

TEST(WindowSetup, SizeRoundsDownToSixteen) {
  gfxTestRoot();
  struct Case {
    int minW, minH, w, h;
  } cases[] = {
      {300, 100, 320, 144},  // (300 + 31) & ~15, (100 + 59) & ~15
      {400, 0, 416, 48},     {385, 5, 416, 64}, {1600, 1200, 1616, 1248},
  };
  for (const Case& c : cases) {
    Img img;
    bltWindowSetup(&img.p, "Hi", c.minW, c.minH);
    EXPECT_EQ(img->w, c.w) << c.minW;
    EXPECT_EQ(img->h, c.h) << c.minH;
  }
  // A long title widens the window beyond the minimum.
  Img wide;
  bltWindowSetup(&wide.p, "A rather long window title for a small window", 50, 50);
  EXPECT_GT(wide->w, 300);
  EXPECT_EQ(wide->w % 16, 0);
}

TEST(WindowSetup, BorderBandAndCorners) {
  gfxTestRoot();
  Img img;
  bltWindowSetup(&img.p, "Welcome!", 300, 100);
  writePng("window-welcome", img, 2);
  const int w = img->w, h = img->h;
  ASSERT_EQ(w, 320);
  ASSERT_EQ(h, 144);

  // Band rows away from the edges and the title, at x = 20.
  for (int y = 0; y < 36; ++y) EXPECT_EQ(img.at(20, y), BAND[y]) << "band row " << y;
  // Bottom rows from the bottom up.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(img.at(w / 2, h - 1 - i), EDGE[i]) << "bottom row " << i;
  // Side columns from row 8 to h - 9; the right side mirrors the left.
  for (int y = 8; y <= h - 9; ++y)
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(img.at(i, y), EDGE[i]) << "left column " << i << " row " << y;
      ASSERT_EQ(img.at(w - 1 - i, y), EDGE[i]) << "right column " << i << " row " << y;
    }
  // The body is the window background.
  for (int y = 36; y < h - 8; ++y)
    for (int x = 8; x < w - 8; ++x) ASSERT_EQ(img.at(x, y), COLOUR_BACKGROUND) << x << "," << y;

  // Corners: row r keeps the first r edge colours, then the row's own colour.
  for (int r = 0; r < 8; ++r)
    for (int i = 0; i < 8; ++i) {
      uint8_t top = i < r ? EDGE[i] : BAND[r];
      uint8_t bottom = i < r ? EDGE[i] : EDGE[r];
      EXPECT_EQ(img.at(i, r), top) << "top-left " << i << "," << r;
      EXPECT_EQ(img.at(w - 1 - i, r), top) << "top-right " << i << "," << r;
      EXPECT_EQ(img.at(i, h - 1 - r), bottom) << "bottom-left " << i << "," << r;
      EXPECT_EQ(img.at(w - 1 - i, h - 1 - r), bottom) << "bottom-right " << i << "," << r;
    }
}

// The title's ink stays inside the black part of the band (rows 8-28), white
// and centred; the red close mark sits at the right end of the band.
TEST(WindowSetup, TitleAndCloseMarkSitInTheBand) {
  gfxTestRoot();
  for (const char* title : {"Welcome!", "Video settings", "Paste typing"}) {
    Img img;
    bltWindowSetup(&img.p, title, 300, 60);
    writePng(std::string("window-") + title, img, 2);
    int left = img->w, right = 0, whites = 0, reds = 0, redLeft = img->w;
    for (int y = 0; y < img->h; ++y)
      for (int x = 8; x < img->w - 8; ++x) {
        uint8_t p = img.at(x, y);
        bool bandRow = y < 36 && p == BAND[y];
        if (!bandRow && y >= 8 && y <= 28 && x < img->w - 48) {  // left of the close mark
          left = std::min(left, x);
          right = std::max(right, x);
        }
        if (p == COLOUR_VALUE && y >= 8 && y <= 28) ++whites;
        if (p == COLOUR_RED) {
          ++reds;
          redLeft = std::min(redLeft, x);
          EXPECT_TRUE(y >= 8 && y <= 28) << title << " red at row " << y;
        }
        if (y >= 36 && y < img->h - 8) {
          ASSERT_EQ(p, COLOUR_BACKGROUND) << title << " " << x << "," << y;
        }
      }
    EXPECT_GT(whites, 20) << title;
    EXPECT_GT(reds, 10) << title;
    EXPECT_GT(redLeft, img->w - 40) << title;
    // Centred: the title's ink starts and ends about as far from both sides.
    EXPECT_NEAR(left, img->w - 1 - right, 6) << title;
  }
}

// A window as a viewer sees it: the background, a line of text and the logo.
TEST(WindowSetup, WindowWithALineOfText) {
  gfxTestRoot();
  Img win, line;
  bltWindowSetup(&win.p, "Welcome!", 280, 150);
  ASSERT_EQ(bltRender(&line.p, 0, 14, COLOUR_BACKGROUND, COLOUR_TEXT, 0, "%s", "Logged in as admin"), 0);
  bltCopy(win, bltBuiltinLogo(), -1, 44);
  bltCopy(win, line, -1, 44 + 87 + 8);
  writePng("window-with-text", win, 2);
  int textPixels = 0;
  for (int y = 44 + 87 + 8; y < 44 + 87 + 8 + line->h; ++y)
    for (int x = 0; x < win->w; ++x) textPixels += win.at(x, y) == COLOUR_TEXT;
  EXPECT_GT(textPixels, 40);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(win.at(win->w / 2, win->h - 1 - i), EDGE[i]);
}

}  // namespace
