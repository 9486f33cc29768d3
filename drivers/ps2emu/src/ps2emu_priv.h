// Internal state and functions of the ps2emu module, shared by its files:
// core (start and stop), the interrupt routine, the trace ring, the file
// operations, the port logic and thread, the keyboard and mouse emulations.
//
// Locking: one uniprocessor kernel, so "interrupts off" (the big lock: cli,
// save_flags/restore_flags, kIrqGuard) protects everything below: the port
// transmit queues, keyboardRx, the pending mouse record, the emulation records
// in ps2, the thread's work bits and the trace ring. The interrupt routine and
// timers run with it held; process context takes it around every update.
#pragma once
#include <cstdint>

#include "ksvc/ksvc.h"
#include "ps2emu/ps2emu.h"
#include "vexa/regs.h"

namespace ps2emu {

extern const char* const portNames[PS2_PORTS];
extern const char* const versionBuild;
extern volatile uint8_t* fpga;
volatile uint8_t* psRegPtr(int port);

// ---- ports ----
inline constexpr int STAT_RX_A = 0, STAT_RX_B = 1, STAT_RX_C = 2, STAT_TX_ERRORS = 5, STAT_BLOCKED = 6;

struct ps2Port_t {
  int minor;
  uint8_t txq[256];  // one slot stays free: at most 255 bytes wait
  uint8_t tail;      // next byte to send
  uint8_t head;      // next free slot
  wait_queue_head_t writers;
  uint32_t stats[7];  // ps2PortStats_t
};
extern ps2Port_t ports[PS2_PORTS];

inline bool txEmpty(const ps2Port_t* p) { return p->head == p->tail; }
inline int txFree(const ps2Port_t* p) { return static_cast<uint8_t>(p->tail - p->head - 1); }
inline int txUsed(const ps2Port_t* p) { return static_cast<uint8_t>(p->head - p->tail); }
inline bool portBlocked(const ps2Port_t* p) { return p->stats[STAT_BLOCKED] != 0; }

// Bytes from the local keyboard for /dev/ps2/0.
struct byteRing_t {
  uint8_t buf[256];
  uint8_t tail, head;
  wait_queue_head_t wait;
};
extern byteRing_t keyboardRx;
extern mouseEvent_t mouseRx;  // pending local mouse record for /dev/ps2/1
extern uint8_t mouseRxEvent;
extern wait_queue_head_t mouseRxWait;
extern uint8_t ledsChanged;
extern uint8_t amForwarding;
extern uint8_t localLockout;
extern int32_t externalKvm;
extern uint8_t irqMoreWork;
extern uint8_t inIrqHandler;
extern uint32_t irqs;

// ---- keyboard records (emulated and local) ----
inline constexpr uint32_t KCMD_ACTIVE = 0x8000;    // a host command came since the last reset
inline constexpr uint32_t KCMD_WAIT_ARG = 0x4000;  // the last command waits for its argument

struct emuKbd_t {
  uint8_t leds;      // PS/2 order
  uint8_t scanSet;   // 1..3
  uint32_t cmd;      // KCMD_ bits and the last command byte
  uint8_t awaiting;  // local: a command byte is not yet acknowledged
  uint8_t idle;      // local: no command sequence in progress
  uint8_t queue[8];  // local: command bytes still to send
  uint8_t lastSent;
  int32_t queued;
  int32_t resends;
};

// ---- mouse record ----
inline constexpr uint32_t MPHYS_OUT_OF_STEP = 0x80000000u;
inline constexpr uint32_t MPHYS_SETUP_RUNNING = 0x40000000u;
inline constexpr uint32_t MPHYS_NEEDS_SETUP = 0x20000000u;
inline constexpr uint8_t MFLAG_SCALING_2_1 = 0x80;
inline constexpr uint8_t MFLAG_REPORTING = 0x40;
inline constexpr uint8_t MMORE_TO_SEND = 0x80;
inline constexpr uint32_t MRESYNC_ACTIVE = 0x80000000u;
inline constexpr uint32_t MCMD_WAIT_ARG = 0x00800000u;

struct mouse_t {
  uint8_t buttons;           // last reported to the host
  int32_t x, y;              // where the host pointer is believed to be
  int32_t width, height;     // host screen
  // local mouse
  uint32_t physState;        // MPHYS_ bits
  uint8_t physPacket[8];
  int32_t physCount;
  int32_t physPacketSize;
  int32_t physStep;          // current set-up step, -1 none
  uint8_t physReady;         // the set-up completed and the mouse was not lost since
  // host side
  uint32_t hostCmd;          // last command in bits 31-24, MCMD_WAIT_ARG
  int32_t mode, savedMode;   // 0 reset, 1 stream, 2 remote, 3 wrap
  uint8_t rate, resolution, flags;
  uint8_t rates[5];
  int32_t nRates;
  uint8_t last[4];           // last answer or packet, for the resend command
  uint32_t lastLength;
  uint8_t more;              // MMORE_TO_SEND
  uint8_t pressedSince, requested;
  int32_t targetX, targetY, wheel;
  uint32_t resync;
  int32_t savedTargetX, savedTargetY;
  uint8_t maxMove;
  int32_t identity;          // reported to the host: 0, 3 or 4
  int32_t physIdentity;      // of the local mouse
  int32_t reportTicks;
  int32_t minReportMs;
  timer_list reportTimer;
};

struct ps2State_t {
  mouse_t mouse;
  emuKbd_t kbd;       // the keyboard the host sees
  emuKbd_t localKbd;  // the real keyboard on the unit
};
extern ps2State_t ps2;

// The operations of the four nodes (fops.cpp).
extern const file_operations ps2Fops;

// ---- interrupt routine and trace (intr.cpp, trace.cpp) ----
void ps2emu_intr(int irq, int softKick);
void traceAdd(uint8_t code, uint8_t value);
int traceUsed();
long trace_fetch(ps2TraceEvent_t* out);
void traceReset();
void traceCheckPt(int port);
extern wait_queue_head_t traceWait;

// ---- port logic (portlogic.cpp) ----
void ps2RxHandle(int port, uint8_t byte, ps2Port_t* p, int mark);
void rxBytesKeyboard(ps2Port_t* p, uint8_t byte);
void ps2KbdMaybeUpdate();
int ps2ReportK(uint8_t byte);
int ps2ReportM(int dx, int dy, int wheel, uint8_t buttons);
void ps2ReportLedChg();
void callIrq();
int ps2Write(ps2Port_t* p, uint8_t byte);
void ps2Append(ps2Port_t* p, uint8_t byte);  // even into a full queue: the oldest byte is lost
void ps2Flush(ps2Port_t* p);
int ps2SendKBytes(const uint8_t* bytes, int n);
int ps2SendMBytes(const uint8_t* bytes, int n);
void ps2MFlush();
int ps2SendPhysMouse(uint8_t byte);
void ps2SetLeds(uint8_t leds);
uint8_t ps2GetLeds();
void ps2Setup();
void ps2Reset();
extern uint8_t pushed;

// ---- thread (thread.cpp) ----
int ps2QueueCmd(uint16_t bits);
int startThread();
void stopThread();

// ---- keyboards (emukbd.cpp) ----
void emukSetup();
void emukReset(emuKbd_t* k);
int emukRxCommands(emuKbd_t* k, uint8_t byte);
void emukPhyStartReset(emuKbd_t* local, const emuKbd_t* emulated, int full);
int emukPhyNextByte(emuKbd_t* local, uint8_t* out);
int emukPhysStateMachine(emuKbd_t* local, uint8_t byte);
uint8_t emukSetLeds(emuKbd_t* local, uint8_t leds);

// ---- mouse (mouse.cpp, physmouse.cpp) ----
void mouseSetup(mouse_t* m);
void mouseReset(mouse_t* m);
void mouseHostRxByte(mouse_t* m, uint8_t byte);
int mouseMoveAbs(mouse_t* m, int x, int y, int wheel, uint8_t buttons);
int mouseMoveRel(mouse_t* m, int dx, int dy, int wheel, uint8_t buttons);
void mouseResync(mouse_t* m, int onlyWhenIdle);
void mouseSetVMode(mouse_t* m, int width, int height);
void mouseUpdateSR(mouse_t* m);
void mouseSetMaxReport(mouse_t* m, int minimumMs);
void sendPacket(mouse_t* m);
void mousePace(mouse_t* m);
void mousePhysRxByte(mouse_t* m, uint8_t byte, int mark);
void mousePhysSetup(mouse_t* m, uint8_t byte, int start);
inline bool isTextMode(const mouse_t* m) { return m->width == 720; }

// ---- the module's own assertion report: logs and goes on ----
void __my_assert(const char* expression, const char* source, const char* function, int line);
#define PS2_ASSERT(expr) ((expr) ? (void)0 : ::ps2emu::__my_assert(#expr, __FILE_NAME__, __func__, __LINE__))

}  // namespace ps2emu
