// Automatic phase: with the FPGA measuring edge sharpness, every ADC phase
// is tried in turn and the sharpest one kept. Runs in the capture child,
// which is the only reader of the tile FIFO and drains it meanwhile.
#include <unistd.h>

#include "common/log.h"
#include "fpga_regs.h"
#include "rfbs/tune.h"

namespace {
constexpr int PHASE_STEPS = 32;
constexpr int DRAIN_POLLS = 1000;
constexpr int DRAIN_ATTEMPTS = 1000;
constexpr int QUALITY_READS = 30;
constexpr uint32_t FPGA_CMD_RESTART_CAPTURE = 0x400000;
// A status that says the timing is not measured and stable.
constexpr uint32_t SYNC_TROUBLE = VST_NO_VSYNC | VST_NO_HSYNC | VST_UNSTABLE | VST_TIMING_CHANGED;

bool syncGood(const screen_t* s) {
  const uint32_t st = fpgaStatus(s);
  return (st & VST_VALID) && !(st & SYNC_TROUBLE);
}

uint32_t qualityRegister(const screen_t* s) { return regRead32((s->adcIdx & 1) ? VEXA_PHASE_Q1 : VEXA_PHASE_Q0); }

void drainPending(const screen_t* s) {
  while (fpgaStatus(s) & VST_FIFO_NOT_EMPTY) {
    fpgaPopTile(s);
    fpgaCommand(s, FPGA_CMD_ACK);
  }
}

bool pendingWithin(const screen_t* s, int polls) {
  for (int i = 0; i < polls; i++)
    if (fpgaStatus(s) & VST_FIFO_NOT_EMPTY) return true;
  return false;
}

// Empties the tile FIFO until it stays empty for a millisecond; false when
// it keeps refilling.
bool drainFifo(const screen_t* s) {
  int attempts = 0;
  for (;;) {
    drainPending(s);
    if (pendingWithin(s, DRAIN_POLLS)) continue;
    usleep(1000);
    if (++attempts >= DRAIN_ATTEMPTS) return false;
    if (!(fpgaStatus(s) & VST_FIFO_NOT_EMPTY)) return true;
    drainPending(s);
  }
}

// The first new quality value after *last; 1 when none comes or the sync is lost.
uint32_t phaseQuality(const screen_t* s, uint32_t* last) {
  for (int quiet = 0; quiet < QUALITY_READS;) {
    if (!syncGood(s)) return 1;
    const uint32_t q = qualityRegister(s);
    if (q != 0 && q != *last) {
      *last = q;
      return q;
    }
    quiet++;
    usleep(2000);
  }
  return 1;
}

int finish(screen_t* s, int flag, int result) {
  fpgaSetControl(s, fpgaControl(s) & ~VCTL_PHASE_MEASURE);
  if (result == 0) {
    // The tiles held now are from before the sweep: centring waits for the
    // full frame this restart brings.
    s->freshFrame = 0;
    fpgaCommand(s, FPGA_CMD_RESTART_CAPTURE);
  }
  videoSetFpgaFlag(s, flag);
  s->phaseProgress = 100;
  return result;
}
}  // namespace

int videoAutoPhase(screen_t* s) {
  const int flag = videoSetFpgaFlag(s, 0);
  if (fpgaVersion < FPGA_VERSION_AUTOPHASE) {
    logIt(LOG_PRIO_LOCAL0_NOTICE, "No autophase possible w/ obsolete FPGA!");
    videoSetFpgaFlag(s, flag);
    return -1;
  }
  fpgaSetControl(s, fpgaControl(s) | VCTL_PHASE_MEASURE);
  if (!drainFifo(s)) return finish(s, flag, -1);
  s->phaseProgress = 1;
  if (s->status != VIDEO_OK) return finish(s, flag, -1);

  int best = -1;
  uint32_t bestQuality = 0;
  for (int p = 0; p < PHASE_STEPS && syncGood(s); p++) {
    s->phaseProgress = static_cast<uint8_t>(98 * p / PHASE_STEPS);
    videoSetPhase(p);
    // Only a value measured after the new phase counts.
    uint32_t last = qualityRegister(s);
    usleep(p == 0 ? 50 * 1000 : 10 * 1000);
    const uint32_t q = phaseQuality(s, &last);
    if (q == 1) return finish(s, flag, -1);
    if (q > bestQuality) bestQuality = q, best = p;
  }
  if (!syncGood(s) || best < 0) return finish(s, flag, -1);
  videoSetPhase(best);
  videoModeMemoryStorePhase(best);
  return finish(s, flag, 0);
}
