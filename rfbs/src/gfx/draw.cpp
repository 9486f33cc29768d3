// Drawing primitives on images: fills, rectangles, frames and lines. Each is
// cut to the image, so coordinates partly or wholly outside draw nothing there.
#include <cstring>
#include <algorithm>

#include "rfbs/blt.h"
#include "clip.h"

void bltFill(blt_t* img, uint8_t colour) {
  std::memset(img->pixels, colour, static_cast<size_t>(img->w) * img->h);
}

void bltFillRect(blt_t* img, int x, int y, int w, int h, uint8_t colour) {
  clipRect r = clipTo(img->w, img->h, x, y, w, h);
  for (int row = r.y0; row < r.y1; ++row)
    std::memset(img->pixels + static_cast<ptrdiff_t>(row) * img->w + r.x0, colour, static_cast<size_t>(r.x1 - r.x0));
}

void bltBorder(blt_t* img, int t, uint8_t colour) {
  if (t <= 0) return;
  bltFillRect(img, 0, 0, img->w, t, colour);
  bltFillRect(img, 0, img->h - t, img->w, t, colour);
  bltFillRect(img, 0, 0, t, img->h, colour);
  bltFillRect(img, img->w - t, 0, t, img->h, colour);
}

// Ends are first brought to just outside the image, so far-off coordinates
// cannot overflow the length.
void bltHLine(blt_t* img, int x1, int y, int x2, uint8_t colour) {
  if (x1 > x2) return;
  x1 = std::clamp(x1, -1, img->w);
  x2 = std::clamp(x2, -1, img->w);
  bltFillRect(img, x1, y, x2 - x1 + 1, 1, colour);
}

void bltVLine(blt_t* img, int x, int y1, int y2, uint8_t colour) {
  int top = std::clamp(std::min(y1, y2), -1, img->h), bottom = std::clamp(std::max(y1, y2), -1, img->h);
  bltFillRect(img, x, top, 1, bottom - top + 1, colour);
}
