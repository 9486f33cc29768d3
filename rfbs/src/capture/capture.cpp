// The capture loop of one video mode: serves the FPGA's tile FIFO tile by
// tile (no allocation, no system call per tile), copies each changed tile into
// the screen record and stamps it, counts frames, tracks the pointer and runs
// the tuning steps the other processes ask for.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fpga_regs.h"
#include "rfbs/tune.h"
#include "vexa/ioctl.h"

namespace {
constexpr int MAX_HEAT = 16;
constexpr int HEAT_PER_TILE = 3;
constexpr int AUTOPHASE_MAX_FAILURES = 6;
// Status bits that must read exactly "measured and stable" while a mode runs:
// valid, both syncs present, not changing, timing the one latched.
constexpr uint32_t MODE_RUNNING_MASK = VST_VALID | VST_NO_VSYNC | VST_NO_HSYNC | VST_UNSTABLE | VST_TIMING_CHANGED;

// The reduced-colour mask applied to two pixels at once in a native 32-bit
// word: the big-endian form's constant as the bytes lie in memory.
constexpr uint32_t reducedMask32() {
  constexpr uint32_t be = static_cast<uint32_t>(REDUCED_COLOUR_MASK16) << 16 | REDUCED_COLOUR_MASK16;
  return std::endian::native == std::endian::big ? be : (be >> 8 & 0x00FF00FF) | (be << 8 & 0xFF00FF00);
}

int realEventWait(screen_t* s) {
  uint8_t event[2];
  if (read(s->fd, event, sizeof event) >= 0) return 0;
  if (errno == ETIMEDOUT) return 1;
  if (errno != EINTR) {
    // A broken descriptor must not turn the capture into a busy loop.
    perror("FPGA event read");
    sleep(1);
  }
  return 0;
}

void clearHeat(screen_t* s) {
  for (auto& row : s->tiles)
    for (tile_t& t : row) t.heat = 0;
}

void coolDown(screen_t* s) {
  for (auto& row : s->tiles)
    for (tile_t& t : row)
      if (t.heat) t.heat--;
}

// At a frame start, for the frame that just ended: two or three changed tiles
// lying in a chain of neighbours are taken for the pointer moving.
void trackPointer(screen_t* s) {
  const int n = s->tilesThisFrame;
  if (n != 2 && n != 3) return;
  for (int i = 1; i < n; i++) {
    int dc = std::abs((s->pointerTrack[i] >> 8) - (s->pointerTrack[i - 1] >> 8));
    int dr = std::abs((s->pointerTrack[i] & 0xFF) - (s->pointerTrack[i - 1] & 0xFF));
    if (dc + dr > 2) return;
  }
  const int c = s->pointerTrack[n - 1] >> 8, r = s->pointerTrack[n - 1] & 0xFF;
  s->pointerDx = 16 * c - s->pointerX;
  s->pointerDy = 16 * r - s->pointerY;
  s->pointerMoves++;
  s->pointerX = 16 * c;
  s->pointerY = 16 * r;
}

void copyPixels(const screen_t* s, tile_t* t) {
  const uint32_t base = tileDataBlock(s);
  if (s->sixteen) {
    regReadBlock(base, t->pixels, TILE_BYTES);
  } else {
    // 8-bit capture delivers one pixel in the low byte of each 16-bit word.
    uint16_t words[TILE_PIXELS];
    regReadBlock(base, words, sizeof words);
    for (uint32_t i = 0; i < TILE_PIXELS; i++) t->pixels[i] = static_cast<uint8_t>(words[i]);
  }
}

// The lines of the last tile row below the picture show the checkerboard.
void padLastRow(const screen_t* s, tile_t* t, int col) {
  const int keep = TILE_SIDE - s->padLines;
  if (t->descriptor & TILE_SOLID) {
    const uint16_t colour = static_cast<uint16_t>(t->descriptor);
    for (int i = 0; i < keep * TILE_SIDE; i++) {
      if (s->sixteen)
        storeBe16(t->pixels + 2 * i, colour);
      else
        t->pixels[i] = static_cast<uint8_t>(colour);
    }
    t->descriptor &= ~TILE_SOLID;
  }
  const bool grey = (col & 1) == ((s->rows - 1) & 1);
  for (int i = keep * TILE_SIDE; i < TILE_PIXELS; i++) {
    if (s->sixteen)
      storeBe16(t->pixels + 2 * i, grey ? CHECKER_COLOUR16 : 0);
    else
      t->pixels[i] = grey ? CHECKER_COLOUR8 : 0;
  }
}

void reduceColour(tile_t* t) {
  t->descriptor &= ~0xFFFFu | REDUCED_COLOUR_MASK16;
  if (t->descriptor & TILE_SOLID) return;
  constexpr uint32_t mask = reducedMask32();
  for (int i = 0; i < TILE_BYTES; i += 4) {
    uint32_t w;
    memcpy(&w, t->pixels + i, 4);
    w &= mask;
    memcpy(t->pixels + i, &w, 4);
  }
  const uint8_t twoFirst[4] = {t->pixels[0], t->pixels[1], t->pixels[0], t->pixels[1]};
  if (memcmp(t->pixels, twoFirst, 4) != 0) return;
  for (int i = 4; i < TILE_BYTES; i += 4)
    if (memcmp(t->pixels + i, twoFirst, 4) != 0) return;
  t->descriptor = (t->descriptor & ~0xFFFFu) | TILE_SOLID | loadBe16(t->pixels);
}

// Tiles copied and not yet stamped. Stamping takes a step of the counter
// that all processes share, an atomic read-modify-write that waits for the
// tile copies before it to reach memory; taken once for a run of tiles, it
// lets the copies overlap. The run is stamped before the capture does
// anything else than take the next tile, and at most STAMP_RUN tiles late.
constexpr int STAMP_RUN = 32;
struct pendingStamps_t {
  uint16_t where[STAMP_RUN]; // (column << 8) | row
  int n = 0;
};

void stampPending(screen_t* s, pendingStamps_t& p) {
  videoStampTiles(s, p.where, p.n);
  p.n = 0;
}

// Stores one popped descriptor and its pixels. Descriptors naming a tile
// outside the picture are dropped.
void takeTile(screen_t* s, uint32_t d, uint32_t status, pendingStamps_t& stamps) {
  if (d & TILE_FIRST) {
    s->framesSinceStart++;
    s->frames++;
    s->tilesTotal += s->tilesThisFrame;
    trackPointer(s);
    s->tilesThisFrame = 0;
    if (s->heatOn) coolDown(s);
  }
  if (!s->freshFrame && (status & VST_FRESH_DONE)) s->freshFrame = 1;

  const int row = static_cast<int>(tileRow(d)), col = static_cast<int>(tileCol(d));
  if (row >= s->rows || col >= s->cols) {
    fpgaCommand(s, FPGA_CMD_ACK);
    return;
  }
  tile_t* t = &s->tiles[row][col];
  t->descriptor = d & ~TILE_FIRST;
  if (!(d & TILE_SOLID)) copyPixels(s, t);
  fpgaCommand(s, FPGA_CMD_ACK);

  if (row == s->rows - 1 && s->padLines) padLastRow(s, t, col);
  if (s->reducedColour && s->sixteen) reduceColour(t);
  if (s->tilesThisFrame < 4) s->pointerTrack[s->tilesThisFrame] = static_cast<uint16_t>(col << 8 | row);
  if (s->heatOn) t->heat = std::min<uint32_t>(t->heat + HEAT_PER_TILE, MAX_HEAT);
  stamps.where[stamps.n++] = static_cast<uint16_t>(col << 8 | row);
  if (stamps.n == STAMP_RUN) stampPending(s, stamps);
  s->tilesThisFrame++;
}
}  // namespace

int (*videoEventWait)(screen_t* s) = realEventWait;

void videoWaitFpga(screen_t* s) {
  s->waitingIrq = 1;
  ioctl(s->fd, VEXA_ARM_IRQ, 0);
  int timedOut = videoEventWait(s);
  ioctl(s->fd, VEXA_ARM_IRQ, 0);
  s->waitingIrq = 0;
  if (s->heatOn && timedOut) clearHeat(s);
}

void videoCapture(screen_t* s) {
  s->framesSinceStart = s->tilesThisFrame = s->tilesTotal = s->frames = 0;
  ioctl(s->fd, VEXA_ARM_IRQ, 0);
  int flag = 0;
  ioctl(s->fd, VEXA_SET_VIDEO_FLAG, &flag);
  flag = 1;
  ioctl(s->fd, VEXA_SET_VIDEO_FLAG, &flag);
  s->inputResetReq = 0;
  int phaseFailures = 0;
  pendingStamps_t stamps;

  for (;;) {
    if (s->framesSinceStart > 1) {
      if (s->autoPhase) {
        stampPending(s, stamps);
        if (videoAutoPhase(s) == 0) {
          s->autoPhase = 0;
          phaseFailures = 0;
        } else if (++phaseFailures >= AUTOPHASE_MAX_FAILURES) {
          s->autoPhase = 0;
        }
      } else if (s->autoCentre && s->freshFrame) {
        stampPending(s, stamps);
        s->autoCentre = 0;
        videoFineTuneXY(s);
      }
    }
    if (s->restartReq) {
      stampPending(s, stamps);
      fpgaCommand(s, FPGA_CMD_RESTART);
      s->restartReq = 0;
      s->framesSinceStart = s->tilesThisFrame = s->tilesTotal = 0;
      s->freshFrame = 0;
    }
    const uint32_t status = fpgaStatus(s);
    if (!(status & VST_FIFO_NOT_EMPTY)) {
      stampPending(s, stamps);
      if (status & VST_OVERFLOW) fpgaCommand(s, FPGA_CMD_CLEAR);
      if ((fpgaStatus(s) & VST_OVERFLOW) || (status & MODE_RUNNING_MASK) != VST_VALID) {
        fpgaCommand(s, status);
        return;  // the mode ended or changed
      }
      videoWaitFpga(s);
      continue;
    }
    takeTile(s, fpgaPopTile(s), status, stamps);
  }
}
