// Text on the OSD: conversion to glyph codes, formatted text with line
// breaking, the framed title line, the progress bar and single glyphs.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "hw/osd.h"

// Text is formatted, split into lines, turned into glyph codes and written together with its
// attributes. mtvDraw splits and places the text and hands each line to drawLine, which converts
// it through asciiToOSDString and clips it to the row. The title line also goes through mtvDraw,
// while the progress bar and the single-glyph calls write glyph codes directly.
int asciiToOSDString(const char* text, osdGlyph_t* out, int interleave) {
  int n = 0;
  for (const char* p = text; *p; p++) {
    const int g = asciiToOSD(static_cast<unsigned char>(*p));
    if (g < 0) continue;
    out[n++] = static_cast<osdGlyph_t>(g);
    if (interleave) out[n++] = 0;
  }
  return n;
}

namespace {
constexpr size_t DRAW_BUFFER = 1199;

// The cells of one line written at (x, y): at most what fits before column 30.
int drawLine(int chan, int x, int y, int attr, const std::string& line) {
  std::vector<osdGlyph_t> codes(line.size() * 2 + 1);
  int c = asciiToOSDString(line.c_str(), codes.data(), 0);
  c = std::min({c, OSD_W, OSD_W - x});
  if (c <= 0) return 0;
  mtvWriteText(chan, x, y, codes.data(), c);
  if ((attr & (MTV_FRAME_OPEN | MTV_FRAME)) == 0) {
    mtvWriteAttr(chan, x, y, attr & 0xFF, c);
    return c;
  }
  my_assert(y == 0);
  const int k = attr & 0x0F;
  const bool closedLeft = (attr & MTV_FRAME_OPEN) != 0;
  // One cell must carry both ends of the frame, so the end bit 0x10 is merged into the start code:
  // 0x40 becomes 0x50, 0x60 becomes 0x70.
  if (c == 1) {
    mtvWriteAttr(chan, x, y, k | (closedLeft ? 0x50 : 0x70), 1);
    return c;
  }
  mtvWriteAttr(chan, x, y, k | (closedLeft ? 0x40 : 0x60), 1);
  if (c > 2) mtvWriteAttr(chan, x + 1, y, k | 0x20, c - 2);
  mtvWriteAttr(chan, x + c - 1, y, k | 0x10, 1);
  return c;
}

// Index of the last space at or before `limit` (but after index 0), or npos.
size_t breakAt(const std::string& line, long limit) {
  if (limit < 1) return std::string::npos;
  // The line must not be empty, or size() - 1 would wrap round; mtvDraw skips empty lines
  // beforehand.
  for (size_t i = std::min(static_cast<size_t>(limit), line.size() - 1); i >= 1; i--)
    if (line[i] == ' ') return i;
  return std::string::npos;
}
}  // namespace

int mtvDraw(int chan, int x, int y, int attr, const char* format, ...) {
  char buf[DRAW_BUFFER + 1];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  const bool wrap = (attr & MTV_NOWRAP) == 0;
  attr &= ~MTV_NOWRAP;

  std::vector<std::string> lines;
  for (const char *p = buf, *nl;; p = nl + 1) {
    nl = std::strchr(p, '\n');
    lines.emplace_back(p, nl ? static_cast<size_t>(nl - p) : std::strlen(p));
    if (!nl) break;
  }
  bool centre = x < 0;
  int row = y;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) row++;
    std::string line = lines[i];
    if (line.empty()) continue;
    const long n = static_cast<long>(line.size());
    size_t cut = std::string::npos;
    if (centre) {
      centre = false;
      // Only the first non-empty line is centred; later ones start in its column. With 20
      // characters x is 5; with 32 it would be -1, so the text starts at column 2 and breaks by
      // index 26, even under MTV_NOWRAP.
      x = static_cast<int>(15 - n / 2);
      if (x < 0) {
        x = 2;
        cut = breakAt(line, 26);
      }
    } else if (wrap && n > 10 && n > 30 - 2L * x) {
      // The right margin mirrors the left: at x = 3 a line may have 24 characters. Without a space
      // to break at, it stays whole and drawLine clips it.
      cut = breakAt(line, 30 - 2L * x);
    }
    if (cut != std::string::npos) {
      // The rest becomes the next line and meets the same tests, so a long text breaks repeatedly.
      lines.insert(lines.begin() + static_cast<long>(i) + 1, line.substr(cut + 1));
      line.resize(cut);
    }
    if (row > 14) {
      std::fprintf(stderr, "Trying to write: '%s' on line %d of OSD! Aborted.\n", line.c_str(), row);
      return row;
    }
    drawLine(chan, x, row, attr, line);
  }
  return row;
}

void mtvTitleLine(int chan, const char* left, const char* right) {
  constexpr int TITLE = 28;
  char title[TITLE + 1];
  std::snprintf(title, sizeof title, "%-28.28s", left);
  const size_t len = std::min(std::strlen(right), static_cast<size_t>(TITLE));
  const int start = TITLE - static_cast<int>(len);
  std::memcpy(title + start, right, len);
  // If the left text touches the right one, its cut word is blanked back to the previous space,
  // but indexes 0 to 10 are kept.
  if (start > 0 && title[start - 1] != ' ')
    for (int i = start - 1; i > 10 && title[i] != ' '; i--) title[i] = ' ';
  mtvDraw(chan, 1, 0, MTV_FRAME_OPEN | 0x07, "%s", title);
}

void mtvProgressBar(int chan, int y, int attr, int busy, int value) {
  osdGlyph_t cells[22];
  cells[0] = OSD_GLYPH_BAR_LEFT;
  cells[21] = OSD_GLYPH_BAR_RIGHT;
  // Each cell stands for 5 units: 37 gives 7 full cells, then OSD_GLYPH_BAR_EMPTY - 2, then empty
  // ones.
  const int f = value / 5, r = value % 5;
  for (int i = 0; i < 20; i++) {
    // When busy, value is a step count: each increase moves the four-cell pattern one cell right.
    if (busy)
      cells[1 + i] = ((3 - value + i) % 4 == 0) ? 131 : OSD_GLYPH_BAR_FULL;
    else
      cells[1 + i] = static_cast<osdGlyph_t>(i < f ? OSD_GLYPH_BAR_FULL : i == f ? OSD_GLYPH_BAR_EMPTY - r
                                                                                    : OSD_GLYPH_BAR_EMPTY);
  }
  mtvWriteText(chan, 4, y, cells, 22);
  mtvWriteAttr(chan, 4, y, attr, 22);
}

void mtvDraw1(int chan, int x, int y, int attr, osdGlyph_t glyph) {
  const uint8_t low = static_cast<uint8_t>(glyph);
  mtvWriteTextB(chan, x, y, &low, 1, (glyph & 0x100) ? 1 : 0);
  mtvWriteAttr(chan, x, y, attr, 1);
}

void mtvDraw2(int chan, int x, int y, int attr, osdGlyph_t glyph) {
  // The second code wraps within eight bits, so 0xFF is followed by 0x00 under the same bit 8
  // flag.
  const uint8_t two[2] = {static_cast<uint8_t>(glyph), static_cast<uint8_t>((glyph & 0xFF) + 1)};
  mtvWriteTextB(chan, x, y, two, 2, (glyph & 0x100) ? 1 : 0);
  mtvWriteAttr(chan, x, y, attr, 2);
}
