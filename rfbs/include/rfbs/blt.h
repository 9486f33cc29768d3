// 8-bit BGR233 images of the in-view windows and status pictures: the image
// record and its file form, text rendered into images, the framed window
// background, drawing primitives and the colour ramps for grey coverage.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

// One allocation: the three words followed by w x h pixels, top row first.
// A capacity of 0 marks an image the toolkit does not own (built-in data, a
// loaded file): it is never resized or freed.
struct blt_t {
  int32_t w;
  int32_t h;
  int32_t capacity;
  uint8_t pixels[];
};
static_assert(sizeof(blt_t) == 12);
static_assert(offsetof(blt_t, w) == 0 && offsetof(blt_t, h) == 4 && offsetof(blt_t, capacity) == 8);

// Component arithmetic on a BGR233 pixel: blue 0..3, green 0..7, red 0..7.
struct bgr888_t {
  uint8_t b;
  uint8_t g;
  uint8_t r;
};
static_assert(sizeof(bgr888_t) == 3);

inline constexpr int BLT_MAX_SIDE = 2048;
inline constexpr int BLT_MAX_TEXT_W = 1600;
inline constexpr int BLT_MAX_TEXT_H = 1200;

// --- images -----------------------------------------------------------------

// (Re)fills *img with a w x h image of colour; keeps the storage when it is
// ours and large enough. Sides above 2048 (or negative) end the process.
int bltCreate(blt_t** img, int w, int h, uint8_t colour);
// Frees an owned image and clears the pointer; null is ignored.
void bltFree(blt_t** img);
// A w x h image (src's size when w or h is 0) of 0x40 with the part of src
// starting at x,y copied in.
int bltCreateSub(blt_t** dst, const blt_t* src, int x, int y, int w, int h);
// A w x h image of back; each of the w x h / 8 bytes of bits, bit 0 first,
// turns the next pixel (row order) to fore where a bit is set.
int bltCreateFromBits(blt_t** dst, int w, int h, const uint8_t* bits, uint8_t fore, uint8_t back);

// Copies src into dst at x,y (x < 0 centres horizontally, y < 0 vertically),
// cut to dst.
void bltCopy(blt_t* dst, const blt_t* src, int x, int y);
// Same placement; each pixel becomes the component-wise saturating sum.
void bltAdd(blt_t* dst, const blt_t* src, int x, int y);
void bltXor(blt_t* img, uint8_t value);
// Halves every component of every pixel other than 0x40.
void bltDim(blt_t* img);

// --- drawing (every primitive draws only pixels inside the image) -----------

void bltFill(blt_t* img, uint8_t colour);
void bltFillRect(blt_t* img, int x, int y, int w, int h, uint8_t colour);
// A frame t pixels thick along all four edges.
void bltBorder(blt_t* img, int t, uint8_t colour);
// Pixels x1..x2 of row y (nothing when x1 > x2).
void bltHLine(blt_t* img, int x1, int y, int x2, uint8_t colour);
// Rows min(y1,y2)..max(y1,y2) of column x.
void bltVLine(blt_t* img, int x, int y1, int y2, uint8_t colour);

// --- colour ramps -----------------------------------------------------------

// Maps grey coverage bytes (0 none, 255 full) in place to 16 colours between
// back and fore, through a cache of 16 ramps.
void greyToBGR(uint8_t* pixels, size_t count, uint8_t back, uint8_t fore);
// The cached ramp at index 0..15 (16 bytes), for inspection.
const uint8_t* greyRampAt(int index);

// --- text -------------------------------------------------------------------

// bltRender flags.
inline constexpr int BLT_TEXT_INK = 1;       // height of the ink, ink down to the bottom row
inline constexpr int BLT_TEXT_LINE = 2;      // full line height, no offsets
inline constexpr int BLT_TEXT_PAD = 4;       // 3 pixels more left and right, 2 above and below
inline constexpr int BLT_TEXT_DESCENT = 8;   // full height, room below the baseline
inline constexpr int BLT_TEXT_TWO_TONE = 16; // only fore and back, no ramp

// Renders text formatted from a fixed format (a literal) into a new image.
// Returns 0, or -1 with a 10 x 10 red picture when the text cannot be
// rendered (an empty text among others).
int bltRender(blt_t** img, int face, int size, uint8_t back, uint8_t fore, int flags, const char* format,
              ...) __attribute__((format(printf, 7, 8)));
// The same for a text taken as it is (names, messages from peers, sensor
// texts): it is never read as a format. At most 159 characters are used.
int bltRenderText(blt_t** img, int face, int size, uint8_t back, uint8_t fore, int flags, std::string_view text);

// Builds the background of a framed window: border, title band with the title
// (taken as text) centred in it and the red close mark at the right.
void bltWindowSetup(blt_t** img, std::string_view title, int minW, int minH);

// --- files and built-in images ---------------------------------------------

// Reads a .blt file (unit path; big-endian width, height, 0, then the pixels).
// The header is checked against the limits and the file's length before
// anything is allocated. The image is not owned by the toolkit (capacity 0);
// its one allocation is the caller's to free(). Null (and a log line) when the
// file cannot be read or is not a sound image: sides 1..2048, pixels all present.
blt_t* bltLoad(const char* path);
// Writes img as a .blt file (unit path). 0, or -1 on failure.
int bltSave(const char* path, const blt_t* img);

// The built-in logos on 0x40: 257 x 87 and 24 x 24 (not owned).
blt_t* bltBuiltinLogo();
blt_t* bltBuiltinLogoSmall();
// Replaces *logo and *logoSmall by "/setup/brand/osd-logo.blt" and
// "/setup/brand/osd-logo-sm.blt", only when both load. Returns 1 when replaced.
int bltLogosLoad(blt_t** logo, blt_t** logoSmall);
