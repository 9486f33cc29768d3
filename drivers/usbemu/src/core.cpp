// The usbemu module: start and stop, the /dev/usbemu file operations and
// its device requests, the LED-change notice, the chip reset pulse, and the
// driver's debug and assertion reports.
#include <cstring>
#include <sys/stat.h>

#include "usbemu_priv.h"

namespace usbemu {

// Brings the USB controller up and down and turns requests on the device node into calls to the
// keyboard, mouse, disk, worker and table code. initModule maps the registers, resets and checks
// the chip, then registers the node and the interrupt before it sets up the functions;
// cleanupModule undoes as much of this as was reached. Requests enter through usbemuIoctl, which
// takes usbemuLock with interrupts off, and usbemuRequest then copies the argument and dispatches.
// LED changes travel the other way: kbdAlertLedChange sets a flag and wakes pollers, and a later
// request clears it.
spinlock_t usbemuLock = SPIN_LOCK_UNLOCKED;
// Both windows are null while unmapped, and cleanupModule relies on that to tell whether the chip
// can be reached.
volatile uint8_t* ispBase;
volatile uint8_t* gpioBase;
// Set on an LED change and cleared by USBEMU_GET_LEDS_CHANGED; the plain USBEMU_GET_LEDS leaves it
// alone.
uint8_t ledsChanged;
wait_queue_head_t ledsChangeEvent;
uint8_t disableHiSpeed;
// Room for SHORT_FROM_MAX (15) characters and the terminating zero.
char oemShortFrom[16];
uint32_t oemSerialNum;
uint8_t vexaUsbInfo[52];

namespace {
constexpr const char* USBEMU_VERSION = "2.4.1-sim";
constexpr const char* NODE_NAME = "usbemu";
constexpr uint16_t CHIP_ID = 0x1582;
constexpr int SHORT_FROM_MAX = 15;

// These flags record how far initModule got, so that cleanupModule releases just what was
// acquired.
bool nodeRegistered;
bool usblkReady;
bool irqHeld;
bool functionsReady;
int users;

// ---- file operations ----
int usbemuOpen(kFile*) {
  kIrqGuard noInterrupts;
  users++;
  return 0;
}

int usbemuRelease(kFile* f) {
  kIrqGuard noInterrupts;
  mscRelease(f);
  users--;
  return 0;
}

ssize_t usbemuRead(kFile*, char*, size_t, loff_t*) { return -EIO; }
ssize_t usbemuWrite(kFile*, const char*, size_t, loff_t*) { return -EIO; }

// The caller is put on the wait queue before the flag is tested, so a change arriving in between
// still wakes it. The node stays readable until the flag is cleared by a request.
unsigned int usbemuPoll(kFile* f, poll_table* pt) {
  poll_wait(f, &ledsChangeEvent, pt);
  kIrqGuard noInterrupts;
  return ledsChanged ? POLLIN | POLLRDNORM : 0;
}

uint8_t statusByte() {
  uint8_t status = 0;
  if (kbdReady()) status |= USBEMU_STATUS_KBD_READY;
  if (msReady()) status |= USBEMU_STATUS_MOUSE_READY;
  // The disk counts as ready only while the device is configured as well, and the absolute-mode
  // bit below is reported only with a ready mouse.
  if (workerReady() && mscReady()) status |= USBEMU_STATUS_DISK_READY;
  if (workerReady()) status |= USBEMU_STATUS_CONFIGURED;
  if (msReady() && msAbsMode()) status |= USBEMU_STATUS_MOUSE_ABSOLUTE;
  return status;
}

int setOem(unsigned long arg) {
  usbemuOem_t record;
  if (int rc = getArg(&record, arg)) return rc;
  // The USB strings are set up first, so when this fails the serial number and the short name keep
  // their old values.
  if (int rc = tablesSetupOEM(&record)) return rc;
  oemSerialNum = record.serial;
  // Copied through a local buffer, so a bad user pointer leaves the previous short name intact.
  char shortFrom[sizeof oemShortFrom];
  if (copyTextFromUser(shortFrom, record.shortFrom, SHORT_FROM_MAX) < 0) return -EFAULT;
  memcpy(oemShortFrom, shortFrom, sizeof oemShortFrom);
  return 0;
}

// Runs with usbemuLock held and interrupts off, as usbemuIoctl arranges. Arguments are copied in
// before a function is called, so a bad address fails without side effects in that function.
int usbemuRequest(kFile* f, unsigned int cmd, unsigned long arg) {
  keyEvent_t key;
  mouseEvent_t mouse;
  int value;
  switch (cmd) {
    case USBEMU_SET_OEM: return setOem(arg);
    case USBEMU_CONNECT:
      workerUSBConnect();
      return 0;
    case USBEMU_DISCONNECT:
      workerUSBDisconnect();
      return 0;
    case USBEMU_KBD_SEND:
      if (int rc = getArg(&key, arg)) return rc;
      return kbdSend(&key);
    case USBEMU_KBD_RESET:
      kbdReset();
      return 0;
    case USBEMU_RESYNC_MOUSE:
      if (int rc = getArg(&value, arg)) return rc;
      return msResync(value);
    case USBEMU_SET_VMODE:
      if (int rc = getArg(&mouse, arg)) return rc;
      return msSetVMode(mouse.x, mouse.y);
    case USBEMU_MOVE_REL:
      if (int rc = getArg(&mouse, arg)) return rc;
      return msMoveRel(mouse.x, mouse.y, mouse.wheel, mouse.buttons);
    case USBEMU_MOVE_ABS:
      if (int rc = getArg(&mouse, arg)) return rc;
      return msMoveAbs(mouse.x, mouse.y, mouse.wheel, mouse.buttons);
    case USBEMU_GET_LEDS: return putArg(kbdGetLeds(), arg);
    case USBEMU_GET_LEDS_CHANGED: {
      // The flag is cleared only once the LEDs have reached the caller; after a failed copy the
      // change stays pending.
      if (int rc = putArg(kbdGetLeds(), arg)) return rc;
      ledsChanged = 0;
      return 0;
    }
    case USBEMU_DEBUG:
      mscDebug();
      workerDebug();
      tablesDump();
      return 0;
    case USBEMU_SET_LOCALE:
      if (int rc = getArg(&value, arg)) return rc;
      return kbdSetLocale(value);
    case USBEMU_GET_STATUS: return putArg(statusByte(), arg);
    case USBEMU_GET_HOST_INFO: {
      usbemuHostInfo_t info;
      memcpy(info.bytes, vexaUsbInfo, sizeof info.bytes);
      return putArg(info, arg);
    }
    case USBEMU_SET_COMPAT_MOUSE:
      if (int rc = getArg(&value, arg)) return rc;
      msSetCompatibilityMode(value);
      return 0;
    case USBEMU_DISABLE_HISPEED:
      if (int rc = getArg(&value, arg)) return rc;
      // The value is reduced to 0 or 1 before comparing, so asking for 5 while 1 is stored changes
      // nothing. Only a real change drops the USB connection.
      if ((value ? 1 : 0) != disableHiSpeed) {
        disableHiSpeed = value ? 1 : 0;
        workerUSBDisconnect();
      }
      if (!value) printk("Hi-speed USB support enabled.\n");
      return 0;
    case USBEMU_DISABLE_MASS_STORAGE:
      if (int rc = getArg(&value, arg)) return rc;
      if (value) printk("USB mass-storage device emulation disabled.\n");
      // The connection is dropped only when the table code returns nonzero.
      if (tablesRemoveMassStorage(value)) workerUSBDisconnect();
      return 0;
    case USBEMU_EJECT:
    case USBEMU_INSERT_DISK:
    case USBEMU_GET_DISK:
    case USBEMU_INSERT_NETDISK:
    case USBEMU_NETDISK_WORK:
    case USBEMU_SET_PERSONALITY:
    case USBEMU_FORCE_EJECT:
    case USBEMU_SET_WRITE_NOTIFY:
      // The address goes on uncopied, since these requests carry different records or none.
      return mscDiskRequest(f, cmd, reinterpret_cast<void*>(arg));
    default: return -ENOIOCTLCMD;
  }
}

int usbemuIoctl(kFile* f, unsigned int cmd, unsigned long arg) {
  unsigned long flags;
  spin_lock_irqsave(&usbemuLock, flags);
  int rc = usbemuRequest(f, cmd, arg);
  spin_unlock_irqrestore(&usbemuLock, flags);
  return rc;
}

const file_operations usbemuFops = [] {
  file_operations f;
  f.open = usbemuOpen;
  f.release = usbemuRelease;
  f.read = usbemuRead;
  f.write = usbemuWrite;
  f.ioctl = usbemuIoctl;
  f.poll = usbemuPoll;
  return f;
}();

// ---- start and stop ----
void cleanupModule() {
  if (functionsReady) {
    mscEjectAll();
    kbdCleanup();
  }
  if (usblkReady) usblkCleanup();
  if (ispBase && gpioBase) {
    workerUSBDisconnect();
    uint32_t gpio = readl(gpioBase);
    // The reset line is active low: clearing the bit holds the chip in reset, setting it releases
    // the chip. The other GPIO bits are written back as read.
    writel(gpio & ~GPIO_USB_RESET_N, gpioBase);
    mdelay(2);
    writel(gpio | GPIO_USB_RESET_N, gpioBase);
  }
  if (irqHeld) free_irq(USB_IRQ, wsInstance);
  iounmap(gpioBase, GPIO_PHYS);
  iounmap(ispBase, ISP1581_PHYS);
  if (nodeRegistered) kUnregisterNode(NODE_NAME);
  ispBase = gpioBase = nullptr;
  nodeRegistered = usblkReady = irqHeld = functionsReady = false;
}

int initModule() {
  printk("Proprietary HiSpeed USB Emulation driver. Version %s\n", USBEMU_VERSION);
  init_waitqueue_head(&ledsChangeEvent);
  ledsChanged = 0;
  memset(wsInstance, 0, sizeof *wsInstance);
  memset(vexaUsbInfo, 0, sizeof vexaUsbInfo);
  memset(oemShortFrom, 0, sizeof oemShortFrom);
  oemSerialNum = 0;
  disableHiSpeed = 0;
  // Set after the memset above, which would wipe it.
  wsInstance->flags = WS_SUSPENDED;
  tablesSetup();

  ispBase = ioremap(ISP1581_PHYS, ISP1581_SIZE);
  if (!ispBase) {
    printk("<3>Unable to map ISP1581!\n");
    cleanupModule();
    return -ENXIO;
  }
  gpioBase = ioremap(GPIO_PHYS, GPIO_SIZE);
  if (!gpioBase) {
    printk("<3>Unable to map the GPIO window!\n");
    cleanupModule();
    return -ENXIO;
  }
  resetUSBChip();

  // The low byte of the high register and the 16 bits of the low one form a 24-bit id. The check
  // drops its last byte, so 0x158230 passes as 0x1582.
  const uint32_t id = static_cast<uint32_t>(ispRead(ISP_CHIP_ID_HI) & 0xFF) << 16 | ispRead(ISP_CHIP_ID_LO);
  if ((id >> 8) != CHIP_ID) {
    printk("<3>Bad USB chipid: 0x%06x\n", id);
    cleanupModule();
    return -ENXIO;
  }
  disableHiSpeed = 0;
  // The first two patterns are complements, so each of the 16 data bits is tried as both 0 and 1.
  for (uint16_t pattern : {0xAA55, 0x55AA, 0x1234}) {
    ispWrite(ISP_SCRATCH, pattern);
    uint16_t readback = ispRead(ISP_SCRATCH);
    if (readback != pattern) {
      printk("<3>Unable to R/W to USB chip: readback=0x%04x\n", readback);
      cleanupModule();
      return -ENXIO;
    }
  }

  if (kRegisterNodeMinor(NODE_NAME, &usbemuFops, nullptr, S_IFCHR | 0600, 0) != 0) {
    printk("<3>cannot register minor device\n");
    cleanupModule();
    return -ENXIO;
  }
  nodeRegistered = true;
  if (usblkSetup() != 0) {
    cleanupModule();
    return -ENXIO;
  }
  usblkReady = true;
  if (request_irq(USB_IRQ, usbemuInterrupt, SA_INTERRUPT, "vexa USB", wsInstance) != 0) {
    printk("<3>request_irq failed?\n");
    cleanupModule();
    return -ENXIO;
  }
  irqHeld = true;

  // The interrupt handler is already registered, so interrupts stay off until this function
  // returns and the handler cannot meet half-prepared functions.
  kIrqGuard noInterrupts;
  kbdSetup();
  msSetup();
  mscSetup();
  functionsReady = true;
  return 0;
}
}  // namespace

void kbdAlertLedChange() {
  ledsChanged = 1;
  wake_up_interruptible(&ledsChangeEvent);
}

// Needs gpioBase mapped. The lock covers the whole read, pulse and restore, so another holder of
// usbemuLock cannot change the GPIO register in the middle and have its change overwritten.
void resetUSBChip() {
  unsigned long flags;
  spin_lock_irqsave(&usbemuLock, flags);
  uint32_t gpio = readl(gpioBase);
  writel(gpio & ~GPIO_USB_RESET_N, gpioBase);
  udelay(20);
  writel(gpio | GPIO_USB_RESET_N, gpioBase);
  spin_unlock_irqrestore(&usbemuLock, flags);
}

// Prints 16 bytes a line as hex and then as text, led by the address or by the offset from data. A
// length of zero or less prints nothing.
void hexDump(const void* data, int length, int showAddress) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (int line = 0; line < length; line += 16) {
    // With a 64-bit address a line takes at most 18 + 48 + 2 + 16 = 84 characters, which fits.
    char text[128];
    int at = showAddress ? snprintf(text, sizeof text, "%04lx: ", reinterpret_cast<unsigned long>(p + line))
                         : snprintf(text, sizeof text, "%03x: ", line);
    for (int i = 0; i < 16; i++) {
      if (line + i < length)
        at += snprintf(text + at, sizeof text - static_cast<size_t>(at), "%02x ", p[line + i]);
      else
        at += snprintf(text + at, sizeof text - static_cast<size_t>(at), "   ");
      if (i == 7) at += snprintf(text + at, sizeof text - static_cast<size_t>(at), line + i < length ? "- " : "  ");
    }
    for (int i = 0; i < 16 && line + i < length; i++) {
      uint8_t c = p[line + i];
      at += snprintf(text + at, sizeof text - static_cast<size_t>(at), "%c", c >= 0x20 && c <= 0x7F ? c : '.');
    }
    printk("%s\n", text);
  }
}

// Only reports and then returns, so execution goes on after a failed assertion.
void __my_assert(const char* expression, const char* source, const char* function, int line) {
  printk("\n\rAssertion failed ");
  printk("(%s:%d): %s()\n \"%s\"\n\n", source, line, function, expression);
}

}  // namespace usbemu

const kModule usbemuKernelModule = {"usbemu", usbemu::initModule, usbemu::cleanupModule};
