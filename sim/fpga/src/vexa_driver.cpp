// The main FPGA's driver: nodes "vexa/0" (video events, host power, hardware
// facts) and "vexa/1" (local console), its interrupt routine, the
// inter-module symbols for ps2emu and the frame clock.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <vector>
#include <sys/stat.h>
#include "fpga_internal.h"

// The big lock protects the whole fpgaModel (see fpga_internal.h); handlers
// take it around every access and drop it only to sleep.

namespace {
constexpr long READ_TIMEOUT = HZ;  // a blocking read without an event ends with ETIMEDOUT
constexpr unsigned long POWER_PULSE = HZ / 5;
constexpr unsigned long POWER_HOLD = 5 * HZ;  // forces an ATX supply off
constexpr size_t MAX_IMAGE = 8u << 20;

// Allocated in open and freed in release. Each open file keeps its own counter, so one reader
// taking an event does not hide it from another.
struct vexaOpen {
  uint32_t seenSeq;  // eventSeq this open file has reported
};

fpgaModel* model(kFile* f) { return static_cast<fpgaModel*>(f->devData); }

// The task state must be set before schedule_timeout(), which would otherwise return at once.
// Uninterruptible, so a signal cannot cut a power-switch press short.
void sleepJiffies(unsigned long j) {
  set_current_state(TASK_UNINTERRUPTIBLE);
  schedule_timeout(static_cast<long>(j));
}

// Starts at the current eventSeq, so events from before the open are not reported and the first
// read waits for the next one.
int vexaOpenFile(kFile* f) {
  kIrqGuard g;
  f->private_data = new vexaOpen{model(f)->eventSeq};
  return 0;
}

int vexaRelease(kFile* f) {
  kIrqGuard g;
  fpgaModel* m = model(f);
  // Only the file that registered the watch clears it; closing another one leaves the watcher in
  // place.
  if (m->watcherFile == f) {
    m->watcherFile = nullptr;
    m->watcherPid = 0;
  }
  delete static_cast<vexaOpen*>(f->private_data);
  f->private_data = nullptr;
  return 0;
}

// Blocks until a video event newer than this file's last read; returns the
// status word's upper half (2 bytes).
ssize_t vexaRead(kFile* f, char* buf, size_t count, loff_t*) {
  if (f->minor != 0 || count < 2) return -EINVAL;
  fpgaModel* m = model(f);
  auto* o = static_cast<vexaOpen*>(f->private_data);
  kIrqGuard g;
  // Compared for inequality, so a wrap of the counter does no harm. Several missed events collapse
  // into one: with seenSeq 5 and eventSeq 8, a single read moves straight to 8.
  if (o->seenSeq == m->eventSeq) {
    if (f->f_flags & O_NONBLOCK) return -EAGAIN;
    long rc = wait_event_interruptible_timeout(m->readQ, o->seenSeq != m->eventSeq, READ_TIMEOUT);
    if (rc < 0) return rc;
    if (rc == 0) return -ETIMEDOUT;
  }
  o->seenSeq = m->eventSeq;
  // The status is taken now, not as it was when the event was raised, so a late reader gets the
  // present state.
  uint16_t event = static_cast<uint16_t>(videoStatus(m) >> 16);
  if (copy_to_user(buf, &event, sizeof event)) return -EFAULT;
  return 2;
}

unsigned int vexaPoll(kFile* f, poll_table* pt) {
  fpgaModel* m = model(f);
  if (f->minor != 0) return 0;
  // Joins the wait queue before looking at eventSeq: an event arriving in between still wakes the
  // poller.
  poll_wait(f, &m->readQ, pt);
  kIrqGuard g;
  return static_cast<vexaOpen*>(f->private_data)->seenSeq != m->eventSeq ? POLLIN | POLLRDNORM : 0;
}


int hwInfo(const fpgaHwFacts& f, int index, int* value) {
  switch (index) {
    case HWINFO_FPGA_VERSION: *value = f.fpgaVersion; return 0;
    case HWINFO_PCI_DEV: *value = f.pciDev; return 0;
    case HWINFO_CPLD: *value = f.cpld; return 0;
    case HWINFO_SERIAL: *value = f.serial; return 0;
    case HWINFO_UID_L24: *value = f.uidLow24 & 0xFFFFFF; return 0;
    case HWINFO_UID_H24: *value = f.uidHigh24 & 0xFFFFFF; return 0;
    case HWINFO_NUM_ADCS: *value = f.numAdcs; return 0;
    case HWINFO_NUM_INPUTS: *value = f.numInputs; return 0;
    default: return -EINVAL;
  }
}

// Streams the configuration image from the caller's memory page by page
// until its mapping ends.
int loadImage(fpgaModel* m, unsigned long arg) {
  const char* addr;
  if (copy_from_user(&addr, reinterpret_cast<const void*>(arg), sizeof addr)) return -EFAULT;
  std::vector<char> buffer(4096);
  char* page = buffer.data();
  const size_t pageSize = buffer.size();
  size_t total = 0;
  uint32_t sum = 2166136261u;
  while (total < MAX_IMAGE) {
    // The first chunk runs only to the next page boundary, later ones are whole pages. An address
    // ending in 0xF00 gives 256 bytes, then 4096 each time. No copy straddles two pages, so a
    // failed copy means that the mapping ended there, and it ends the loop without counting that
    // chunk.
    size_t chunk = pageSize - (reinterpret_cast<uintptr_t>(addr + total) & (pageSize - 1));
    if (copy_from_user(page, addr + total, chunk)) break;
    for (size_t i = 0; i < chunk; i++) sum = (sum ^ static_cast<uint8_t>(page[i])) * 16777619u;
    total += chunk;
  }
  // Nothing readable at all is an error; otherwise whatever was read before the end counts as the
  // image.
  if (total == 0) return -EFAULT;
  kIrqGuard g;
  m->fpgaImageBytes = total;
  m->fpgaImageSum = sum;
  printk("<6>vexa: FPGA image loaded, %zu bytes\n", total);
  return 0;
}

// The unit's ATX lines: a short power-switch pulse starts the host, a long
// hold forces it off, the reset line restarts it. They take real time.
int powerRequest(fpgaModel* m, unsigned cmd, int arg) {
  {
    kIrqGuard g;
    // The flag, not the lock, keeps power requests apart, because the lock is dropped during the
    // sleeps below. A second request fails at once with EBUSY instead of queueing, and every path
    // after this point must reach the reset of the flag at the end.
    if (m->powerBusy) return -EBUSY;
    m->powerBusy = true;
  }
  // Sleeps first and takes the lock only afterwards, so the host changes state at the end of the
  // press and the tick goes on running meanwhile.
  auto pressSwitch = [&](unsigned long j, bool on) {
    sleepJiffies(j);
    kIrqGuard g;
    on ? hostPowerOn(m) : hostPowerOff(m);
  };
  bool on;
  {
    kIrqGuard g;
    on = m->hostOn;
  }
  switch (cmd) {
    case VEXA_POWER_ON:
      if (!on) pressSwitch(POWER_PULSE, true);
      break;
    case VEXA_POWER_OFF:
      if (on) pressSwitch(POWER_HOLD, false);
      break;
    case VEXA_POWER_CYCLE:
      if (on) pressSwitch(POWER_HOLD, false);
      // The pause with the power off, in seconds: 5 when arg is zero or negative, otherwise
      // limited to 1..60. A running host with arg 0 thus takes 5 s of hold, 5 s of pause and a 0.2
      // s pulse.
      sleepJiffies(static_cast<unsigned long>(std::clamp(arg > 0 ? arg : 5, 1, 60)) * HZ);
      pressSwitch(POWER_PULSE, true);
      break;
    case VEXA_POWER_RESET: {
      // arg is in milliseconds, 250 if not positive, limited to 10..5000, then divided by ten
      // rounding up: 250 gives 25 jiffies, 255 gives 26. hostReset() does nothing if the host is
      // off.
      sleepJiffies((static_cast<unsigned long>(std::clamp(arg > 0 ? arg : 250, 10, 5000)) + 9) / 10);
      kIrqGuard g;
      hostReset(m);
      break;
    }
  }
  kIrqGuard g;
  m->powerBusy = false;
  return 0;
}

int vexaIoctl0(fpgaModel* m, unsigned cmd, unsigned long arg) {
  switch (cmd) {
    case VEXA_ARM_IRQ: return 0;  // events are level-checked per open file; arming cannot lose one
    case VEXA_SET_VIDEO_FLAG: {
      int v;
      if (getArg(&v, arg)) return -EFAULT;
      kIrqGuard g;
      m->videoFlag = v;
      return 0;
    }
    case VEXA_LOAD_FPGA: return loadImage(m, arg);
    case VEXA_GET_HW_INFO: {
      int index, value;
      // arg points to one int used both ways: the index comes in and the value overwrites it.
      if (getArg(&index, arg)) return -EFAULT;
      {
        kIrqGuard g;
        if (int rc = hwInfo(m->facts, index, &value)) return rc;
      }
      return putArg(value, arg);
    }
    case VEXA_GET_POWER_IN: {
      uint8_t v;
      {
        kIrqGuard g;
        v = hostPowerIn(m);
      }
      return copy_to_user(reinterpret_cast<void*>(arg), &v, 1) ? -EFAULT : 0;
    }
    case VEXA_POWER_ON:
    case VEXA_POWER_OFF:
    case VEXA_POWER_CYCLE:
    // Here arg is the number itself, not a pointer as in the other requests that use it.
    case VEXA_POWER_RESET: return powerRequest(m, cmd, static_cast<int>(arg));
    case VEXA_TEST_ATX: {
      kIrqGuard g;
      return m->atxFault ? -EIO : 0;
    }
    default: return -ENOTTY;
  }
}

int vexaIoctl1(fpgaModel* m, kFile* f, unsigned cmd, unsigned long arg) {
  switch (cmd) {
    case VEXA_SET_OVERLAY: {
      int v;
      if (getArg(&v, arg)) return -EFAULT;
      if (v < 0 || v > 2) return -EINVAL;
      kIrqGuard g;
      m->overlay = v;
      return 0;
    }
    case VEXA_SETUP_WATCH: {
      {
        kIrqGuard g;
        // There is one watcher; a later caller replaces the earlier one.
        m->watcherPid = kCurrent()->pid;
        m->watcherFile = f;
      }
      return putArg(1, arg);
    }
    case VEXA_GET_BUTTON: {
      int held;
      {
        kIrqGuard g;
        held = m->buttonHeld ? 1 : 0;
      }
      return putArg(held, arg);
    }
    default: return -ENOTTY;
  }
}

int vexaIoctl(kFile* f, unsigned int cmd, unsigned long arg) {
  return f->minor == 0 ? vexaIoctl0(model(f), cmd, arg) : vexaIoctl1(model(f), f, cmd, arg);
}

const file_operations vexaFops = [] {
  file_operations ops;
  ops.open = vexaOpenFile;
  ops.release = vexaRelease;
  ops.read = vexaRead;
  ops.ioctl = vexaIoctl;
  ops.poll = vexaPoll;
  return ops;
}();

// ---- register window for in-process drivers (readl/writel) ----
uint32_t windowRead(void* ctx, uint32_t off) {
  auto* m = static_cast<fpgaModel*>(ctx);
  if (off >= VEXA_PS2_HOST_KBD && off <= VEXA_PS2_LOCAL_MOUSE) {
    static constexpr int portOf[4] = {2, 3, 0, 1};  // register order -> port number
    // Registers are four bytes apart: offset +4 from the first gives index 1 and so port 3, +8
    // gives port 0.
    int port = portOf[(off - VEXA_PS2_HOST_KBD) / 4];
    kIrqGuard g;
    return m->ps2.read ? m->ps2.read(m->ps2.ctx, port) : PSR_TX_READY;  // no model: nothing received
  }
  // Computed rather than loaded, since the FIFO-not-empty bit comes from the ring's counters and
  // not from the stored word.
  if (off == VEXA_VIDEO0 + VIDEO_STATUS) return videoStatus(m);
  return windowLoad(m, off);
}

void windowWrite(void* ctx, uint32_t off, uint32_t v) {
  auto* m = static_cast<fpgaModel*>(ctx);
  if (off >= VEXA_PS2_HOST_KBD && off <= VEXA_PS2_LOCAL_MOUSE) {
    static constexpr int portOf[4] = {2, 3, 0, 1};
    kIrqGuard g;
    if (m->ps2.write) m->ps2.write(m->ps2.ctx, portOf[(off - VEXA_PS2_HOST_KBD) / 4], v);
    return;
  }
  // Writes to these registers are dropped silently; the video block maintains the status word
  // itself.
  if (off < VEXA_VIDEO0 || off == VEXA_VIDEO0 + VIDEO_FIFO || off == VEXA_VIDEO0 + VIDEO_STATUS) return;
  windowStore(m, off, v);
}

const kIoOps windowOps(fpgaModel* m) {
  kIoOps ops;
  ops.read32 = windowRead;
  ops.write32 = windowWrite;
  ops.ctx = m;
  return ops;
}

void vexaTick(unsigned long data) {
  auto* m = reinterpret_cast<fpgaModel*>(data);
  const auto start = std::chrono::steady_clock::now();
  unsigned long now = jiffies;
  // The host goes first, so that a picture drawn or a settling time ended in this tick is already
  // visible to the capture.
  hostTick(m, now);
  videoTick(m, now);
  mod_timer(&m->tick, now + 1);
  if (!ksvcVirtualClock())  // virtual time's ticks are a test's own pace
    m->tickHold.add(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()));
}

int vexaInit() {
  fpgaModel* m = fpgaCurrent();
  if (!m) {
    printk("<3>vexa: no FPGA\n");
    return -ENODEV;
  }
  // Must come before the nodes are registered, since a read or poll may use the queue from then
  // on.
  init_waitqueue_head(&m->readQ);
  kIoOps ops = windowOps(m);
  if (int rc = kRegisterIoRegion(m->win->regs, VEXA_WINDOW_SIZE, &ops)) return rc;
  int rc = kRegisterNode("vexa/0", &vexaFops, m, S_IFCHR | 0666);
  if (rc == 0) {
    rc = kRegisterNode("vexa/1", &vexaFops, m, S_IFCHR | 0666);
    // Each failure undoes what succeeded before it: the first node here, the register region
    // below.
    if (rc) kUnregisterNode("vexa/0");
  }
  if (rc) {
    kUnregisterIoRegion(m->win->regs);
    return rc;
  }
  inter_module_register(VEXA_SYM_FPGAPTR, &fpgaKernelModule, m->win->regs);
  // Passes the address of the hook, so that another module can install its routine there;
  // fpgaRaisePs2Irq() checks it for null at each call.
  inter_module_register(VEXA_SYM_PS2INTR, &fpgaKernelModule, &m->ps2Hook);
  {
    kIrqGuard g;
    m->loaded = true;
    init_timer(&m->tick);
    m->tick.function = vexaTick;
    m->tick.data = reinterpret_cast<unsigned long>(m);
    m->tick.expires = jiffies + 1;
    // Without this the first tick would count the time since jiffies began, up to a second's worth
    // of frames, as elapsed.
    m->fpsWindowStart = m->lastVideoTick = jiffies;
    add_timer(&m->tick);
  }
  printk("<6>vexa: FPGA version %d, window %s\n", m->facts.fpgaVersion, m->windowPath.c_str());
  return 0;
}

void vexaExit() {
  fpgaModel* m = fpgaCurrent();
  if (!m || !m->loaded) return;
  // The timer goes first, because a tick could otherwise post new work to the sampler after it was
  // stopped. The big lock is not taken until further down: the sampler's work needs it to finish,
  // and waiting for that work while holding it would deadlock.
  del_timer_sync(&m->tick);
  videoStopSampler(m);  // publishes the frame in hand, if any
  inter_module_unregister(VEXA_SYM_PS2INTR);
  inter_module_unregister(VEXA_SYM_FPGAPTR);
  kUnregisterNode("vexa/1");
  kUnregisterNode("vexa/0");
  kUnregisterIoRegion(m->win->regs);
  kIrqGuard g;
  m->loaded = false;
  m->ps2Hook = nullptr;
  wake_up_interruptible(&m->readQ);
}
}  // namespace

const kModule fpgaKernelModule = {"vexa", vexaInit, vexaExit};

void vexaVideoInterrupt(fpgaModel* m) {
  // Takes no lock itself; the sampler thread calls it with the big lock held. The counter moves
  // before the wake-up, because woken readers compare it with their seenSeq and would otherwise
  // sleep on.
  m->eventSeq++;
  m->counters.interrupts++;
  wake_up_interruptible(&m->readQ);
}

void fpgaRaisePs2Irq(fpgaModel* m) {
  kIrqGuard g;
  // Needs both an installed hook and the enable bit. An interrupt raised without them is dropped,
  // not kept for later.
  if (m->ps2Hook && (windowLoad(m, VEXA_IRQ_ENABLE) & VEXA_IRQ_PS2_PORTS)) m->ps2Hook(VEXA_IRQ, 0);
}
