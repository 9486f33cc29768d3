// The host computer as the FPGA sees it: power and reset, start-up time,
// video mode switches with their settling time, DPMS and the set-up button.
#include <csignal>
#include "fpga_internal.h"

namespace {
constexpr unsigned long BOOT_JIFFIES = HZ;        // no signal while the host starts
constexpr unsigned long SETTLE_JIFFIES = HZ / 5;  // timing unstable after a switch
}  // namespace

void hostSetMode(fpgaModel* m, const fpgaVideoMode* mode) {
  m->mode = mode;
  m->settingsEpoch.fetch_add(1, std::memory_order_relaxed);
  m->frame.resize(mode->hdisplay, mode->vdisplay);
  sourceRender(m->source, m->frame, jiffies);
  m->settling = true;
  m->settleUntil = jiffies + SETTLE_JIFFIES;
  videoHostChanged(m);
}

void hostPowerOn(fpgaModel* m) {
  if (m->hostOn) return;
  m->hostOn = true;
  m->booting = true;
  m->bootUntil = jiffies + BOOT_JIFFIES;
  printk("<6>vexa: host power on\n");
}

void hostPowerOff(fpgaModel* m) {
  if (!m->hostOn) return;
  m->hostOn = false;
  m->booting = false;
  printk("<6>vexa: host power off\n");
}

void hostReset(fpgaModel* m) {
  if (!m->hostOn) return;
  m->booting = true;
  m->bootUntil = jiffies + BOOT_JIFFIES;
  printk("<6>vexa: host reset\n");
}

uint8_t hostPowerIn(const fpgaModel* m) { return POWER_IN_STANDBY | (m->hostOn ? POWER_IN_RUNNING : 0); }

void hostTick(fpgaModel* m, unsigned long now) {
  if (m->booting && time_after_eq(now, m->bootUntil)) {
    m->booting = false;
    sourceRender(m->source, m->frame, now);  // the host draws its screen afresh
    m->settling = true;
    m->settleUntil = now + SETTLE_JIFFIES;
    videoHostChanged(m);
  }
  if (m->settling && time_after_eq(now, m->settleUntil)) m->settling = false;
  if (m->buttonHeld && time_after_eq(now, m->buttonReleaseAt)) m->buttonHeld = false;
  if (m->hostOn && !m->booting) sourceAdvance(m->source, m->frame, now);
}
