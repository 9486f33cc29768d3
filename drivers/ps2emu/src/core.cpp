// The ps2emu module: start and stop, the shared driver state, the port
// register addresses, and the driver's assertion report.
#include <csignal>
#include <cstring>
#include <sys/stat.h>

#include "ps2emu_priv.h"
#include "ps2emu/ps2emu_module.h"
#include "vexa/symbols.h"

namespace ps2emu {

const char* const portNames[PS2_PORTS] = {"Dev K", "Dev M", "Host K", "Host M"};
const char* const versionBuild = "12.43.1134820";
// Null until ps2emu_init has fetched it and again after ps2emu_exit; psRegPtr adds its offsets to
// it without a check.
volatile uint8_t* fpga;

ps2Port_t ports[PS2_PORTS];
byteRing_t keyboardRx;
mouseEvent_t mouseRx;
uint8_t mouseRxEvent;
wait_queue_head_t mouseRxWait;
uint8_t ledsChanged;
uint8_t amForwarding = 1;
uint8_t localLockout;
int32_t externalKvm;
uint8_t irqMoreWork;
uint8_t inIrqHandler;
uint32_t irqs;
ps2State_t ps2;

namespace {

// Indexed by port number, so the order must follow the PS2_PORT_ constants.
constexpr uint32_t portRegister[PS2_PORTS] = {VEXA_PS2_LOCAL_KBD, VEXA_PS2_LOCAL_MOUSE, VEXA_PS2_HOST_KBD,
                                              VEXA_PS2_HOST_MOUSE};

vexaPs2Hook* intrSlot;  // the main driver's hook, from "ps2intr"
// Nodes 0 up to this count minus one are registered, which lets unregisterNodes undo a start that
// failed halfway.
int nodesRegistered;

// Counts down to zero as it goes, so a second call does nothing.
void unregisterNodes() {
  char path[16];
  while (nodesRegistered > 0) {
    snprintf(path, sizeof path, "ps2/%d", --nodesRegistered);
    kUnregisterNode(path);
  }
}

// Runs first on each start, so that nothing from an earlier load survives: equal head and tail
// make every queue empty, and the flags return to their defaults.
void clearState() {
  kIrqGuard noInterrupts;
  for (int i = 0; i < PS2_PORTS; i++) {
    ps2Port_t* p = &ports[i];
    memset(p->txq, 0, sizeof p->txq);
    p->tail = p->head = 0;
    memset(p->stats, 0, sizeof p->stats);
    p->minor = i;
    init_waitqueue_head(&p->writers);
  }
  keyboardRx.tail = keyboardRx.head = 0;
  init_waitqueue_head(&keyboardRx.wait);
  memset(&mouseRx, 0, sizeof mouseRx);
  mouseRxEvent = 0;
  init_waitqueue_head(&mouseRxWait);
  ledsChanged = 0;
  amForwarding = 1;
  localLockout = 0;
  externalKvm = 0;
  irqMoreWork = inIrqHandler = 0;
  irqs = 0;
  pushed = 0;
  traceReset();
}

void ps2emu_exit();

// Each step that fails undoes the earlier ones in place. Once the hook is installed, ps2emu_exit
// does the undoing instead.
int ps2emu_init() {
  clearState();
  printk("Proprietary PS/2 driver. Version %s\n", versionBuild);

  // A successful get holds a reference on the main driver's symbol, so each way out after this
  // needs one matching put.
  intrSlot = static_cast<vexaPs2Hook*>(const_cast<void*>(inter_module_get(VEXA_SYM_PS2INTR)));
  if (!intrSlot) {
    printk("Main driver must be loaded first, before ps2emu driver.\n");
    return -ENXIO;
  }

  char path[16];
  for (int minor = 0; minor < PS2_PORTS; minor++) {
    snprintf(path, sizeof path, "ps2/%d", minor);
    if (kRegisterNode(path, &ps2Fops, &ports[minor], S_IFCHR | 0600) != 0) {
      printk("<3>cannot register device\n");
      unregisterNodes();
      inter_module_put(VEXA_SYM_PS2INTR);
      intrSlot = nullptr;
      return -EBUSY;
    }
    nodesRegistered++;
  }

  fpga = static_cast<volatile uint8_t*>(const_cast<void*>(inter_module_get(VEXA_SYM_FPGAPTR)));
  if (!fpga) {
    printk("Main driver must be loaded first, before ps2emu driver.\n");
    unregisterNodes();
    inter_module_put(VEXA_SYM_PS2INTR);
    intrSlot = nullptr;
    return -ENXIO;
  }

  {
    // The state is set up before the hook is stored, both with interrupts off, so ps2emu_intr
    // cannot run on a state that is half prepared.
    kIrqGuard noInterrupts;
    ps2Setup();
    *intrSlot = ps2emu_intr;
  }
  ps2QueueCmd(PS2_WORK_HOST_KBD_SELFTEST | PS2_WORK_LOCAL_KBD_SETUP | PS2_WORK_HOST_MOUSE_SELFTEST |
              PS2_WORK_LOCAL_MOUSE_SETUP);
  {
    // The enable register also holds other bits. Reading, changing and writing it with interrupts
    // off keeps a change made by another handler from being lost.
    kIrqGuard noInterrupts;
    volatile uint8_t* enables = fpga + VEXA_IRQ_ENABLE;
    writel(readl(enables) | VEXA_IRQ_PS2_PORTS, enables);
  }

  // The hook and the interrupts are already active here, so a failure takes the full exit path.
  // stopThread must therefore cope with a thread that never started.
  if (startThread() != 0) {
    printk("Unable to start thread.\n");
    ps2emu_exit();
    return -ENXIO;
  }
  return 0;
}

// The thread stops and the port interrupts go off before the hook is cleared and fpga becomes
// null, since the port code reaches the registers through fpga.
void ps2emu_exit() {
  {
    kIrqGuard noInterrupts;
    ps2Reset();
  }
  stopThread();
  if (fpga) {
    kIrqGuard noInterrupts;
    volatile uint8_t* enables = fpga + VEXA_IRQ_ENABLE;
    writel(readl(enables) & ~VEXA_IRQ_PS2_PORTS, enables);
  }
  if (intrSlot) {
    {
      kIrqGuard noInterrupts;
      *intrSlot = nullptr;
    }
    inter_module_put(VEXA_SYM_PS2INTR);
    intrSlot = nullptr;
  }
  if (fpga) {
    inter_module_put(VEXA_SYM_FPGAPTR);
    fpga = nullptr;
  }
  unregisterNodes();
}
}  // namespace

// A number outside 0..3 falls back to the local keyboard's register instead of indexing past the
// table.
volatile uint8_t* psRegPtr(int port) {
  if (port < 0 || port >= PS2_PORTS) port = PS2_PORT_LOCAL_KBD;
  return fpga + portRegister[port];
}

// Only prints and returns, so the caller carries on after a failed check.
void __my_assert(const char* expression, const char* source, const char* function, int line) {
  printk("\n\rAssertion failed ");
  printk("(%s:%d): %s()\n \"%s\"\n\n", source, line, function, expression);
}

}  // namespace ps2emu

const kModule ps2emuKernelModule = {"ps2emu", ps2emu::ps2emu_init, ps2emu::ps2emu_exit};
