// Drawing primitives: exact pixels on a small image, and nothing written
// outside an image when a shape lies partly or wholly outside it.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "gfx_testutil.h"
#include "rfbs/colours.h"

namespace {

// Pictures: '.' is the background 0x40, '#' the drawing colour 0xFF.
std::string picture(const blt_t* img) {
  std::string out;
  for (int y = 0; y < img->h; ++y) {
    for (int x = 0; x < img->w; ++x) {
      uint8_t p = img->pixels[y * img->w + x];
      // Any third value becomes '?', which no expected picture contains, so a wrong colour fails
      // the comparison as surely as a wrong place.
      out += p == COLOUR_BACKGROUND ? '.' : p == 0xFF ? '#' : '?';
    }
    out += '\n';
  }
  return out;
}

struct DrawCase {
  const char* name;
  std::function<void(blt_t*)> draw;
  const char* expected;  // 8 x 5
};

// A rectangle is given as x, y, width, height, and a line by both its end pixels: the hline from 2
// to 5 paints 4 pixels. Clipping keeps the part inside instead of moving the shape: a width of 5
// from x = -3 ends before column 2, so columns 0 and 1 are painted.
const DrawCase drawCases[] = {
    {"fill rect", [](blt_t* b) { bltFillRect(b, 1, 1, 3, 2, 0xFF); },
     "........\n"
     ".###....\n"
     ".###....\n"
     "........\n"
     "........\n"},
    {"fill rect past the right and bottom", [](blt_t* b) { bltFillRect(b, 6, 3, 5, 9, 0xFF); },
     "........\n"
     "........\n"
     "........\n"
     "......##\n"
     "......##\n"},
    {"fill rect past the left and top", [](blt_t* b) { bltFillRect(b, -3, -2, 5, 4, 0xFF); },
     "##......\n"
     "##......\n"
     "........\n"
     "........\n"
     "........\n"},
    {"fill rect wholly outside", [](blt_t* b) {
       // Left, right, below and above in turn. The second and third start at column 8 and row 5,
       // the first ones outside, to catch a limit that is off by one.
       bltFillRect(b, -10, 0, 5, 5, 0xFF);
       bltFillRect(b, 8, 0, 5, 5, 0xFF);
       bltFillRect(b, 0, 5, 5, 5, 0xFF);
       bltFillRect(b, 0, -9, 5, 5, 0xFF);
     },
     "........\n"
     "........\n"
     "........\n"
     "........\n"
     "........\n"},
    {"negative size draws nothing", [](blt_t* b) { bltFillRect(b, 4, 2, -3, -2, 0xFF); },
     "........\n"
     "........\n"
     "........\n"
     "........\n"
     "........\n"},
    {"border 1", [](blt_t* b) { bltBorder(b, 1, 0xFF); },
     "########\n"
     "#......#\n"
     "#......#\n"
     "#......#\n"
     "########\n"},
    {"border 2", [](blt_t* b) { bltBorder(b, 2, 0xFF); },
     "########\n"
     "########\n"
     "##....##\n"
     "########\n"
     "########\n"},
    {"border thicker than the image", [](blt_t* b) { bltBorder(b, 9, 0xFF); },
     "########\n"
     "########\n"
     "########\n"
     "########\n"
     "########\n"},
    {"hline", [](blt_t* b) { bltHLine(b, 2, 1, 5, 0xFF); },
     "........\n"
     "..####..\n"
     "........\n"
     "........\n"
     "........\n"},
    {"hline one pixel", [](blt_t* b) { bltHLine(b, 3, 4, 3, 0xFF); },
     "........\n"
     "........\n"
     "........\n"
     "........\n"
     "...#....\n"},
    {"hline reversed draws nothing", [](blt_t* b) { bltHLine(b, 5, 1, 2, 0xFF); },
     "........\n"
     "........\n"
     "........\n"
     "........\n"
     "........\n"},
    {"hline past both ends", [](blt_t* b) { bltHLine(b, -4, 2, 20, 0xFF); },
     "........\n"
     "........\n"
     "########\n"
     "........\n"
     "........\n"},
    {"hline on rows outside", [](blt_t* b) {
       // Rows -1 and 5 are the nearest ones outside rows 0-4.
       bltHLine(b, 0, -1, 7, 0xFF);
       bltHLine(b, 0, 5, 7, 0xFF);
     },
     "........\n"
     "........\n"
     "........\n"
     "........\n"
     "........\n"},
    {"vline either direction", [](blt_t* b) {
       bltVLine(b, 1, 1, 3, 0xFF);
       // Ends given bottom to top still draw rows 0-3, whereas an hline with reversed ends draws
       // nothing.
       bltVLine(b, 6, 3, 0, 0xFF);
     },
     "......#.\n"
     ".#....#.\n"
     ".#....#.\n"
     ".#....#.\n"
     "........\n"},
    {"vline past both ends and outside columns", [](blt_t* b) {
       bltVLine(b, 7, -5, 50, 0xFF);
       bltVLine(b, -1, 0, 4, 0xFF);
       // Without a column check this would not leave the buffer at first but wrap: row 0, column 8
       // is index 8, the first pixel of row 1, and would show in the picture.
       bltVLine(b, 8, 0, 4, 0xFF);
     },
     ".......#\n"
     ".......#\n"
     ".......#\n"
     ".......#\n"
     ".......#\n"},
};

TEST(Draw, PrimitivesDrawExactlyTheirPixels) {
  for (const DrawCase& c : drawCases) {
    Img img;
    // A new image for each case, so no picture carries pixels of the one before.
    bltCreate(&img.p, 8, 5, COLOUR_BACKGROUND);
    c.draw(img);
    EXPECT_EQ(picture(img), c.expected) << c.name;
  }
}

// An image inside a larger buffer: guard bytes before the header and after
// the pixels. A write before the first pixel would land in the header.
struct GuardedImage {
  static constexpr int GUARD = 512;
  std::vector<uint8_t> bytes;
  // Points into bytes, so the vector must not be resized and a GuardedImage must not be copied:
  // the copy's img would still point into the first one's buffer.
  blt_t* img;
  // The guard value 0xA5 differs from both the background 0x40 and the drawing colour 0xFF, so a
  // stray write of either is seen.
  GuardedImage(int w, int h) : bytes(GUARD + sizeof(blt_t) + w * h + GUARD, 0xA5) {
    img = reinterpret_cast<blt_t*>(bytes.data() + GUARD);
    img->w = w;
    img->h = h;
    img->capacity = 0;
    // The header has to be filled in first, because the fill takes its extent from it.
    bltFill(img, COLOUR_BACKGROUND);
  }
  bool intact(int w, int h) const {
    // One pass checks both guards, the front one forwards and the rear one from the last byte
    // back.
    for (int i = 0; i < GUARD; ++i)
      if (bytes[i] != 0xA5 || bytes[bytes.size() - 1 - i] != 0xA5) return false;
    return img->w == w && img->h == h && img->capacity == 0;
  }
};

TEST(Draw, NothingOutsideTheImageIsWritten) {
  // The extreme values are there for the arithmetic: 5 + 2147483647 does not fit in an int, nor
  // does the length of a line from INT_MIN to INT_MAX. Clipping has to come before such sums or
  // loops. The second rectangle ends exactly at column 0, so none of it is inside.
  const std::function<void(blt_t*)> draws[] = {
      [](blt_t* b) { bltFillRect(b, -100, -100, 300, 300, 0xFF); },
      [](blt_t* b) { bltFillRect(b, -2147483647, 2, 2147483647, 2, 0xFF); },
      [](blt_t* b) { bltFillRect(b, 5, 5, 2147483647, 2147483647, 0xFF); },
      [](blt_t* b) { bltHLine(b, -1000, 3, 1000, 0xFF); },
      [](blt_t* b) { bltHLine(b, 0, -1, 9, 0xFF); },
      [](blt_t* b) { bltVLine(b, 2, -1000, 1000, 0xFF); },
      [](blt_t* b) { bltVLine(b, -1, 0, 9, 0xFF); },
      [](blt_t* b) { bltBorder(b, 100, 0xFF); },
      [](blt_t* b) { bltHLine(b, INT_MIN, 3, INT_MAX, 0xFF); },
      [](blt_t* b) { bltVLine(b, 2, INT_MAX, INT_MIN, 0xFF); },
  };
  for (const auto& draw : draws) {
    // A new buffer for each shape, so damage done by one is not counted against the next.
    GuardedImage g(10, 7);
    draw(g.img);
    EXPECT_TRUE(g.intact(10, 7));
  }
}

}  // namespace
