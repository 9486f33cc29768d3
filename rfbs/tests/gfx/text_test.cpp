// Laying out and rendering one line of text: metrics, kerning, characters the
// font lacks, and coverage cut to the buffer on every side.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "gfx_testutil.h"
#include "rfbs/text.h"

namespace text_test {

namespace {

// A laid-out line that frees itself.
struct Line {
  type_t* rec = nullptr;
  int result;
  Line(const char* text, int size) {
    gfxTestRoot();
    result = typeStart(&rec, 0, &size, text);
  }
  ~Line() { typeDone(&rec); }
};

TEST(TypeMetrics, WidthGrowsWithTheText) {
  const char* texts[] = {"i", "in", "int", "into", "into the", "into the woods"};
  int previous = 0;
  for (const char* text : texts) {
    Line line(text, 20);
    ASSERT_EQ(line.result, 0) << text;
    EXPECT_GT(typeWidth(line.rec), previous) << text;
    previous = typeWidth(line.rec);
  }
}

TEST(TypeMetrics, LineHeightAndAscentDependOnTheSizeOnly) {
  for (int size : {10, 14, 24, 40}) {
    Line a("a", size), b("Hg|", size);
    EXPECT_EQ(typeHeight(a.rec), typeHeight(b.rec)) << size;
    EXPECT_EQ(typeAscent(a.rec), typeAscent(b.rec)) << size;
    // The line is a little taller than the size; the baseline sits inside it.
    EXPECT_GE(typeHeight(a.rec), size) << size;
    EXPECT_LE(typeHeight(a.rec), size * 3 / 2) << size;
    EXPECT_GT(typeAscent(a.rec), size / 2) << size;
    EXPECT_LT(typeAscent(a.rec), typeHeight(a.rec)) << size;
  }
}

TEST(TypeMetrics, SmallLettersGiveInkHeightAndLineHeight) {
  Line small("acemnorsuvwxz", 30), tall("Hello", 30);
  // x-height ink: clearly less than the line, about half the size.
  EXPECT_LT(typeHeightMin(small.rec), typeHeight(small.rec));
  EXPECT_GE(typeHeightMin(small.rec), 12);
  EXPECT_LE(typeHeightMin(small.rec), 20);
  EXPECT_EQ(typeHeightMax(small.rec), typeHeight(small.rec));
  EXPECT_GT(typeHeightMin(tall.rec), typeHeightMin(small.rec));
}

TEST(TypeMetrics, KerningPairIsNarrowerThanItsLettersApart) {
  Line av("AV", 48), a("A", 48), v("V", 48);
  Line hh("HH", 48), h("H", 48);
  EXPECT_LT(typeWidth(av.rec), typeWidth(a.rec) + typeWidth(v.rec));
  // Without a kerning entry the side bearings keep the letters apart.
  EXPECT_GT(typeWidth(hh.rec), 2 * typeWidth(h.rec));
}

TEST(TypeMetrics, CharacterMissingFromTheFontUsesGlyphZero) {
  Line withMissing("a\x01" "b", 20), plain("ab", 20);
  ASSERT_EQ(withMissing.result, 0);
  EXPECT_EQ(typeCount(withMissing.rec), 3);
  EXPECT_GT(typeWidth(withMissing.rec), typeWidth(plain.rec));
}

TEST(TypeMetrics, EmptyTextIsRefused) {
  Line empty("", 20);
  EXPECT_EQ(empty.result, -1);
  EXPECT_EQ(empty.rec, nullptr);
}

// A buffer of w x h with guard bytes on both sides that rendering must not touch.
struct Guarded {
  static constexpr int GUARD = 256;
  static constexpr uint8_t GUARD_BYTE = 0x5A;
  int w, h;
  std::vector<uint8_t> bytes;
  Guarded(int width, int height)
      : w(width), h(height), bytes(static_cast<size_t>(width * height + 2 * GUARD), GUARD_BYTE) {
    std::fill(inside(), inside() + w * h, 0);
  }
  uint8_t* inside() { return bytes.data() + GUARD; }
  uint8_t at(int x, int y) { return inside()[y * w + x]; }
  bool guardsIntact() {
    for (int i = 0; i < GUARD; ++i)
      if (bytes[i] != GUARD_BYTE || bytes[bytes.size() - 1 - i] != GUARD_BYTE) return false;
    return true;
  }
  int ink() {
    return std::accumulate(inside(), inside() + w * h, 0, [](int n, uint8_t b) { return n + (b != 0); });
  }
};

// Rendering "Wg" into a 40 x 30 buffer placed partly or wholly outside.
TEST(TypeRender, CutOnAllFourSidesWithoutWritingOutside) {
  struct Case {
    const char* name;
    int x, y;
    bool someInk;
  } cases[] = {
      {"inside", 2, 0, true},        {"left", -12, 0, true},          {"above", 2, -14, true},
      {"below", 2, 18, true},        {"above-left", -12, -14, true},  {"past-right", 30, 0, false},
      {"far-left", -500, 0, false},  {"far-above", 0, -500, false},   {"far-below", 0, 500, false},
      {"below-left", -10, 15, true},
  };
  for (const Case& c : cases) {
    Line line("Wg", 24);
    Guarded buf(40, 30);
    EXPECT_EQ(typeRender(line.rec, buf.inside(), buf.w, buf.h, c.x, c.y), 0);
    EXPECT_TRUE(buf.guardsIntact()) << c.name;
    EXPECT_EQ(buf.ink() > 0, c.someInk) << c.name;
  }
}

// The visible part of a line placed partly outside is exactly the same pixels
// as the line placed inside, shifted.
TEST(TypeRender, PartlyOutsideShowsTheShiftedPicture) {
  constexpr int W = 80, H = 40;
  Line ref("jaWg", 24);
  Guarded whole(W, H);
  typeRender(ref.rec, whole.inside(), W, H, 10, 5);
  ASSERT_GT(whole.ink(), 50);
  struct Shift {
    int dx, dy;
  } shifts[] = {{-14, 0}, {0, -12}, {-14, -12}, {0, 20}};
  for (const Shift& s : shifts) {
    Line line("jaWg", 24);
    Guarded moved(W, H);
    typeRender(line.rec, moved.inside(), W, H, 10 + s.dx, 5 + s.dy);
    ASSERT_TRUE(moved.guardsIntact());
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        int sx = x - s.dx, sy = y - s.dy;
        uint8_t expected = (sx >= 0 && sx < W && sy >= 0 && sy < H) ? whole.at(sx, sy) : 0;
        ASSERT_EQ(moved.at(x, y), expected) << "shift " << s.dx << "," << s.dy << " at " << x << "," << y;
      }
  }
}

TEST(TypeRender, GlyphCrossingTheRightEdgeIsLeftOutWhole) {
  Line line("MM", 30);
  int width = typeWidth(line.rec);
  Guarded full(width + 4, 40);
  typeRender(line.rec, full.inside(), full.w, full.h, 0, 0);
  Guarded narrow(width - 3, 40);
  typeRender(line.rec, narrow.inside(), narrow.w, narrow.h, 0, 0);
  EXPECT_TRUE(narrow.guardsIntact());
  // Only the first M is drawn: the picture is that of "M" alone.
  Line first("M", 30);
  Guarded alone(width - 3, 40);
  typeRender(first.rec, alone.inside(), alone.w, alone.h, 0, 0);
  EXPECT_GT(narrow.ink(), 0);
  EXPECT_LT(narrow.ink(), full.ink());
  EXPECT_EQ(narrow.bytes, alone.bytes);
}

TEST(TypeRender, OverlappingGlyphsSaturateInsteadOfWrapping) {
  // A buffer already full: adding coverage must keep it full.
  Line line("W", 24);
  Guarded buf(30, 30);
  std::fill(buf.inside(), buf.inside() + buf.w * buf.h, 250);
  typeRender(line.rec, buf.inside(), buf.w, buf.h, 0, 0);
  for (int i = 0; i < buf.w * buf.h; ++i) ASSERT_GE(buf.inside()[i], 250) << i;
}

}  // namespace

}  // namespace text_test
