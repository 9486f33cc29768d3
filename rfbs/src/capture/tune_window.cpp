// The FPGA side of tuning: the capture window's position within the mode's
// limits, the user's fixed position per mode, the noise filter and flatness,
// and the requests the capture child serves (auto-phase, centring, input reset).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/log.h"
#include "common/tf.h"
#include "fpga_regs.h"
#include "hw/config.h"
#include "rfbs/tune.h"

namespace {
int windowX(const screen_t* s) { return static_cast<int>(regRead32(videoBlock(s) + VIDEO_WINSTART) & 0xFFFF); }
int windowY(const screen_t* s) { return static_cast<int>(regRead32(videoBlock(s) + VIDEO_WINSTART) >> 16); }

void setWindow(const screen_t* s, int x, int y) {
  regWrite32(videoBlock(s) + VIDEO_WINSTART, static_cast<uint32_t>(y) << 16 | (static_cast<uint32_t>(x) & 0xFFFF));
  // The FPGA takes a new window start at the next reload.
  fpgaCommand(s, VCMD_RELOAD);
}

int limitY(const vmode_t& m, int y) { return std::clamp(y, 1, std::max(1, m.vtotal - m.height - 2)); }
int limitX(const vmode_t& m, int x) { return std::clamp(x, 16, std::max(16, m.htotal - m.width - 2)); }

void adjustControl(screen_t* s, int step, int shift, uint32_t mask, uint8_t* field) {
  const int value = step == 0 ? 0 : *field + step;
  uint32_t control = fpgaControl(s) & ~(mask << shift);
  fpgaSetControl(s, control | ((static_cast<uint32_t>(value) & mask) << shift));
  *field = static_cast<uint8_t>((fpgaControl(s) >> shift) & mask);
}
}  // namespace

void videoWriteWindow(screen_t* s) {
  const vmode_t& m = s->vmode;
  setWindow(s, limitX(m, m.xOffset + s->adjX), limitY(m, m.yOffset + s->adjY));
}

void videoStartAutoPhase(screen_t* s) {
  s->phaseProgress = 0;
  s->autoPhase = 1;
  // Wakes the capture child; never this process (it may be the master
  // before the child exists).
  if (s->capturePid > 0 && s->capturePid != getpid()) kill(s->capturePid, SIGUSR1);
}

void videoRequestCentre(screen_t* s) {
  s->tuneFlags &= static_cast<uint8_t>(~(TUNE_USER_FIXED | TUNE_CENTRED));
  s->centreTries = 0;
  s->tuneFlags |= TUNE_CENTRE_WANTED;
  s->autoCentre = 1;
}

void videoSetAdjustXY(screen_t* s, int dx, int dy) {
  my_assert(s->fpgaVideo == regwin_detail::base + videoBlock(s));
  const vmode_t& m = s->vmode;
  const int x = limitX(m, windowX(s) + dx), y = limitY(m, windowY(s) + dy);
  setWindow(s, x, y);
  s->adjX = x - m.xOffset;
  s->adjY = y - m.yOffset;
}

int videoMoveXY(screen_t* s, int dx, int dy, int scaled) {
  s->tuneFlags |= TUNE_USER_FIXED | TUNE_CENTRED;
  s->centreTries = 0;
  if (dx == 0 && dy == 0) {
    s->adjX = s->adjY = 0;
    videoWriteWindow(s);
    return 0;
  }
  if (scaled) {
    if (s->vmode.speedMode == 2) dx *= 2;
    if (s->vmode.speedMode == 3) dx *= 4;
  }
  const int oldX = s->adjX, oldY = s->adjY;
  videoSetAdjustXY(s, dx, dy);
  return s->adjX == oldX && s->adjY == oldY ? -1 : 0;
}

void videoSaveModeTune(screen_t* s) {
  readConfigUpdate();
  char key[32];
  snprintf(key, sizeof key, "vmodeTune_%06x", vmodeHash(&s->vmode));
  if (s->tuneFlags & TUNE_USER_FIXED) {
    char value[32];
    snprintf(value, sizeof value, "%d,%d", s->adjX, s->adjY);
    cfgSet(key, value);
  } else if (cfgIsDefined(key)) {
    cfgDelete(key);
  } else {
    return;
  }
  updateCfgSave();
}

void videoAdjustFilter(screen_t* s, int step) { adjustControl(s, step, 0, VCTL_FILTER_MASK, &s->filter); }
void videoAdjustFlatness(screen_t* s, int step) { adjustControl(s, step, VCTL_FLATNESS_SHIFT, 0xF, &s->flatness); }
void videoRequestInputReset(screen_t* s) { s->inputResetReq = 1; }
