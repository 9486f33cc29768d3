// Cutting a rectangle to an image: the one place every drawing and copying
// operation gets its bounds from, so none can write outside the pixels.
#pragma once
#include <algorithm>

// Half-open bounds x0..x1, y0..y1 inside the image (empty when x0 >= x1 or y0 >= y1).
struct clipRect {
  int x0, y0, x1, y1;
};

// The part of the w x h rectangle at x,y that lies inside an imgW x imgH image.
// Computed in 64 bits so huge or negative sizes cannot overflow.
inline clipRect clipTo(int imgW, int imgH, int x, int y, int w, int h) {
  long long x1 = std::min<long long>(static_cast<long long>(x) + std::max(w, 0), imgW);
  long long y1 = std::min<long long>(static_cast<long long>(y) + std::max(h, 0), imgH);
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  return {x0, y0, static_cast<int>(std::max<long long>(x1, x0)), static_cast<int>(std::max<long long>(y1, y0))};
}
