// The nodes /dev/ps2/0../dev/ps2/3: one file-operations table for the four
// minors (read, write, poll, ioctl, open, release) and the device requests.
#include <cstring>

#include "ps2emu_priv.h"

namespace ps2emu {

namespace {
constexpr long WRITE_WAIT_TICKS = 2 * HZ;  // a writer waits at most 2 s for its queue to drain
// Open files over all four nodes together, not per port.
int useCount;

ps2Port_t* portOf(kFile* f) { return static_cast<ps2Port_t*>(f->private_data); }

// Stores the port that portOf later returns, so the other operations depend on this having run.
// The mask keeps the index within the four ports.
int ps2Open(kFile* f) {
  kIrqGuard noInterrupts;
  useCount++;
  f->private_data = &ports[f->minor & 3];
  return 0;
}

int ps2Release(kFile*) {
  kIrqGuard noInterrupts;
  useCount--;
  return 0;
}

// Bytes are collected in a local buffer with interrupts off and copied to the user afterwards,
// because that copy may sleep. One call returns at most 256 bytes, however large count is.
ssize_t readKeyboard(kFile* f, char* buf, size_t count) {
  uint8_t bytes[256];
  size_t n = 0;
  {
    kIrqGuard noInterrupts;
    // Checked again after each wake-up, since another reader may have emptied the ring first.
    while (keyboardRx.head == keyboardRx.tail) {
      // A LED change wakes the reader without any bytes. A blocking read then returns 0, which is
      // not end of file: it keeps doing so while the ring is empty, until PS2EMU_GET_LEDS clears
      // the flag.
      if (ledsChanged) return (f->f_flags & O_NONBLOCK) ? -EAGAIN : 0;
      if (f->f_flags & O_NONBLOCK) return -EAGAIN;
      if (wait_event_interruptible(keyboardRx.wait, keyboardRx.head != keyboardRx.tail || ledsChanged))
        return -ERESTARTSYS;
    }
    while (n < count && n < sizeof bytes && keyboardRx.head != keyboardRx.tail) bytes[n++] = keyboardRx.buf[keyboardRx.tail++];
  }
  if (copy_to_user(buf, bytes, n)) return -EFAULT;
  return static_cast<ssize_t>(n);
}

// A record is handed out whole or not at all, so a buffer that is too small is refused before
// anything is consumed.
ssize_t readMouse(kFile* f, char* buf, size_t count) {
  if (count < sizeof(mouseEvent_t)) return -EINVAL;
  mouseEvent_t record;
  {
    kIrqGuard noInterrupts;
    while (!mouseRxEvent) {
      if (f->f_flags & O_NONBLOCK) return -EAGAIN;
      if (wait_event_interruptible(mouseRxWait, mouseRxEvent != 0)) return -ERESTARTSYS;
    }
    // Copying and clearing under one guard puts each movement in exactly one read; what arrives
    // later starts new sums from zero.
    record = mouseRx;
    memset(&mouseRx, 0, sizeof mouseRx);
    mouseRxEvent = 0;
  }
  if (copy_to_user(buf, &record, sizeof record)) return -EFAULT;
  return sizeof record;
}

ssize_t ps2Read(kFile* f, char* buf, size_t count, loff_t*) {
  switch (f->minor & 3) {
    case PS2_PORT_LOCAL_KBD: return readKeyboard(f, buf, count);
    case PS2_PORT_LOCAL_MOUSE: return readMouse(f, buf, count);
    default: return -EIO;
  }
}

// Raw bytes for the port. A writer behind earlier bytes waits (at most 2 s)
// for them to leave; a port that stays stuck is marked blocked.
ssize_t ps2WriteFile(kFile* f, const char* buf, size_t count, loff_t*) {
  ps2Port_t* p = portOf(f);
  uint8_t bytes[255];
  unsigned long flags;
  // Interrupts are switched off by hand here, so every return before the matching restore_flags
  // has to restore them itself.
  save_flags(flags);
  cli();
  // A full queue fails at once, even for a blocking file; only a partly filled queue is waited
  // for.
  if (txFree(p) == 0) {
    restore_flags(flags);
    return -EAGAIN;
  }
  if (!txEmpty(p)) {
    if (portBlocked(p)) {
      restore_flags(flags);
      return -EIO;
    }
    // Negative means a signal came, zero that the time ran out, and positive that the queue is
    // empty. The interrupt routine wakes writers when it takes the last byte or flushes a local
    // port after an error.
    long left = wait_event_interruptible_timeout(p->writers, txEmpty(p), WRITE_WAIT_TICKS);
    if (left < 0) {
      restore_flags(flags);
      return -ERESTARTSYS;
    }
    // With the mark set, later writers that find bytes queued fail without waiting. servePort
    // removes it once the register no longer shows PSR_HELD.
    if (left == 0) {
      p->stats[STAT_BLOCKED] = PS2_PORT_BLOCKED;
      restore_flags(flags);
      return -EIO;
    }
  }
  restore_flags(flags);

  // A longer request is cut to 255 bytes, so writing 300 returns 255 at most and the caller must
  // send the rest.
  size_t n = count < sizeof bytes ? count : sizeof bytes;
  if (copy_from_user(bytes, buf, n)) return -EFAULT;
  size_t queued = 0;
  // The guard covers one byte at a time, which lets interrupts in between. If ps2Write refuses a
  // byte, the loop ends and the shorter count is returned.
  for (; queued < n; queued++) {
    kIrqGuard noInterrupts;
    if (ps2Write(p, bytes[queued]) != 0) break;
  }
  save_flags(flags);
  cli();
  // inIrqHandler is set for the length of a pass of ps2emu_intr, so no kick is given while one is
  // running.
  if (!inIrqHandler) callIrq();
  restore_flags(flags);
  return static_cast<ssize_t>(queued);
}

// The file joins the wait queue before the state is tested, so a wake-up between the two is not
// missed. A pending LED change counts as readable, matching readKeyboard.
unsigned int ps2Poll(kFile* f, poll_table* pt) {
  switch (f->minor & 3) {
    case PS2_PORT_LOCAL_KBD: {
      poll_wait(f, &keyboardRx.wait, pt);
      kIrqGuard noInterrupts;
      return (keyboardRx.head != keyboardRx.tail || ledsChanged) ? POLLIN | POLLRDNORM : 0;
    }
    case PS2_PORT_LOCAL_MOUSE: {
      poll_wait(f, &mouseRxWait, pt);
      kIrqGuard noInterrupts;
      return mouseRxEvent ? POLLIN | POLLRDNORM : 0;
    }
    default: return POLLERR;
  }
}

// Both callers hold interrupts off, so that the flags, LEDs and scan-code set belong to the same
// moment.
ps2Status_t status() {
  ps2Status_t s{};
  const mouse_t& m = ps2.mouse;
  if (m.flags & MFLAG_REPORTING) s.flags |= PS2_STATUS_MOUSE_REPORTING;
  // Being ready is not enough: the bit stays clear while a set-up is still needed or running.
  if (m.physReady && !(m.physState & (MPHYS_NEEDS_SETUP | MPHYS_SETUP_RUNNING))) s.flags |= PS2_STATUS_LOCAL_MOUSE_OK;
  if (ps2.kbd.cmd & KCMD_ACTIVE) s.flags |= PS2_STATUS_KBD_ACTIVE;
  if (amForwarding) s.flags |= PS2_STATUS_FORWARDING;
  if (localLockout) s.flags |= PS2_STATUS_LOCKOUT;
  if ((readl(psRegPtr(PS2_PORT_HOST_KBD)) | readl(psRegPtr(PS2_PORT_HOST_MOUSE))) & PSR_HOST_PRESENT)
    s.flags |= PS2_STATUS_HOST_PRESENT;
  s.leds = ps2.kbd.leds;
  s.scanSet = ps2.kbd.scanSet;
  return s;
}

void debugDump() {
  const mouse_t& m = ps2.mouse;
  uint32_t reg = readl(psRegPtr(PS2_PORT_HOST_MOUSE));
  ps2Status_t s = status();
  printk("hostMouse.w = 0x%04x  rx_hold=%d clk=%d\n", reg, (reg & PSR_HELD) ? 1 : 0, (reg & PSR_CLOCK) ? 1 : 0);
  printk("x,y = %d,%d\n", m.x, m.y);
  printk("target x,y = %d,%d\n", m.targetX, m.targetY);
  printk("max x,y = %d,%d\n", m.width, m.height);
  printk("forwarding = %d\n", amForwarding);
  printk("msReady=%d devMsReady=%d kbdReady=%d\n", (s.flags & PS2_STATUS_MOUSE_REPORTING) ? 1 : 0,
         (s.flags & PS2_STATUS_LOCAL_MOUSE_OK) ? 1 : 0, (s.flags & PS2_STATUS_KBD_ACTIVE) ? 1 : 0);
  for (int i = 0; i < PS2_PORTS; i++) printk("[%d] Q rx=%d tx=%d ig=%d\n", i, 0, txUsed(&ports[i]), 0);
}

// Arguments are fetched before the guard is taken and results stored after it ends, because
// copying to or from the user may sleep. New requests should keep this order.
int ps2Ioctl(kFile* f, unsigned int cmd, unsigned long arg) {
  ps2Port_t* p = portOf(f);
  uint32_t value;
  uint8_t byte;
  mouseEvent_t event;
  switch (cmd) {
    case PS2EMU_DELAY_CMD:
      if (int rc = getArg(&value, arg)) return rc;
      ps2QueueCmd(static_cast<uint16_t>(value & 0xFFFF));
      return 0;
    case PS2EMU_GET_PORT_STATS: {
      ps2PortStats_t stats;
      {
        kIrqGuard noInterrupts;
        // The counters are copied as one block, so the STAT_ indexes must follow the field order
        // of ps2PortStats_t; this check covers only the size.
        static_assert(sizeof stats == sizeof p->stats);
        memcpy(&stats, p->stats, sizeof stats);
      }
      return putArg(stats, arg);
    }
    case PS2EMU_GET_LEDS: {
      {
        // Reading the LEDs and clearing the flag belong together: a change that comes after the
        // guard sets the flag again and is not lost.
        kIrqGuard noInterrupts;
        byte = ps2GetLeds();
        ledsChanged = 0;
      }
      return putArg(byte, arg);
    }
    case PS2EMU_GET_SCAN_SET: {
      {
        kIrqGuard noInterrupts;
        byte = ps2.kbd.scanSet;
      }
      return putArg(byte, arg);
    }
    case PS2EMU_RESYNC_MOUSE: {
      if (int rc = getArg(&value, arg)) return rc;
      kIrqGuard noInterrupts;
      mouseResync(&ps2.mouse, value != 0);
      callIrq();
      return 0;
    }
    case PS2EMU_SET_VMODE: {
      if (int rc = getArg(&event, arg)) return rc;
      kIrqGuard noInterrupts;
      // Only x and y of the record are used; its wheel and buttons are ignored.
      mouseSetVMode(&ps2.mouse, event.x, event.y);
      return 0;
    }
    case PS2EMU_MOVE_REL:
    case PS2EMU_MOVE_ABS: {
      if (int rc = getArg(&event, arg)) return rc;
      kIrqGuard noInterrupts;
      int rc = cmd == PS2EMU_MOVE_REL ? mouseMoveRel(&ps2.mouse, event.x, event.y, event.wheel, event.buttons)
                                      : mouseMoveAbs(&ps2.mouse, event.x, event.y, event.wheel, event.buttons);
      callIrq();
      return rc;
    }
    case PS2EMU_RESERVED_08: return -ENODEV;
    case PS2EMU_GET_TRACE: {
      ps2TraceEvent_t ev;
      // Each call takes one event; any nonzero result goes to the caller as it is.
      if (long rc = trace_fetch(&ev)) return static_cast<int>(rc);
      return putArg(ev, arg);
    }
    case PS2EMU_SET_EXTERNAL_KVM: {
      if (int rc = getArg(&value, arg)) return rc;
      kIrqGuard noInterrupts;
      // The value is kept because servePort also looks at it: with 4 or 5, a byte the host
      // interrupted is queued again through ps2Write on either host port.
      externalKvm = static_cast<int32_t>(value);
      mouseSetMaxReport(&ps2.mouse, (value == 1 || value == 6) ? 20 : 0);
      return 0;
    }
    case PS2EMU_SET_LEDS: {
      if (int rc = getArg(&byte, arg)) return rc;
      kIrqGuard noInterrupts;
      // The scan-code set returns to 2 even when the LEDs are unchanged and ps2SetLeds is not
      // called.
      ps2.kbd.scanSet = 2;
      if (byte != ps2.kbd.leds) {
        ps2.kbd.leds = byte;
        ps2SetLeds(byte);
      }
      return 0;
    }
    case PS2EMU_GET_STATUS: {
      ps2Status_t s;
      {
        kIrqGuard noInterrupts;
        s = status();
      }
      return putArg(s, arg);
    }
    case PS2EMU_SET_FORWARDING: {
      if (int rc = getArg(&value, arg)) return rc;
      kIrqGuard noInterrupts;
      // Only the low byte counts, so 0x100 switches forwarding off just as 0 does.
      amForwarding = static_cast<uint8_t>(value & 0xFF);
      return 0;
    }
    case PS2EMU_DEBUG: {
      kIrqGuard noInterrupts;
      debugDump();
      return 0;
    }
    case PS2EMU_GET_MOUSE_POS: {
      mouseEvent_t pos{};
      {
        kIrqGuard noInterrupts;
        pos.x = ps2.mouse.x;
        pos.y = ps2.mouse.y;
        pos.buttons = ps2.mouse.buttons;
      }
      return putArg(pos, arg);
    }
    case PS2EMU_SET_LOCKOUT: {
      if (int rc = getArg(&value, arg)) return rc;
      kIrqGuard noInterrupts;
      localLockout = static_cast<uint8_t>(value & 0xFF);
      // Lockout lights all three LEDs (1 + 2 + 4 = 7) without touching the emulated keyboard's own
      // value, so ending it brings the host's LEDs back.
      ps2SetLeds(localLockout ? 7 : ps2.kbd.leds);
      return 0;
    }
    default: return -ENOIOCTLCMD;
  }
}
}  // namespace

const file_operations ps2Fops = [] {
  file_operations ops;
  ops.open = ps2Open;
  ops.release = ps2Release;
  ops.read = ps2Read;
  ops.write = ps2WriteFile;
  ops.ioctl = ps2Ioctl;
  ops.poll = ps2Poll;
  return ops;
}();

}  // namespace ps2emu
