// What the local monitor shows: the chip's grid as text lines, and as a
// picture over the host's screen. Glyphs are drawn back to the characters
// the driver's text table maps them from; bar, caret and icon glyphs are
// drawn as shapes.
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "fpga/font5x7.h"
#include "osdmodel/osdmodel.h"

namespace {
// Turns a snapshot of the chip into what a viewer would see, either as lines of text or as an RGB
// picture written to a PNG. Both ways start from the same test for a lit screen and the same row
// count, and share one table from glyph to character. The picture is built in layers on a canvas:
// host pixels, cell backgrounds, glyph shapes, then frame lines. The code works on the snapshot it
// is given and keeps no state between calls.
constexpr int REG_ROWS = 0x00, REG_VPOS = 0x0C, REG_HPOS = 0x0D, REG_CONTROL = 0x11;
constexpr uint8_t ROWATTR_FRAMED = 0x10;  // row attribute: the row's high attribute bits draw a frame

// The character a low-bank glyph stands for, 0 for none.
char glyphChar(uint16_t g) {
  if (g == 0) return ' ';
  if (g >= 1 && g <= 10) return static_cast<char>('0' + g - 1);
  // The capitals skip O: 24 is N and 25 is P. Text with an O uses the zero glyph and so reads back
  // as 0.
  if (g >= 11 && g <= 24) return static_cast<char>('A' + g - 11);
  if (g >= 25 && g <= 35) return static_cast<char>('P' + g - 25);
  if (g >= 36 && g <= 61) return static_cast<char>('a' + g - 36);
  if (g >= 113 && g <= 119) return "?+-%/.:"[g - 113];
  if (g == 125) return '<';
  if (g == 126) return '>';
  if (g == 128) return '[';
  if (g == 134) return ']';
  return 0;
}

// The register holds the row count less one: 14 shows 15 rows. Larger values are cut to the rows
// that exist, which keeps the row loops inside the arrays.
int shownRows(const osdChipState& s) { return std::min<int>(s.reg[REG_ROWS] + 1, OSD_CHIP_ROWS); }

// 16 colours: bit 0 blue, 1 green, 2 red, 3 bright.
uint32_t colour(int k) {
  const uint32_t level = (k & 8) ? 0xFF : 0xAA;
  uint32_t c = 0;
  if (k & 4) c |= level << 16;
  if (k & 2) c |= level << 8;
  if (k & 1) c |= level;
  // Bright with no colour bit would come out black, so it is made dark grey.
  if (k == 8) c = 0x555555;
  return c;
}

struct canvas {
  int w, h;
  std::vector<uint8_t> rgb;
  void put(int x, int y, uint32_t c) {
    // Clipping here lets shapes and cells run over the picture's edge without writing outside the
    // buffer.
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
    p[0] = static_cast<uint8_t>(c >> 16);
    p[1] = static_cast<uint8_t>(c >> 8);
    p[2] = static_cast<uint8_t>(c);
  }
  void fill(int x, int y, int fw, int fh, uint32_t c) {
    for (int j = 0; j < fh; j++)
      for (int i = 0; i < fw; i++) put(x + i, y + j, c);
  }
};

void drawCell(canvas& cv, int x, int y, int cw, int ch, uint16_t g, uint32_t fg) {
  // Scales the 5 by 7 font to whole pixels and centres it. A 17 by 28 cell gives dots of 2 by 3, a
  // character of 10 by 21 and a margin of 3 on the left and top.
  const int sx = std::max(1, cw / 6), sy = std::max(1, ch / 9);
  const int ox = x + (cw - 5 * sx) / 2, oy = y + (ch - 7 * sy) / 2;
  if (char c = glyphChar(g); c && g < 0x100) {
    const uint8_t* cols = font5x7Glyph(c);
    for (int i = 0; i < 5; i++)
      for (int j = 0; j < 7; j++)
        if (cols[i] & (1 << j)) cv.fill(ox + i * sx, oy + j * sy, sx, sy, fg);
    return;
  }
  if (g >= 129 && g <= 133) {  // bar fill: 129 full .. 133 empty, in quarters
    // In a cell 17 wide the inner width is 15, so glyph 131 fills 15 * 2 / 4 = 7 pixels.
    const int inner = cw - 2, filled = inner * (133 - g) / 4;
    cv.fill(x, y + ch / 4, cw, 1, fg);
    cv.fill(x, y + ch - ch / 4 - 1, cw, 1, fg);
    cv.fill(x + 1, y + ch / 4, filled, ch - 2 * (ch / 4), fg);
    return;
  }
  if (g == 136) {  // the editor's empty caret cell
    cv.fill(x + 1, y + ch - sy * 2, cw - 2, sy, fg);
    return;
  }
  if (g == 0xFC || g == 0xFD) {  // the watcher icon: two halves of an eye
    const int r = std::min(cw, ch / 2) - 1, cx = g == 0xFC ? x + cw - 1 : x, cy = y + ch / 2;
    for (int j = -r; j <= r; j++)
      for (int i = -r; i <= r; i++)
        if (i * i + j * j <= r * r && (g == 0xFC ? i <= 0 : i >= 0))
          cv.put(cx + i, cy + j, i * i + j * j <= r * r / 4 ? 0 : fg);
    return;
  }
  // Any other glyph: a small box, so that it is seen.
  cv.fill(ox, oy, 5 * sx, sy, fg);
  cv.fill(ox, oy + 6 * sy, 5 * sx, sy, fg);
  cv.fill(ox, oy, sx, 7 * sy, fg);
  cv.fill(ox + 4 * sx, oy, sx, 7 * sy, fg);
}
}  // namespace

bool osdChipShowing(const osdChipState& s) { return (s.reg[REG_CONTROL] & 0x80) != 0; }

std::string osdGlyphText(uint16_t g) {
  if (g < 0x100)
    if (char c = glyphChar(g)) return std::string(1, c);
  switch (g) {
    case 129: return "\u2588";
    case 130: return "\u2593";
    case 131: return "\u2592";
    case 132: return "\u2591";
    case 133: return "\u00b7";
    case 136: return "_";
    case 182: return "\u00bf";
    case 0xFC: return "\u25d6";
    case 0xFD: return "\u25d7";
    default: return g < 0x100 ? "\u25ab" : "\u25aa";
  }
}

std::string osdChipText(const osdChipState& s, int overlay) {
  if (overlay == 0 || !osdChipShowing(s)) return "";
  std::string out;
  for (int r = 0; r < shownRows(s); r++) {
    std::string line;
    for (int c = 0; c < OSD_CHIP_COLS; c++) line += osdGlyphText(s.glyph[r][c]);
    // On a blank row the search gives npos, and npos + 1 wraps to 0, so the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

bool osdChipPicture(const osdChipState& s, int overlay, int width, int height,
                    const std::function<uint32_t(int, int)>& pixel, const std::string& path, std::string* err) {
  if (width <= 0 || height <= 0) {
    *err = "no picture size";
    return false;
  }
  canvas cv{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  // With mode 1 the canvas keeps its zero fill, which is the black background.
  if (overlay != 1)
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++) cv.put(x, y, pixel(x, y));
  if (overlay != 0 && osdChipShowing(s)) {
    const bool transparent = (s.reg[REG_CONTROL] & 0x01) != 0;
    // Positions are in 400ths of the picture: at 640 by 480, registers of 40 and 20 put the corner
    // at 64, 24. The cell size allows for those same margins whatever the registers say, giving 17
    // by 28.
    const int x0 = s.reg[REG_HPOS] * width / 400, y0 = s.reg[REG_VPOS] * height / 400;
    const int cw = std::max(6, (width - 2 * (40 * width / 400)) / OSD_CHIP_COLS);
    const int ch = std::max(9, (height - 2 * (20 * height / 400)) / OSD_CHIP_ROWS);
    for (int r = 0; r < shownRows(s); r++) {
      const bool framed = (s.rowAttr[r] & ROWATTR_FRAMED) != 0;
      for (int c = 0; c < OSD_CHIP_COLS; c++) {
        const uint8_t a = s.attr[r][c];
        const int x = x0 + c * cw, y = y0 + r * ch;
        const uint16_t g = s.glyph[r][c];
        // In a framed row the high attribute bits choose frame lines, so they must not be read as
        // a background colour.
        const int bg = framed ? 0 : a >> 4;
        if (!transparent || bg != 0) cv.fill(x, y, cw, ch, colour(bg));
        const uint32_t fg = colour(a & 0x0F);
        if (g != 0) drawCell(cv, x, y, cw, ch, g, fg);
        if (framed && (a & 0x70)) {
          cv.fill(x, y, cw, 2, fg);
          cv.fill(x, y + ch - 2, cw, 2, fg);
          if (a & 0x40) cv.fill(x, y, 2, ch, fg);
          // Bit 0x20 holds back the right edge, so neighbouring cells can join into one box: 0x71
          // draws top, bottom and left only.
          if ((a & 0x10) && !(a & 0x20)) cv.fill(x + cw - 2, y, 2, ch, fg);
        }
      }
    }
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(width);
  img.height = static_cast<png_uint_32>(height);
  img.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&img, path.c_str(), 0, cv.rgb.data(), width * 3, nullptr)) {
    *err = "cannot write " + path + ": " + img.message;
    png_image_free(&img);
    return false;
  }
  return true;
}
