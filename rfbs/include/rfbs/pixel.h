// Conversion of captured pixels (BGR233 bytes or little-endian BGR565 words)
// into the pixel format a viewer asked for. A format is prepared once by
// pixelFormatSetup; the converters only ever see prepared formats.
#pragma once
#include <cstddef>
#include <cstdint>

// A viewer's pixel format as it sent it, then the prepared conversion.
struct pixelFormat_t {
  int32_t bitsPerPixel;
  int32_t depth;
  uint8_t bigEndian;
  int32_t redMax, greenMax, blueMax;
  int32_t redShift, greenShift, blueShift;
  // prepared by pixelFormatSetup
  int32_t redRShift, greenRShift, blueRShift; // 8-bit channel >> this = the viewer's channel
  uint8_t same16;    // exactly the capture's 16-bit layout (little-endian BGR565)
  uint8_t swapped16; // the same layout big-endian
  uint8_t reduced;   // mask 16-bit pixels to 4 bits a channel (set by the session)
  uint8_t bgr233;    // the viewer's format is BGR233
  uint8_t ready;     // set by a successful pixelFormatSetup
  // Pixel values (before byte order) for every BGR233 byte, and for the low
  // and high byte of a little-endian BGR565 word (the two halves OR together).
  uint32_t from8[256];
  uint32_t from16lo[256];
  uint32_t from16hi[256];
  uint32_t white; // the value of 16-bit 0xFFFF (white, not the 5/6-bit top)
};

// Mask of the reduced-colour mode on a little-endian BGR565 word: four bits of
// each channel (0x9EF7 when the pixel is read high byte first).
inline constexpr uint16_t REDUCED_MASK_LE = 0xF79E;

// Prepares fmt (keeps fmt->reduced). 0, or -1 when the format cannot be
// served: bits per pixel other than 8, 16 or 32, a maximum that is not
// 2^n - 1 with n <= 8, or a channel that does not fit in the pixel (a shift
// of bits per pixel or more is refused even for an empty channel). A refused
// format leaves fmt->ready 0.
int pixelFormatSetup(pixelFormat_t* fmt);
inline int pixelBytes(const pixelFormat_t& fmt) { return fmt.bitsPerPixel / 8; }

// Converts len bytes of capture pixels (16-bit when sixteen, then len must be
// even) to dst in the viewer's format; returns the bytes written.
size_t bgrXXXtoPixel(const pixelFormat_t* fmt, bool sixteen, const uint8_t* src, size_t len, uint8_t* dst);

// One pixel: a BGR233 byte, or a 16-bit pixel read high byte first (a tile
// descriptor's colour). Returns dst just past the bytes written.
uint8_t* pixelConvertOne(const pixelFormat_t* fmt, bool sixteen, uint32_t pixel, uint8_t* dst);
// The same pixel as the viewer's value (before byte order).
uint32_t pixelValueOne(const pixelFormat_t* fmt, bool sixteen, uint32_t pixel);
// Writes value as one pixel in the viewer's byte order; returns dst past it.
uint8_t* pixelPut(const pixelFormat_t* fmt, uint32_t value, uint8_t* dst);

// A little-endian BGR565 pixel reduced to BGR233 (top bits of each channel).
inline uint8_t bgr565ToBgr233(uint16_t le) {
  return static_cast<uint8_t>(((le >> 14) << 6) | (((le >> 8) & 7) << 3) | ((le >> 2) & 7));
}
