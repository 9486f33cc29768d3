// The screen record every server process shares (one anonymous shared mapping
// made before the first fork): the picture as 16x16 tiles with generation
// stamps, the video mode and status, tuning state, viewer slots, the ADC
// shadow and the input state; its first 252 bytes are the screen status file.
// Also the capture engine's operations on it.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/byteorder.h"
#include "hw/adc.h"
#include "hw/vmode.h"
#include "indev/indev.h"
#include "screenstatus/screenstatus.h"
#include "vexa/tile.h"

inline constexpr int SCREEN_MAX_WIDTH = MAX_TILE_X * TILE_SIDE;
inline constexpr int SCREEN_MAX_HEIGHT = MAX_TILE_Y * TILE_SIDE;
inline constexpr int SCREEN_SLOTS = 5;

// 16-bit colours are BGR565 as a big-endian load of the two pixel bytes sees
// them (byte 0 = green bits 2..0 and red, byte 1 = blue and green bits 5..3),
// which is also how the FPGA reports a tile's colour. Pixel bytes go through
// loadBe16 and storeBe16, never through a native 16-bit load.
inline constexpr uint16_t CHECKER_COLOUR16 = 0x0842;  // grey of the empty checkerboard
inline constexpr uint8_t CHECKER_COLOUR8 = 0x52;
inline constexpr uint16_t REDUCED_COLOUR_MASK16 = 0x1084;  // the top bit of each channel

struct screenSlot_t {
  int32_t pid;       // 0 = free
  int32_t session;   // index into the session table, -1 none
  uint32_t flags;    // bit 31: holds keyboard and mouse control
};
inline constexpr uint32_t SLOT_HAS_CONTROL = 1u << 31;

// Tuning flags.
inline constexpr uint8_t TUNE_USER_FIXED = 0x80;
inline constexpr uint8_t TUNE_CENTRED = 0x40;
inline constexpr uint8_t TUNE_CENTRE_WANTED = 0x20;

struct screen_t {
  // ---- bytes 0..251: the screen status file (screenstatus/screenstatus.h) ----
  int32_t cols;
  int32_t rows;
  int32_t width;
  int32_t height;
  uint8_t padLines;
  uint8_t reserved17[3];
  int32_t status;       // videoStatus_t
  int32_t prevStatus;
  vmode_t vmode;
  int32_t sixteen;
  uint8_t adcIdx;
  uint8_t autoPhase;
  uint8_t autoCentre;
  uint8_t reserved75;
  int32_t framesSinceStart;
  int32_t tilesTotal;
  int32_t frames;
  int32_t tilesThisFrame;
  uint8_t waitingIrq;
  uint8_t filter;
  uint8_t flatness;
  uint8_t reserved95;
  int32_t adjX;
  int32_t adjY;
  uint8_t tuneFlags;
  uint8_t centreTries;
  uint8_t phaseProgress;
  uint8_t reserved107;
  int32_t thumbW;
  int32_t thumbH;
  int32_t thumbTime;
  screenSlot_t slots[SCREEN_SLOTS];
  uint32_t lastRefusedIp;
  int32_t lastRefusedTime;
  int32_t capturePid;
  uint8_t reserved192;
  uint8_t channel;
  uint8_t powerIn[2];   // host power-sense bits 7 and 6
  indevState_t indev;
  // ---- end of the status file ----
  int32_t fd;           // the capture process's descriptor of "/dev/vexa/N"
  uint32_t modeGeneration;
  uint32_t latestGeneration;
  // The one generation counter of all processes (a per-process counter would
  // hand out the same number twice and viewers would miss tiles).
  std::atomic<uint32_t> generationCounter;
  uint8_t restartReq;
  uint8_t freshFrame;
  uint8_t inputResetReq;
  tile_t tiles[MAX_TILE_Y][MAX_TILE_X];
  uint32_t rowGeneration[MAX_TILE_Y];
  adcState_t adc;
  uint16_t pointerTrack[4];  // (column << 8) | row of the first four tiles of the frame
  int32_t pointerX, pointerY, pointerDx, pointerDy, pointerMoves;
  uint8_t heatOn;
  uint8_t reducedColour;
  uint8_t popupReq;
  volatile uint8_t* fpgaRegs;   // register window (2048 bytes)
  volatile uint8_t* tileData;   // tile data window of this instance
  volatile uint8_t* fpgaVideo;  // video register block of this instance
};

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(offsetof(screen_t, cols) == 0 && offsetof(screen_t, rows) == 4);
static_assert(offsetof(screen_t, width) == 8 && offsetof(screen_t, height) == 12);
static_assert(offsetof(screen_t, padLines) == 16 && offsetof(screen_t, status) == 20);
static_assert(offsetof(screen_t, prevStatus) == 24 && offsetof(screen_t, vmode) == 28);
static_assert(offsetof(screen_t, sixteen) == 68 && offsetof(screen_t, adcIdx) == 72);
static_assert(offsetof(screen_t, autoPhase) == 73 && offsetof(screen_t, autoCentre) == 74);
static_assert(offsetof(screen_t, framesSinceStart) == 76 && offsetof(screen_t, tilesTotal) == 80);
static_assert(offsetof(screen_t, frames) == 84 && offsetof(screen_t, tilesThisFrame) == 88);
static_assert(offsetof(screen_t, waitingIrq) == 92 && offsetof(screen_t, filter) == 93);
static_assert(offsetof(screen_t, flatness) == 94 && offsetof(screen_t, adjX) == 96);
static_assert(offsetof(screen_t, adjY) == 100 && offsetof(screen_t, tuneFlags) == 104);
static_assert(offsetof(screen_t, centreTries) == 105 && offsetof(screen_t, phaseProgress) == 106);
static_assert(offsetof(screen_t, thumbW) == 108 && offsetof(screen_t, thumbH) == 112);
static_assert(offsetof(screen_t, thumbTime) == 116 && offsetof(screen_t, slots) == 120);
static_assert(sizeof(screenSlot_t) == 12);
static_assert(offsetof(screen_t, lastRefusedIp) == 180 && offsetof(screen_t, lastRefusedTime) == 184);
static_assert(offsetof(screen_t, capturePid) == 188 && offsetof(screen_t, channel) == 193);
static_assert(offsetof(screen_t, powerIn) == 194 && offsetof(screen_t, indev) == 196);
static_assert(offsetof(screen_t, indev) + offsetof(indevState_t, hostAlive) == 207);
static_assert(offsetof(screen_t, fd) == SCREEN_STATUS_SIZE);
// The status file is the record's first bytes, in this machine's byte order:
// the fields other programs read sit where their reader looks for them.
static_assert(offsetof(screen_t, status) == SCREEN_STATUS_AT_STATUS);
static_assert(offsetof(screen_t, vmode) == SCREEN_STATUS_AT_VMODE);
static_assert(offsetof(screen_t, thumbW) == SCREEN_STATUS_AT_THUMB_W);
static_assert(offsetof(screen_t, thumbH) == SCREEN_STATUS_AT_THUMB_H);
static_assert(offsetof(screen_t, thumbTime) == SCREEN_STATUS_AT_THUMB_TIME);
static_assert(offsetof(screen_t, channel) == SCREEN_STATUS_AT_CHANNEL);
static_assert(offsetof(screen_t, indev) == SCREEN_STATUS_AT_INDEV);
static_assert(offsetof(screen_t, indev) + offsetof(indevState_t, hostAlive) == SCREEN_STATUS_AT_HOST_ALIVE);

// The record of this process (null until videoSetupMaster or videoSetupSlave).
extern screen_t* screen;
// The FPGA's version as read at set-up (0 when it could not be read);
// automatic phase needs FPGA_VERSION_AUTOPHASE or more.
extern int fpgaVersion;
inline constexpr int FPGA_VERSION_AUTOPHASE = 28;

// ---- set-up ----
// Creates the record, maps the FPGA, loads the FPGA image, sets up the ADC and
// input state and resets the tiles. 0, or -1 when "/dev/vexa/<n>" does not
// exist and n is not 0; other failures end the process.
int videoSetupMaster(int force8, int n);
// Attaches a later process (one forked after the master) and opens its own
// descriptor of the FPGA device for waiting on screen changes.
void videoSetupSlave(int n);
// That descriptor.
int videoWaitActivity();
// A zero-filled record in a new anonymous shared mapping (ends the process
// when it cannot be made), and its release (tests).
screen_t* screenMap();
void screenUnmap(screen_t* s);
// Points the record at the FPGA register window of instance n.
void videoAttachWindow(screen_t* s, volatile uint8_t* base, int n);

// ---- the capture child ----
// Forks the capture child of instance n; returns its process id to the parent.
pid_t videoStart(int n);
// Ends the capture child of the record (if it is ours) and reaps it.
void videoStop(screen_t* s);
// Called by the main process for each child it reaps (with its wait status):
// when that was its capture child, logs how it ended and starts a new one,
// so that the picture never stays frozen. True when it was the capture child.
bool videoReaped(pid_t pid, int status);
// One mode check: status, mode recognition and FPGA set-up for a new mode.
void videoCheckMode(screen_t* s);
// Capture of one mode until it ends.
void videoCapture(screen_t* s);
// Blocks until the next FPGA event: the 2-byte interrupt read on the
// record's descriptor, which the driver ends after about a second without an
// event. Returns 1 when it timed out. Tests replace it.
extern int (*videoEventWait)(screen_t* s);
// The capture's wait: waitingIrq, arming around the read, heat reset on a time-out.
void videoWaitFpga(screen_t* s);

// ---- picture ----
// A new generation: never 0, never handed out twice by any process.
uint32_t videoNewGeneration(screen_t* s);
// Stamps tile (row, col) with a new generation (tile, row and latest).
void videoStampTile(screen_t* s, int row, int col);
// Stamps n tiles, given as (column << 8) | row, in that order with n
// consecutive new generations taken from the counter in one step.
void videoStampTiles(screen_t* s, const uint16_t* where, int n);
void videoResetTiles(screen_t* s);
// Tiles outside the current picture (after a smaller mode) become plain
// black and are stamped, so that no viewer ever sees an old picture there.
void videoBlankOutside(screen_t* s);
void videoRenderNoVideo(screen_t* s, int status);
// Reduces one tile by scale (2, 4, 8 or 16): out gets the source's colour
// and either the solid flag (colour = the tile's one colour) or a dense
// (16/scale) x (16/scale) picture in the capture's depth.
void tileScale(int scale, const tile_t* src, tile_t* out, bool sixteen);

// ---- services for the other processes ----
void videoPollPowerIn(screen_t* s);
void videoRequestRefresh(screen_t* s, int wait);
int videoGetFd(screen_t* s);
int videoGetFps();
int videoSetFpgaFlag(screen_t* s, int value);

// The two lines of text shown for a status.
struct videoStatusText_t {
  const char* first;
  const char* second;
};
videoStatusText_t videoStatusText(int status);
