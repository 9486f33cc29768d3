// Inside the PS/2 model: the port words, the host computer's keyboard and
// mouse drivers, the local devices. All of it is guarded by the big lock.
#pragma once
#include <deque>
#include <vector>

#include "ksvc/ksvc.h"
#include "ps2dev/ps2model.h"
#include "usbhost/hostinput.h"

inline constexpr int PS2M_PORTS = 4;
inline constexpr int SLOTS_PER_JIFFY = 10;  // one byte per millisecond

// One port word of the FPGA and its two wires.
struct ps2PortState {
  bool rxFull = false;
  uint8_t rx = 0;
  bool rxMark = false;
  bool txBusy = false;
  uint8_t tx = 0;
  bool txError = false;
  bool held = false;                          // the far side holds the line
  struct pending { uint8_t byte; bool burst; };
  std::deque<pending> incoming;               // bytes the far side is sending
  int idleSlots = 100;                        // slots since the line last carried a byte
};

// The host's exchange engine: one command at a time, each byte acknowledged.
struct hostExchangeEngine {
  std::deque<ps2HostExchange> queued;
  std::vector<ps2HostExchange> log;           // every exchange, the current one last
  struct active {
    bool busy = false;
    std::vector<uint8_t> bytes;
    int extra = 0;
    size_t next = 0;                          // next byte to send
    int resends = 0;
    bool waitingAck = false;
    int extraLeft = 0;
    unsigned long deadline = 0;
  } cur;
};

struct hostKeyboard {
  hostExchangeEngine engine;
  std::vector<ps2WireByte> wire;
  int scanSet = 2;
  bool e0 = false, f0 = false;
  std::vector<uint8_t> e1;                    // bytes of a Pause sequence
  uint8_t leds = 0;                           // PS/2 bits the host last set
  std::vector<uint8_t> down;                  // usages held, for auto-repeat filtering
};

struct hostMouse {
  hostExchangeEngine engine;
  std::vector<ps2WireByte> wire;
  int identity = 0;
  bool streaming = false;
  std::vector<uint8_t> packet;
  ps2HostPointer pointer{};
};

struct localKeyboard {
  bool plugged = true;
  int scanSet = 2;
  uint8_t leds = 0;
  bool enabled = true;
  int argFor = 0;                             // command waiting for its argument
  uint8_t lastSent[3] = {};
  int lastLength = 0;
  int answerResend = 0;
  int batCountdown = -1;                      // jiffies until the self-test answer
  std::vector<ps2WireByte> wire;
};

struct localMouse {
  bool plugged = true;
  int capability = 3;
  int identity = 0;
  bool enabled = false;
  int rate = 100, resolution = 2;
  bool scaling21 = false;
  bool remote = false, wrap = false;
  int argFor = 0;
  std::vector<uint8_t> rates;
  std::vector<uint8_t> last;
  int batCountdown = -1;
  std::vector<ps2WireByte> wire;
};

struct ps2Model {
  fpgaModel* fpga = nullptr;
  ps2ModelConfig cfg;
  hostInputLog* log = nullptr;
  ps2PortState ports[PS2M_PORTS];
  bool loopback = false;
  bool hostPresent = true;
  bool hostWasRunning = true;                 // at the last tick: a switch-off resets the host's drivers
  bool hostBooting = false;                   // powered on; its drivers start at hostBootDone
  unsigned long hostBootDone = 0;
  int screenWidth = 0, screenHeight = 0;      // fixed screen size, 0: the video mode's
  hostKeyboard hostKbd;
  hostMouse hostMs;
  localKeyboard kbd;
  localMouse mouse;
  timer_list tick;
};

// ports.cpp
// The host computer is on its cables and switched on: it clocks the lines.
bool hostRunning(const ps2Model* m);
void portSend(ps2Model* m, int port, uint8_t byte, bool burst);  // the far side starts sending a byte
void portsTick(ps2Model* m);

// host.cpp: the host side of the host cables
void hostScreen(const ps2Model* m, int* width, int* height);  // the size its pointer lives on
void hostFromUnit(ps2Model* m, int port, uint8_t byte);
void hostTick(ps2Model* m);


// local_devices.cpp
void localFromUnit(ps2Model* m, int port, uint8_t byte);
void localTick(ps2Model* m);
bool localPresent(const ps2Model* m, int port);

// scancodes.cpp: reference scan codes of the keyboard page, from the public
// PC/AT tables (one row per usage, sets 1, 2 and 3; 0 = none).
struct scanCodeRow {
  uint8_t usage;
  uint16_t set1, set2, set3;
};
const scanCodeRow* scanCodeOfUsage(uint8_t usage);
// The usage of a (prefix, code) in a set, or 0. Break and SysRq map to Pause
// and Print Screen; codes that are no key (fake Shifts) give 0.
uint8_t usageOfScanCode(int set, bool e0, uint8_t code);
bool isFakeShift(int set, uint8_t code);  // after an E0 prefix
