// Video-mode recognition: turns the FPGA's sync measurements (line period,
// lines per frame, vsync width, polarities) into a complete mode, by table
// lookup, a CVT guess or a CVT fallback; the mode's settings key and its text.
#pragma once
#include <cstddef>
#include <cstdint>

// A recognised mode: ten 32-bit words, in the order the screen status file and
// the video-mode pipe message carry them.
struct vmode_t {
  int32_t clock;      // pixel clock, kHz
  int32_t htotal;     // pixels per line including blanking
  int32_t vtotal;     // lines per frame as measured
  int32_t refresh;    // Hz, measured and rounded
  int32_t width;      // active pixels
  int32_t height;     // active lines
  int32_t xOffset;    // htotal - hsyncstart - the speed band's pipeline constant
  int32_t yOffset;    // vtotal - vsyncend
  int32_t speedMode;  // 0..3 by pixel clock
  uint32_t flags;     // VMODE_* below
};
static_assert(sizeof(vmode_t) == 40, "vmode_t is ten 32-bit words");

inline constexpr uint32_t VMODE_HSYNC_NEG = 1u << 31;  // both set only for the 720x400 text mode
inline constexpr uint32_t VMODE_VSYNC_NEG = 1u << 30;
inline constexpr uint32_t VMODE_CVT_GUESS = 1u << 29;
inline constexpr uint32_t VMODE_CVT_PUNT = 1u << 28;

// vmodeIntuit's result when no mode fits the measurements.
inline constexpr int VMODE_NO_MATCH = -1;

// Speed band limits (pixel clock in kHz) and each band's pipeline constant
// subtracted from the horizontal offset.
inline constexpr int32_t VMODE_BAND_LIMITS[3] = {35000, 85000, 140000};
inline constexpr int32_t VMODE_BAND_DELAY[4] = {4, 2, 8, 14};
int vmodeSpeedBand(int32_t clockKHz);

// Recognises the mode from the measurements: line period in 10 ns units,
// lines per frame, vsync width in lines, and the two polarities (non-zero =
// negative). Returns 0 with *mode filled, or VMODE_NO_MATCH with *mode left
// exactly as it was, so a caller keeps its previous mode. Progress and
// decisions are printed on standard output.
int vmodeIntuit(vmode_t* mode, int period, int hsNeg, int lines, int vsNeg, int vsyncWidth);

// The 24-bit key of per-mode settings: (width/8) << 16 | (height/8) << 8 | refresh.
uint32_t vmodeHash(const vmode_t* mode);

// "WIDTHxHEIGHT @ REFRESHHz" in a static buffer that the next call overwrites.
const char* vmodeToString(const vmode_t* mode);

// A mode line: a table row or a CVT result.
struct modeLine_t {
  const char* name;
  int32_t clock;  // kHz
  int32_t hdisplay, hsyncstart, hsyncend, htotal, hskew;
  int32_t vdisplay, vsyncstart, vsyncend, vtotal, vscan;
  uint32_t flags;  // MODELINE_* below
  float hsync;     // horizontal frequency, kHz
  float vrefresh;  // Hz
};

inline constexpr uint32_t MODELINE_PHSYNC = 0x01;
inline constexpr uint32_t MODELINE_NHSYNC = 0x02;
inline constexpr uint32_t MODELINE_PVSYNC = 0x04;
inline constexpr uint32_t MODELINE_NVSYNC = 0x08;
inline constexpr uint32_t MODELINE_INTERLACE = 0x10;
inline constexpr uint32_t MODELINE_DBLSCAN = 0x20;

// VESA CVT timings (progressive, no margins) for width x height at refresh Hz
// (0 = 60), normal or reduced blanking. 0 with *out filled, or -1 (out
// untouched) when the request has no CVT timing: width below 8, height below
// 1, a negative refresh, or a refresh so high that no line time is left.
int xf86CVTMode(modeLine_t* out, int width, int height, int refresh, int reduced);

// The standard modes the lookup can match, in table order. Only the columns
// the lookup reads are kept.
struct xModeRow_t {
  const char* name;
  int32_t clock;  // kHz
  int32_t hdisplay, hsyncstart, htotal;
  int32_t vdisplay, vsyncend, vtotal;
};
extern const xModeRow_t xModes[];
extern const size_t xModesCount;
