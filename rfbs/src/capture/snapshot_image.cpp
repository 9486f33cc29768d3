// Still images of the screen record: a PNG of the picture reduced by 1 to 16
// and a BMP at full size, written strip by strip from the tiles (the whole
// picture is never assembled), or the status picture when there is no video.
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/byteorder.h"
#include "common/fileio.h"
#include "common/log.h"
#include "common/procsvc.h"
#include "rfbs/screen.h"
#include "rfbs/snapshot.h"

namespace {
// Writes the current screen to a descriptor as PNG or BMP, taking pixels straight from the shared
// tiles. pngWrite settles the size and kind of image in a pngJob and hands it to pngRun, where
// libpng errors come back by longjmp; bmpWrite builds its header by hand and emits one line at a
// time. Both fall back to the status picture when the status is not VIDEO_OK, and both read pixels
// through tilePixel, which hides solid tiles and the two pixel formats.
constexpr const char* SOFTWARE_TEXT = "Sampled from analog VGA signals using technology by Ferronaxis Inc.\n";
constexpr int SMALL_IMAGE_WIDTH = 256;

struct rgb_t {
  uint8_t r, g, b;
};

// A 16-bit capture pixel read high byte first, as 8-bit red, green, blue.
rgb_t rgbOf16(uint16_t p) {
  // The general case below leaves the low bits of each colour at 0, so full white would come out
  // as 248, 252, 248 without this.
  if (p == 0xFFFF) return {255, 255, 255};
  if (p == 0) return {0, 0, 0};
  // Red sits in bits 8 to 12, blue in bits 3 to 7, and green is split: its upper three bits are
  // bits 0 to 2 and its lower three are bits 13 to 15. For example 0x1F00 becomes 248, 0, 0.
  return {static_cast<uint8_t>((p & 0x1F00) >> 5), static_cast<uint8_t>(((p & 7) << 5) | ((p >> 11) & 0x1C)),
          static_cast<uint8_t>(p & 0xF8)};
}

// Pixel (x, y) of a tile reduced to n x n (n = 16 for the tile itself):
// 16-bit read high byte first, or the BGR233 byte.
uint32_t tilePixel(const tile_t& t, int n, int x, int y, bool sixteen) {
  // A solid tile carries its colour in the descriptor; its pixel bytes may be stale, since marking
  // a tile solid need not touch them.
  if (tileIsSolid(t)) return tileColour(t, sixteen);
  const int i = y * n + x;
  return sixteen ? loadBe16(t.pixels + 2 * i) : t.pixels[i];
}

// Status picture of the current status, without fitting.
blt_t* statusPicture(const screen_t* s) {
  // The caller owns the picture and releases it with bltFree.
  blt_t* img = nullptr;
  statusMessageBlt(&img, s->status, 0);
  return img;
}

void pngError(png_structp png, png_const_charp msg) {
  fprintf(stderr, "PNG error: %s\n", msg);
  // libpng requires that an error handler does not return; this lands at the setjmp in pngRun.
  png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp msg) { fprintf(stderr, "PNG warning: %s\n", msg); }

void pngWriteData(png_structp png, png_bytep data, png_size_t length) {
  const int fd = *static_cast<int*>(png_get_io_ptr(png));
  // Turns a failed write into a libpng error, so it leaves pngRun by the same route as the
  // library's own errors.
  if (!writeAll(fd, data, length)) png_error(png, "write failed");
}
// Nothing is buffered on this side, as pngWriteData writes straight to the descriptor.
void pngFlush(png_structp) {}

// Everything libpng touches between setjmp and the end lives here, so that a
// longjmp out of it leaks nothing (the vectors are freed by the caller).
struct pngJob {
  const screen_t* s;
  int scale, width, height;
  bool status, sixteen;
  blt_t* statusImg;
  std::vector<uint8_t> strip;
};

bool pngRun(png_structp png, png_infop info, pngJob& job, int* fd) {
  // Has to come before the libpng calls below, as they may jump back here; the second return, with
  // a nonzero value, reports failure.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, fd, pngWriteData, pngFlush);
  // The status picture is made of palette bytes even when the capture is 16-bit.
  const bool palette = job.status || !job.sixteen;
  png_set_IHDR(png, info, static_cast<png_uint_32>(job.width), static_cast<png_uint_32>(job.height), 8,
               palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (palette) {
    png_color colours[256];
    // The table is indexed by the BGR233 byte itself, so 8-bit pixels can be written without
    // conversion.
    for (int i = 0; i < 256; i++) colours[i] = {bgr233Palette[i][0], bgr233Palette[i][1], bgr233Palette[i][2]};
    png_set_PLTE(png, info, colours, 256);
  } else {
    png_color_8 bits{};
    // Tells readers that only 5, 6 and 5 of the 8 bits in each channel carry information.
    bits.red = 5, bits.green = 6, bits.blue = 5;
    png_set_sBIT(png, info, &bits);
  }
  // Small pictures, 256 wide included, trade file size for speed.
  if (job.width <= SMALL_IMAGE_WIDTH) png_set_compression_level(png, 1);
  png_time now;
  png_convert_from_time_t(&now, time(nullptr));
  png_set_tIME(png, info, &now);
  png_text text{};
  text.compression = PNG_TEXT_COMPRESSION_NONE;
  text.key = const_cast<char*>("Software");
  text.text = const_cast<char*>(SOFTWARE_TEXT);
  png_set_text(png, info, &text, 1);
  png_write_info(png, info);

  if (job.status) {
    for (int y = 0; y < job.height; y++) png_write_row(png, job.statusImg->pixels + static_cast<size_t>(y) * job.statusImg->w);
  } else {
    const screen_t* s = job.s;
    // Side of a tile after reduction: with scale 4, a 16-pixel tile gives 4 x 4 pixels.
    const int n = TILE_SIDE / job.scale, bytes = job.sixteen ? 3 : 1;
    const size_t rowBytes = static_cast<size_t>(job.width) * bytes;
    // Holds one row of reduced tiles. At 1024 wide, scale 4 and 16-bit, that is 256 * 3 * 4 = 3072
    // bytes.
    job.strip.assign(rowBytes * n, 0);
    for (int row = 0; row * n < job.height; row++) {
      // The last row may be cut short: 262 lines with n = 4 leave 2 lines for row 65. Writing more
      // rows than the header announced would be an error.
      const int lines = std::min(n, job.height - row * n);
      for (int col = 0; col < s->cols; col++) {
        tile_t reduced;
        const tile_t* t = &s->tiles[row][col];
        if (job.scale != 1) {
          // Reduces into a local copy, so the shared tile is left alone.
          tileScale(job.scale, t, &reduced, job.sixteen);
          t = &reduced;
        }
        // Zero or less for a tile wholly past the right edge, which rounding down the width can
        // cause: width 85, n 1 and column 85 give 0, and the loop is skipped.
        const int columns = std::min(n, job.width - col * n);
        for (int y = 0; y < lines; y++)
          for (int x = 0; x < columns; x++) {
            const uint32_t p = tilePixel(*t, n, x, y, job.sixteen);
            uint8_t* out = &job.strip[y * rowBytes + static_cast<size_t>(col * n + x) * bytes];
            if (job.sixteen) {
              const rgb_t c = rgbOf16(static_cast<uint16_t>(p));
              out[0] = c.r, out[1] = c.g, out[2] = c.b;
            } else {
              out[0] = static_cast<uint8_t>(p);
            }
          }
      }
      for (int y = 0; y < lines; y++) png_write_row(png, &job.strip[y * rowBytes]);
    }
  }
  png_write_end(png, info);
  return true;
}
}  // namespace

// Returns a power of two from 1 to 16, so that a tile reduces to a whole number of pixels. Values
// without a case of their own, such as 0, 3, 5, negative ones or those above 16, become 4.
int pngNormaliseScale(int scale) {
  switch (scale) {
    case 1: case 2: case 4: case 8: case 16: return scale;
    case 6: case 7: case 9: case 10: case 11: case 12: return 8;
    case 13: case 14: case 15: return 16;
    default: return 4;
  }
}

int pngWrite(int fd, int scale, int* widthOut, int* heightOut) {
  const screen_t* s = screen;
  pngJob job{s, 1, 0, 0, s->status != VIDEO_OK, s->sixteen != 0, nullptr, {}};
  if (!job.status) {
    job.scale = pngNormaliseScale(scale);
    // Rounds down, so up to scale - 1 pixels at the right and bottom edges are dropped.
    job.width = s->width / job.scale;
    job.height = s->height / job.scale;
  } else {
    job.statusImg = statusPicture(s);
    if (!job.statusImg) return -1;
    job.width = job.statusImg->w;
    job.height = job.statusImg->h;
  }
  my_assert(job.scale >= 1);
  my_assert(job.scale <= 16);
  my_assert(TILE_SIDE / job.scale >= 1);
  int result = -1;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // An empty picture is refused here, before anything is written. The output sizes are set only on
  // success.
  if (info && job.width > 0 && job.height > 0 && pngRun(png, info, job, &fd)) {
    result = 0;
    if (widthOut) *widthOut = job.width;
    if (heightOut) *heightOut = job.height;
  }
  png_destroy_write_struct(&png, info ? &info : nullptr);
  if (job.statusImg) bltFree(&job.statusImg);
  return result;
}

int bmpWrite(int fd) {
  const screen_t* s = screen;
  blt_t* statusImg = s->status != VIDEO_OK ? statusPicture(s) : nullptr;
  if (s->status != VIDEO_OK && !statusImg) return -1;
  const bool eight = statusImg || !s->sixteen;
  // The header describes the image written: the status picture at its own size.
  const int width = statusImg ? statusImg->w : s->width, height = statusImg ? statusImg->h : s->height;
  // Lines are padded to a multiple of 4 bytes, as BMP requires: a width of 5 takes 8 bytes at 8
  // bits and 12 at 16 bits.
  const uint32_t stride = eight ? static_cast<uint32_t>(width + 3) & ~3u : static_cast<uint32_t>((width + 1) * 2) & ~3u;
  const uint32_t table = eight ? 1024 : 0;
  uint8_t header[54] = {'B', 'M'};
  // 54 is the 14-byte file header plus the 40-byte info header; the 8-bit form adds 256 colours of
  // 4 bytes, so its pixels start at 1078.
  storeLe32(header + 2, 54 + table + stride * static_cast<uint32_t>(height));
  storeLe32(header + 10, 54 + table);
  storeLe32(header + 14, 40);
  storeLe32(header + 18, static_cast<uint32_t>(width));
  storeLe32(header + 22, static_cast<uint32_t>(height));
  storeLe16(header + 26, 1);
  storeLe16(header + 28, eight ? 8 : 16);
  storeLe32(header + 34, stride * static_cast<uint32_t>(height));
  storeLe32(header + 46, eight ? 256 : 0);
  storeLe32(header + 50, eight ? 256 : 0);
  bool ok = writeAll(fd, header, sizeof header);
  if (eight && ok) {
    uint8_t colours[1024];
    for (int i = 0; i < 256; i++) {
      // BMP stores colours as blue, green, red and a zero byte, the reverse of the table's order.
      colours[4 * i] = bgr233Palette[i][2];
      colours[4 * i + 1] = bgr233Palette[i][1];
      colours[4 * i + 2] = bgr233Palette[i][0];
      colours[4 * i + 3] = 0;
    }
    ok = writeAll(fd, colours, sizeof colours);
  }
  std::vector<uint8_t> line(stride);
  // A positive height in the header means the bottom line comes first.
  for (int y = height - 1; y >= 0 && ok; y--) {
    std::fill(line.begin(), line.end(), 0);
    if (statusImg) {
      memcpy(line.data(), statusImg->pixels + static_cast<size_t>(y) * statusImg->w, static_cast<size_t>(width));
    } else {
      const int row = y / TILE_SIDE, ty = y % TILE_SIDE;
      for (int x = 0; x < width; x++) {
        const uint32_t p = tilePixel(s->tiles[row][x / TILE_SIDE], TILE_SIDE, x % TILE_SIDE, ty, s->sixteen);
        if (eight) {
          line[x] = static_cast<uint8_t>(p);
        } else {
          const rgb_t c = rgbOf16(static_cast<uint16_t>(p));
          // A 16-bit BMP without masks is 5-5-5, so green loses its lowest bit: 248, 0, 0 is
          // stored as 0x7C00.
          storeLe16(&line[2 * x], static_cast<uint16_t>((c.r >> 3) << 10 | (c.g >> 3) << 5 | (c.b >> 3)));
        }
      }
    }
    ok = writeAll(fd, line.data(), line.size());
  }
  if (statusImg) bltFree(&statusImg);
  return ok ? 0 : -1;
}
