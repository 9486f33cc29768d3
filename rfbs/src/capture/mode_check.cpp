// The mode check: turns the FPGA's sync state and measurements into a video
// status, recognises the mode and programs the FPGA for it, and tells the
// input emulations about every change.
#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>

#include "common/tf.h"
#include "fpga_regs.h"
#include "hw/config.h"
#include "rfbs/tune.h"
#include "vexa/ioctl.h"

namespace {
// The mouse emulations divide by the screen size: they never get a zero one.
// Until a first mode is known they are simply not told.
void tellInput(screen_t* s) {
  if (s->vmode.width <= 0 || s->vmode.height <= 0) return;
  indevSetScreenXY(&s->indev, &s->vmode, s->status);
}

int clampStart(int v, int lo, int hi) {
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

// Loads the user's fixed position of a newly seen mode.
void loadModeTune(screen_t* s) {
  s->tuneFlags &= static_cast<uint8_t>(~(TUNE_USER_FIXED | TUNE_CENTRED));
  s->centreTries = 0;
  s->adjX = s->adjY = 0;
  readConfigUpdate();
  char key[32];
  snprintf(key, sizeof key, "vmodeTune_%06x", vmodeHash(&s->vmode));
  const char* value = cfgGet(key);
  if (!value || !*value) return;
  int x = 0, y = 0;
  if (sscanf(value, "%d,%d", &x, &y) != 2) return;
  s->adjX = x;
  s->adjY = y;
  s->tuneFlags |= TUNE_USER_FIXED | TUNE_CENTRED;
  s->centreTries = 0;
}

void setMode(screen_t* s, const vmode_t& old) {
  const vmode_t& m = s->vmode;
  setupADC(&s->adc, &m);
  if (vmodeHash(&m) != vmodeHash(&old)) loadModeTune(s);
  if (!(s->tuneFlags & TUNE_USER_FIXED)) videoRequestCentre(s);
  videoModeMemory(s);

  const uint32_t video = videoBlock(s);
  const int y = clampStart(m.yOffset + s->adjY, 1, m.vtotal - m.height - 2);
  const int x = clampStart(m.xOffset + s->adjX, 16, m.htotal - m.width - 2);
  regWrite32(video + VIDEO_WINSTART, static_cast<uint32_t>(y) << 16 | (static_cast<uint32_t>(x) & 0xFFFF));
  regWrite32(video + VIDEO_GEOMETRY, static_cast<uint32_t>(m.speedMode) << 30 |
                                         (static_cast<uint32_t>(m.height) & 0x3FFF) << 16 |
                                         (static_cast<uint32_t>(m.width) & 0xFFFF));
  uint32_t control = fpgaControl(s) & ~(0xFu << 26 | VCTL_PHASE_MEASURE | VCTL_8BIT);
  fpgaSetControl(s, control | (s->sixteen ? 0 : VCTL_8BIT));
  fpgaCommand(s, FPGA_CMD_MODE_SET);
  s->freshFrame = 0;  // the mode set restarts the capture: a full frame follows

  s->width = m.width;
  s->height = m.height;
  s->cols = (m.width + 15) / 16;
  s->rows = (m.height + 15) / 16;
  s->padLines = static_cast<uint8_t>(s->rows * 16 - m.height);
  s->status = VIDEO_OK;
  videoResetTiles(s);
  videoBlankOutside(s);
  s->modeGeneration = videoNewGeneration(s);
  __atomic_store_n(&s->latestGeneration, s->modeGeneration, __ATOMIC_RELEASE);
  s->prevStatus = VIDEO_OK;
  tellInput(s);
  indevResync(&s->indev, 1);
}
}  // namespace

void videoCheckMode(screen_t* s) {
  const uint32_t video = videoBlock(s);
  const uint8_t top = static_cast<uint8_t>(regRead32(video + VIDEO_STATUS) >> 24);
  const int sync = (top >> 2) & 3;
  if (sync == 1) {
    s->status = VIDEO_DPMS_STANDBY;
  } else if (sync == 2) {
    s->status = VIDEO_DPMS_OFF;
  } else if (sync == 3) {
    s->status = s->indev.hostAlive ? VIDEO_NO_SIGNAL : VIDEO_HOST_OFF;
  } else if (!(top & 0x80)) {
    s->status = VIDEO_CHANGING;
  } else {
    const vmode_t old = s->vmode;
    const uint16_t h = regRead16(video + VIDEO_HMEASURE), v = regRead16(video + VIDEO_VMEASURE);
    const uint16_t vsync = regRead16(VEXA_VSYNC_WIDTH);
    int found = vmodeIntuit(&s->vmode, h & 0x7FFF, !(h & 0x8000), v & 0x7FFF, !(v & 0x8000), vsync & 0x7FFF);
    if (found != 0 || s->vmode.height > SCREEN_MAX_HEIGHT || s->vmode.width > SCREEN_MAX_WIDTH ||
        s->vmode.width <= 0 || s->vmode.height <= 0) {
      // Keep the last usable mode: the input emulations and viewers go on
      // with its size while the "Unsupported" picture shows.
      s->vmode = old;
      s->status = VIDEO_UNSUPPORTED;
    } else {
      setMode(s, old);
      return;
    }
  }

  int dpms = s->status == VIDEO_DPMS_STANDBY || s->status == VIDEO_DPMS_OFF;
  ioctl(s->fd, VEXA_SET_VIDEO_FLAG, &dpms);
  if (s->status != s->prevStatus) {
    s->prevStatus = s->status;
    s->modeGeneration = videoNewGeneration(s);
    __atomic_store_n(&s->latestGeneration, s->modeGeneration, __ATOMIC_RELEASE);
    videoRenderNoVideo(s, s->status);
    tellInput(s);
  }
}
