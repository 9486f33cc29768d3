// Desktop-like test pictures in the capture's formats, their tile grids, and
// an independent reference conversion to a viewer's format written from the
// format definitions (not from the server's converter).
#pragma once
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "enc_harness.h"
#include "vexa/tile.h"

// A picture in the capture's depth: BGR233 bytes or little-endian BGR565.
struct capturePicture_t {
  int w = 0, h = 0;
  bool sixteen = false;
  std::vector<uint8_t> px;
  int bpp() const { return sixteen ? 2 : 1; }
  uint8_t* at(int x, int y) { return px.data() + (static_cast<size_t>(y) * w + x) * bpp(); }
  const uint8_t* at(int x, int y) const { return px.data() + (static_cast<size_t>(y) * w + x) * bpp(); }
  void init(int width, int height, bool s) {
    w = width;
    h = height;
    sixteen = s;
    px.assign(static_cast<size_t>(w) * h * bpp(), 0);
  }
  void set(int x, int y, int r, int g, int b) {
    uint8_t* p = at(x, y);
    if (sixteen) {
      uint16_t v = static_cast<uint16_t>((b >> 3) << 11 | (g >> 2) << 5 | (r >> 3));
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v >> 8);
    } else {
      p[0] = static_cast<uint8_t>((b >> 6) << 6 | (g >> 5) << 3 | (r >> 5));
    }
  }
  void fill(int x0, int y0, int fw, int fh, int r, int g, int b) {
    for (int y = y0; y < y0 + fh && y < h; y++)
      for (int x = x0; x < x0 + fw && x < w; x++)
        if (x >= 0 && y >= 0) set(x, y, r, g, b);
  }
  // Moves a block of pixels (overlap allowed), as a window move or a scroll.
  void move(int sx, int sy, int mw, int mh, int dx, int dy) {
    std::vector<uint8_t> tmp(static_cast<size_t>(mw) * mh * bpp());
    for (int y = 0; y < mh; y++) std::memcpy(&tmp[static_cast<size_t>(y) * mw * bpp()], at(sx, sy + y), mw * bpp());
    for (int y = 0; y < mh; y++) std::memcpy(at(dx, dy + y), &tmp[static_cast<size_t>(y) * mw * bpp()], mw * bpp());
  }
};

// Scenes of a desktop: gradient wallpaper, solid panels, text, a "photo".
inline void drawText(capturePicture_t& p, int x0, int y0, int chars, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int c = 0; c < chars; c++) {
    int gx = x0 + c * 7;
    for (int s = 0; s < 4; s++) {
      int kind = static_cast<int>(rng() % 3);
      int ox = static_cast<int>(rng() % 5), oy = static_cast<int>(rng() % 9);
      if (kind == 0) p.fill(gx + ox, y0 + oy, 1, 9 - oy, 0, 0, 0);
      else if (kind == 1) p.fill(gx, y0 + oy, 6 - ox % 3, 1, 0, 0, 0);
      else p.fill(gx + ox, y0 + oy, 2, 2, 0, 0, 160);
    }
  }
}

inline void drawDesktop(capturePicture_t& p, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int y = 0; y < p.h; y++)
    for (int x = 0; x < p.w; x++) p.set(x, y, (x * 255) / p.w, (y * 255) / p.h, 128 + static_cast<int>(seed % 64));
  p.fill(0, p.h - 12, p.w, 12, 192, 192, 192); // task bar
  p.fill(20, 10, 110, 80, 255, 255, 255);      // a text window
  p.fill(20, 10, 110, 9, 0, 0, 128);           // its title bar
  for (int line = 0; line < 6; line++) drawText(p, 24, 22 + line * 11, 14, seed + line);
  for (int y = 30; y < 70; y++) // a photo
    for (int x = 140; x < 185; x++)
      p.set(x, y, static_cast<int>(rng() % 256), static_cast<int>(rng() % 256), static_cast<int>(rng() % 256));
  p.fill(140, 80, 40, 20, 0, 128, 0); // a solid panel, off the tile grid
}

// The capture's tile grid of a picture; uniform tiles become solid with
// meaningless pixels, as the capture hands them over.
inline std::vector<tile_t> makeTiles(const capturePicture_t& p, int tilesPerRow) {
  const int cols = (p.w + 15) / 16, rows = (p.h + 15) / 16;
  std::vector<tile_t> tiles(static_cast<size_t>(tilesPerRow) * rows);
  const int B = p.bpp();
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++) {
      tile_t& t = tiles[static_cast<size_t>(r) * tilesPerRow + c];
      for (int y = 0; y < 16; y++) {
        int sy = std::min(r * 16 + y, p.h - 1); // lines below the picture repeat its last line
        for (int x = 0; x < 16; x++) {
          int sx = std::min(c * 16 + x, p.w - 1);
          std::memcpy(t.pixels + (y * 16 + x) * B, p.at(sx, sy), B);
        }
      }
      bool uniform = true;
      for (int i = 1; i < 256 && uniform; i++) uniform = std::memcmp(t.pixels, t.pixels + i * B, B) == 0;
      t.descriptor = static_cast<uint32_t>(r) << 23 | static_cast<uint32_t>(c) << 16;
      if (uniform) {
        uint32_t colour = B == 2 ? static_cast<uint32_t>(t.pixels[0] << 8 | t.pixels[1]) : t.pixels[0];
        t.descriptor |= TILE_SOLID | colour;
        std::memset(t.pixels, 0xA5, sizeof t.pixels); // not meaningful in a solid tile
      }
    }
  return tiles;
}

// Reference: a capture pixel as 8-bit red, green, blue. BGR233 channels sit
// in the middle of the range they stand for; black and white stay exact.
inline void referenceRgb(const uint8_t* p, bool sixteen, int& r, int& g, int& b) {
  if (sixteen) {
    const int word = p[0] + 256 * p[1];
    if (word == 0xFFFF) {
      r = g = b = 255;
      return;
    }
    r = (word % 32) * 8;
    g = ((word / 32) % 64) * 4;
    b = (word / 2048) * 8;
    return;
  }
  const int v = p[0];
  if (v == 255 || v == 0) {
    r = g = b = v;
    return;
  }
  r = (v % 8) * 32 + 16;
  g = ((v / 8) % 8) * 32 + 16;
  b = (v / 64) * 64 + 32;
}

// Reference: a colour in a viewer's format, as bytes in its byte order.
inline void referencePixel(const wireFormat_t& f, int r, int g, int b, uint8_t* out) {
  uint64_t v = static_cast<uint64_t>(r * (f.redMax + 1) / 256) << f.redShift |
               static_cast<uint64_t>(g * (f.greenMax + 1) / 256) << f.greenShift |
               static_cast<uint64_t>(b * (f.blueMax + 1) / 256) << f.blueShift;
  const int n = f.bpp / 8;
  for (int i = 0; i < n; i++) {
    int byte = f.bigEndian ? n - 1 - i : i;
    out[i] = static_cast<uint8_t>(v >> (8 * byte));
  }
}

inline viewerFrame_t referenceFrame(const capturePicture_t& p, const wireFormat_t& f) {
  viewerFrame_t fr;
  fr.reset(p.w, p.h, f.bpp / 8);
  for (int y = 0; y < p.h; y++)
    for (int x = 0; x < p.w; x++) {
      int r, g, b;
      referenceRgb(p.at(x, y), p.sixteen, r, g, b);
      referencePixel(f, r, g, b, fr.at(x, y));
    }
  return fr;
}

// "" when equal, else where the first pixel differs.
inline std::string frameDiff(const viewerFrame_t& want, const viewerFrame_t& got) {
  if (want.w != got.w || want.h != got.h || want.bpp != got.bpp) return "frame size or depth differs";
  auto hex = [&](const viewerFrame_t& f, int x, int y) {
    std::string s;
    char b[4];
    const uint8_t* q = const_cast<viewerFrame_t&>(f).at(x, y);
    for (int i = 0; i < f.bpp; i++) {
      std::snprintf(b, sizeof b, "%02x", q[i]);
      s += b;
    }
    return s;
  };
  int bad = 0;
  std::string first;
  for (int y = 0; y < want.h; y++)
    for (int x = 0; x < want.w; x++)
      if (std::memcmp(const_cast<viewerFrame_t&>(want).at(x, y), const_cast<viewerFrame_t&>(got).at(x, y),
                      want.bpp) != 0) {
        if (!bad++)
          first = "pixel " + std::to_string(x) + "," + std::to_string(y) + " want " + hex(want, x, y) + " got " +
                  hex(got, x, y);
      }
  return bad ? first + " (" + std::to_string(bad) + " pixels differ)" : "";
}
