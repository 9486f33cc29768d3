// The built-in logos, drawn once on first use: a monitor linked by signal
// arcs to a host computer (257 x 87), and a small monitor (24 x 24), both on
// the window background. Brand files replace them when both are present.
#include <cmath>
#include <cstdlib>

#include "common/log.h"
#include "rfbs/blt.h"
#include "rfbs/colours.h"

namespace {

constexpr uint8_t GREY = 0xA4, DARK = 0x52, GREEN = 0x38, WHITE = 0xFF;

blt_t* notOwned(int w, int h) {
  blt_t* img = nullptr;
  bltCreate(&img, w, h, COLOUR_BACKGROUND);
  img->capacity = 0;  // shared by every window: never resized or freed
  return img;
}

// A filled rectangle with its four corners rounded off at radius r.
void roundRect(blt_t* img, int x, int y, int w, int h, int r, uint8_t colour) {
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      int dx = i < r ? r - i : (i >= w - r ? i - (w - 1 - r) : 0);
      int dy = j < r ? r - j : (j >= h - r ? j - (h - 1 - r) : 0);
      if (dx * dx + dy * dy <= r * r) bltFillRect(img, x + i, y + j, 1, 1, colour);
    }
}

// A ring segment around cx,cy, radii r0..r1, within 40 degrees of the
// horizontal on the side given by dir (+1 right, -1 left).
void arc(blt_t* img, int cx, int cy, double r0, double r1, int dir, uint8_t colour) {
  for (int y = 0; y < img->h; ++y)
    for (int x = 0; x < img->w; ++x) {
      double dx = (x - cx) * dir, dy = y - cy;
      double d = std::hypot(dx, dy);
      if (dx > 0 && d >= r0 && d <= r1 && std::fabs(dy) <= dx * 0.84) bltFillRect(img, x, y, 1, 1, colour);
    }
}

blt_t* drawLogo() {
  blt_t* img = notOwned(257, 87);
  // Monitor with a few lines of green text on its screen.
  roundRect(img, 10, 8, 100, 62, 6, GREY);
  bltFillRect(img, 16, 14, 88, 50, COLOUR_BLACK);
  constexpr int lines[][2] = {{22, 50}, {30, 34}, {38, 60}, {46, 26}};
  for (const auto& l : lines) bltFillRect(img, 22, l[0], l[1], 3, GREEN);
  bltFillRect(img, 52, 46, 6, 3, COLOUR_TEXT);  // cursor
  bltFillRect(img, 52, 70, 16, 7, DARK);
  roundRect(img, 36, 77, 48, 5, 2, GREY);
  // Signal arcs from both ends towards the middle.
  for (int i = 0; i < 3; ++i) {
    arc(img, 118, 42, 10 + 11 * i, 14 + 11 * i, +1, WHITE);
    arc(img, 197, 42, 10 + 11 * i, 14 + 11 * i, -1, WHITE);
  }
  // Host computer: a tower with two drive bays and a green power light.
  roundRect(img, 205, 8, 40, 74, 4, GREY);
  bltFillRect(img, 211, 16, 28, 5, DARK);
  bltFillRect(img, 211, 25, 28, 5, DARK);
  roundRect(img, 221, 64, 8, 8, 3, GREEN);
  return img;
}

blt_t* drawLogoSmall() {
  blt_t* img = notOwned(24, 24);
  roundRect(img, 2, 3, 20, 15, 2, WHITE);
  bltFillRect(img, 4, 5, 16, 11, COLOUR_BLACK);
  bltFillRect(img, 6, 7, 9, 2, GREEN);
  bltFillRect(img, 6, 11, 6, 2, GREEN);
  bltFillRect(img, 10, 18, 4, 2, GREY);
  bltFillRect(img, 6, 20, 12, 2, WHITE);
  return img;
}

}  // namespace

blt_t* bltBuiltinLogo() {
  static blt_t* logo = drawLogo();
  return logo;
}

blt_t* bltBuiltinLogoSmall() {
  static blt_t* logo = drawLogoSmall();
  return logo;
}

int bltLogosLoad(blt_t** logo, blt_t** logoSmall) {
  blt_t* large = bltLoad("/setup/brand/osd-logo.blt");
  blt_t* small = bltLoad("/setup/brand/osd-logo-sm.blt");
  if (!large || !small) {
    std::free(large);
    std::free(small);
    return 0;
  }
  *logo = large;
  *logoSmall = small;
  return 1;
}
