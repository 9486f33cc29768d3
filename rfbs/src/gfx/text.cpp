// The font faces of the process and one line of text laid out in them:
// glyphs placed with kerning, rendered as grey coverage, and the metrics the
// image layer sizes its pictures with.
#include "rfbs/text.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/unitroot.h"

// One laid-out line, built by typeStart, drawn by typeRender and released by typeDone. glyphs and
// pos are parallel arrays with room for one entry per message byte, of which the first count are
// filled. Metrics stay in 26.6 units until the accessors below divide them by 64.
struct type_t {
  int count;
  FT_Glyph* glyphs;
  FT_Vector* pos;  // pen position of each glyph, 26.6 (y always 0)
  FT_BBox bbox;    // ink box of the line, 26.6
  FT_Pos lineHeight;
  FT_Pos ascent;
  bool fixedSize;
};

namespace {

FT_Library library;
// The size set on a face is shared state that each typeStart overwrites, so the metrics a line
// needs are copied into its record.
FT_Face faces[TYPE_FACES];
unsigned fixedFaces;  // bit i: slot i holds a bitmap-strike face

constexpr const char* FONT_PATH = "/etc/small.font";

template <class T, size_t N>
constexpr int numberof(T (&)[N]) {
  return static_cast<int>(N);
}

// Adds one row of coverage, cut to the buffer's columns.
void addRow(uint8_t* row, int width, int left, const uint8_t* src, int count, bool mono) {
  for (int c = 0; c < count; ++c) {
    int bx = left + c;
    if (bx < 0 || bx >= width) continue;
    // Mono rows hold eight pixels per byte, leftmost in the top bit: column 10 tests mask 0x20 of
    // src[1].
    unsigned cover = mono ? ((src[c >> 3] & (0x80 >> (c & 7))) ? 255 : 0) : src[c];
    // Overlapping glyphs (kerned pairs) must not wrap around to faint pixels.
    row[bx] = static_cast<uint8_t>(std::min(255u, row[bx] + cover));
  }
}

}  // namespace

void typeSetup() {
  // The first face doubles as the mark that setup has already run.
  if (faces[0]) return;
  FT_Error err = FT_Init_FreeType(&library);
  my_assert(!err);
  std::string path = unitPath(FONT_PATH);
  err = FT_New_Face(library, path.c_str(), 0, &faces[0]);
  my_assert(!err);
  for (int i = 0; i < TYPE_FACES; ++i) {
    if (i == 0) my_assert(faces[i]);
    // A face that has strikes but also scales is treated as an outline face.
    if (faces[i] && FT_HAS_FIXED_SIZES(faces[i]) && !FT_IS_SCALABLE(faces[i])) fixedFaces |= 1u << i;
  }
}

int typeStart(type_t** record, int faceNum, int* size, const char* msg) {
  my_assert(msg);
  my_assert(faceNum >= 0);
  my_assert(faceNum < numberof(faces));
  FT_Face face = faces[faceNum];
  my_assert(face);
  *record = nullptr;

  bool fixedSize = fixedFaces & (1u << faceNum);
  FT_Error error;
  if (fixedSize) {
    // The requested size is ignored here; the caller gets the first strike's height back through
    // size.
    error = FT_Set_Pixel_Sizes(face, face->available_sizes[0].width, face->available_sizes[0].height);
    *size = face->available_sizes[0].height;
  } else {
    // At 72 dpi a point is one pixel, so size 12 is passed as 768 and gives 12 pixels per em.
    error = FT_Set_Char_Size(face, *size * 64, *size * 64, 72, 72);
  }
  my_assert(!error);

  size_t length = std::strlen(msg);
  // Empty text yields no record, though size may already have been updated.
  if (length == 0) return -1;

  auto* rec = static_cast<type_t*>(std::calloc(1, sizeof(type_t)));
  if (!rec) return -1;
  rec->glyphs = static_cast<FT_Glyph*>(std::calloc(length, sizeof(FT_Glyph)));
  rec->pos = static_cast<FT_Vector*>(std::calloc(length, sizeof(FT_Vector)));
  // count is still 0 here, so typeDone frees only whichever arrays were allocated.
  if (!rec->glyphs || !rec->pos) {
    typeDone(&rec);
    return -1;
  }
  // Inside out, so the first glyph's box replaces every side. If no glyph loads, typeWidth gives
  // -64000 / 64 = -1000, which renderLine rejects as a width.
  rec->bbox = {32000, 32000, -32000, -32000};
  rec->lineHeight = face->size->metrics.height;
  rec->ascent = face->size->metrics.ascender;
  rec->fixedSize = fixedSize;

  bool kerning = FT_HAS_KERNING(face);
  FT_Vector pen = {0, 0};
  FT_UInt previous = 0;
  int failed = 0;
  for (size_t i = 0; i < length; ++i) {
    // Each byte is a character code of its own, so a two-byte UTF-8 character becomes two glyphs.
    // The cast keeps bytes above 127 from turning negative.
    FT_UInt index = FT_Get_Char_Index(face, static_cast<unsigned char>(msg[i]));
    // Index 0 is the missing-glyph shape, which takes no part in kerning.
    if (kerning && previous && index) {
      FT_Vector delta;
      if (!FT_Get_Kerning(face, previous, index, FT_KERNING_DEFAULT, &delta)) pen.x += delta.x;
    }
    FT_Glyph glyph = nullptr;
    // The face has a single glyph slot that the next load overwrites, so a copy is kept. A glyph
    // that fails leaves the pen where it was.
    if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) || FT_Get_Glyph(face->glyph, &glyph)) {
      ++failed;
      continue;
    }
    FT_BBox box;
    if (fixedSize) {
      // A strike's bitmap is placed when it is drawn; its box is widened here
      // by the pen so the line's width covers every glyph.
      FT_Glyph_Get_CBox(glyph, FT_GLYPH_BBOX_SUBPIXELS, &box);
      box.xMin += pen.x;
      box.xMax += pen.x;
    } else {
      // This moves the outline itself, so the bitmap's left offset later includes the pen
      // position.
      if (FT_Glyph_Transform(glyph, nullptr, &pen)) {
        FT_Done_Glyph(glyph);
        ++failed;
        continue;
      }
      FT_Glyph_Get_CBox(glyph, FT_GLYPH_BBOX_SUBPIXELS, &box);
    }
    rec->glyphs[rec->count] = glyph;
    rec->pos[rec->count] = pen;
    rec->count++;
    // The slot's advance is in 26.6 like the pen, whereas the copied glyph holds its advance in
    // 16.16.
    pen.x += face->glyph->advance.x;
    rec->bbox.xMin = std::min(rec->bbox.xMin, box.xMin);
    rec->bbox.yMin = std::min(rec->bbox.yMin, box.yMin);
    rec->bbox.xMax = std::max(rec->bbox.xMax, box.xMax);
    rec->bbox.yMax = std::max(rec->bbox.yMax, box.yMax);
    previous = index;
  }
  if (failed)
    std::fprintf(stderr, "Unable to render some glyphs in string: `%s' (%d failed of %d)\n", msg, failed,
                 static_cast<int>(length));
  *record = rec;
  return 0;
}

// Coverage is added to what the buffer holds, so it must start zeroed, as renderLine ensures with
// bltCreate.
int typeRender(type_t* record, uint8_t* buffer, int width, int height, int x, int y) {
  my_assert(record);
  int ascent = typeAscent(record);
  for (int i = 0; i < record->count; ++i) {
    // The final 1 destroys the outline and puts the bitmap in its place; on failure the old glyph
    // stays in the array for typeDone to free.
    FT_Error error = FT_Glyph_To_Bitmap(&record->glyphs[i], FT_RENDER_MODE_NORMAL, nullptr, 1);
    if (error) {
      std::fprintf(stderr, "typeRender: error 0x%x on char %d\n", static_cast<unsigned>(error), i + 1);
      break;
    }
    auto* bitmapGlyph = reinterpret_cast<FT_BitmapGlyph>(record->glyphs[i]);
    const FT_Bitmap& bitmap = bitmapGlyph->bitmap;
    bool mono = bitmap.pixel_mode == FT_PIXEL_MODE_MONO;
    if (!mono && bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) continue;

    int left = x + bitmapGlyph->left;
    // Strike glyphs were never moved by the pen, so it is added here; doing so for outlines would
    // count it twice.
    if (record->fixedSize) left += static_cast<int>(record->pos[i].x / 64);
    // The bitmap's top is measured upwards from the baseline: with y 0, ascent 12 and top 9,
    // drawing starts at row 3.
    int top = y + ascent - bitmapGlyph->top;
    int cols = static_cast<int>(bitmap.width);
    int rows = static_cast<int>(bitmap.rows);
    // Later glyphs are still tried, so a narrower one may be drawn after a gap.
    if (left + cols > width) continue;  // would cross the right edge: left out whole

    int stride = std::abs(bitmap.pitch);
    for (int r = 0; r < rows; ++r) {
      int by = top + r;
      if (by < 0 || by >= height) continue;
      // A negative pitch stores the rows bottom-up from the start of the buffer.
      const uint8_t* src = bitmap.buffer + static_cast<ptrdiff_t>(bitmap.pitch >= 0 ? r : rows - 1 - r) * stride;
      addRow(buffer + static_cast<ptrdiff_t>(by) * width, width, left, src, cols, mono);
    }
  }
  return 0;
}

void typeDone(type_t** record) {
  type_t* rec = *record;
  if (!rec) return;
  if (rec->glyphs)
    for (int i = 0; i < rec->count; ++i) FT_Done_Glyph(rec->glyphs[i]);
  std::free(rec->glyphs);
  std::free(rec->pos);
  std::free(rec);
  *record = nullptr;
}

int typeWidth(const type_t* record) {
  my_assert(record);
  // The fraction is dropped: 680 units give 10 pixels. renderLine adds 4 columns to this.
  return static_cast<int>((record->bbox.xMax - record->bbox.xMin) / 64);
}

int typeHeight(const type_t* record) {
  my_assert(record);
  return static_cast<int>(record->lineHeight / 64);
}

int typeAscent(const type_t* record) {
  my_assert(record);
  return static_cast<int>(record->ascent / 64);
}

int typeHeightMin(const type_t* record) {
  my_assert(record);
  // Ink 9 pixels high in a 15-pixel line gives 9 here and 15 from typeHeightMax.
  return static_cast<int>(std::min(record->bbox.yMax - record->bbox.yMin, record->lineHeight) / 64);
}

int typeHeightMax(const type_t* record) {
  my_assert(record);
  return static_cast<int>(std::max(record->bbox.yMax - record->bbox.yMin, record->lineHeight) / 64);
}

int typeCount(const type_t* record) {
  my_assert(record);
  // This can be less than the message length, since glyphs that failed to load are left out.
  return record->count;
}
