// The FPGA's four PS/2 port words and what is wired to them: a simulated host
// computer's PS/2 controller on the host cables (keyboard and mouse driver of
// the host's operating system), a keyboard and a mouse plugged into the unit's
// local sockets, and a loopback wiring of host ports into local ports for self
// tests. Each port carries one byte per millisecond on the ksvc clock. What
// the host received goes to the shared host-input log.
//
// Every function takes the big lock itself; none may be called from inside a
// port callback.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ps2Model;
struct fpgaModel;
struct hostInputLog;

struct ps2ModelConfig {
  bool localKeyboard = true;        // a keyboard is plugged into the unit
  bool localMouse = true;           // a mouse is plugged into the unit
  int localMouseIdentity = 3;       // what it can become: 0 standard, 3 wheel, 4 five-button
  bool hostPresent = true;          // the host computer is connected and running
  int hostWidth = 0;                // the host's screen, for its pointer; 0: its video mode's size
  int hostHeight = 0;
  bool hostAutoLeds = true;         // the host sets its keyboard LEDs when a lock key goes down
  // The host's operating system sets up its keyboard and mouse (reset, the
  // wheel knock, mouse enabled) a second after each power-on, and after the
  // model starts with the host running; false: only the commands below do.
  bool hostStartsDrivers = false;
  hostInputLog* log = nullptr;      // nullptr = hostInputDefaultLog()
};

// Ports in the driver's numbering.
enum : int { PS2M_LOCAL_KBD = 0, PS2M_LOCAL_MOUSE = 1, PS2M_HOST_KBD = 2, PS2M_HOST_MOUSE = 3 };

// Creates the model and serves the FPGA's port words (fpgaSetPs2Ports); its
// clock runs on a ksvc timer. One model per FPGA.
ps2Model* ps2ModelCreate(fpgaModel* fpga, const ps2ModelConfig& cfg = {});
void ps2ModelDestroy(ps2Model* m);

// ---- ports ----
// The far side holds the port's line (the host inhibits, a jammed device):
// the unit cannot send on it. Releasing raises the interrupt.
void ps2PortHoldLine(ps2Model* m, int port, bool held);
// Host ports wired into local ports (host keyboard <-> local keyboard, host
// mouse <-> local mouse) instead of the host and the local devices.
void ps2SetLoopback(ps2Model* m, bool on);
bool ps2Loopback(const ps2Model* m);

// One byte as the far side of a port saw it, with the jiffy it arrived.
struct ps2WireByte {
  uint8_t byte;
  unsigned long when;
};

// ---- the host computer ----
// One command exchange of the host with the emulated device: the bytes it
// sent, the bytes that answered, and whether the answer was complete.
struct ps2HostExchange {
  std::vector<uint8_t> sent;
  std::vector<uint8_t> answer;
  bool ok = false;
  bool done = false;
};
// Queues a command (the host sends one at a time, each byte after the
// previous one was acknowledged): the command bytes and how many bytes follow
// the last acknowledge (reset: 1 for a keyboard, 2 for a mouse).
void ps2HostKbdCommand(ps2Model* m, std::vector<uint8_t> bytes, int extra = 0);
void ps2HostMouseCommand(ps2Model* m, std::vector<uint8_t> bytes, int extra = 0);
// Common commands: keyboard reset (FF), LEDs (ED, PS/2 bits), scan set (F0 n);
// mouse reset, the knock for identity 3 (200, 100, 80) or 4 (200, 200, 80)
// followed by identify, sample rate, enable.
void ps2HostKbdReset(ps2Model* m);
void ps2HostKbdSetLeds(ps2Model* m, uint8_t ps2Leds);
void ps2HostKbdSetScanSet(ps2Model* m, int set);
void ps2HostMouseReset(ps2Model* m);
void ps2HostMouseKnock(ps2Model* m, int identity);
void ps2HostMouseSetRate(ps2Model* m, int rate);
void ps2HostMouseEnable(ps2Model* m);
// Exchanges so far (done or not), oldest first.
std::vector<ps2HostExchange> ps2HostKbdExchanges(const ps2Model* m);
std::vector<ps2HostExchange> ps2HostMouseExchanges(const ps2Model* m);
// Every byte the host received on each cable.
std::vector<ps2WireByte> ps2HostKbdWire(const ps2Model* m);
std::vector<ps2WireByte> ps2HostMouseWire(const ps2Model* m);
// The scan set the host decodes with (it follows its own F0 commands).
int ps2HostScanSet(const ps2Model* m);
// The host's pointer: position on its screen, buttons (device order), the
// mouse identity it negotiated, packets decoded and their arrival jiffies.
struct ps2HostPointer {
  int x, y;
  uint8_t buttons;
  int identity;
  std::vector<unsigned long> packetTimes;
  std::vector<std::vector<uint8_t>> packets;
};
ps2HostPointer ps2HostMouse(const ps2Model* m);
void ps2HostMouseWarp(ps2Model* m, int x, int y);  // the host moved its pointer itself
// Fixes the host's screen size for its pointer; 0, 0: its video mode's size again.
void ps2SetHostScreen(ps2Model* m, int width, int height);
void ps2SetHostPresent(ps2Model* m, bool present);

// ---- the local keyboard and mouse ----
// Presses (down) or releases a key by HID usage in the keyboard's current scan set.
// -1 when the key has no code in that set or no keyboard is plugged in.
int ps2LocalKey(ps2Model* m, uint16_t usage, bool down);
// dy positive downward (screen direction); buttons in device order (bit 0 left,
// 1 right, 2 middle, 3 and 4 side). -1 when the mouse is not plugged in or not
// enabled by the unit.
int ps2LocalMouseMove(ps2Model* m, int dx, int dy, uint8_t buttons, int wheel = 0);
void ps2PlugLocalKeyboard(ps2Model* m, bool plugged);  // plugging in announces AA
void ps2PlugLocalMouse(ps2Model* m, bool plugged);      // plugging in announces AA 00
// The next n command bytes the local keyboard receives are answered FE.
void ps2LocalKbdAnswerResend(ps2Model* m, int n);
// Command bytes the local devices received, and the keyboard's state.
std::vector<ps2WireByte> ps2LocalKbdWire(const ps2Model* m);
std::vector<ps2WireByte> ps2LocalMouseWire(const ps2Model* m);
struct ps2LocalKbdState {
  int scanSet;
  uint8_t leds;  // PS/2 bits
  bool enabled;
};
ps2LocalKbdState ps2LocalKbd(const ps2Model* m);
struct ps2LocalMouseState {
  bool enabled;
  int identity;
  int rate;
  int resolution;
};
ps2LocalMouseState ps2LocalMouse(const ps2Model* m);

// ---- the board simulator: model + the ps2emu module ----
// Creates the model on fpgaCurrent() and loads "ps2emu". 0, or a negative errno
// with nothing left loaded (-EEXIST when loaded, -ENODEV without an FPGA, the
// module's result when it does not start).
int ps2SimLoad(const ps2ModelConfig& cfg = {});
void ps2SimUnload();
ps2Model* ps2SimModel();
// Virtual clock: waits until the driver's thread sleeps, then moves time on
// jiffy by jiffy, letting the thread settle after each one.
void ps2SimSettle();
void ps2SimAdvance(unsigned long jiffiesToRun);

// Control-tool commands, each returning its reply text (0 ok, -1 with the
// error in *reply):
//   local-key KEYNAME [down|up]    press and release (or one of them); KEYNAME as
//                                  the host-input log names keys ("A", "ENTER")
//   local-mouse DX DY BUTTONS      a move of the local mouse (DY down)
//   ps2 loopback on|off
//   ps2 unplug kbd|mouse, ps2 plug kbd|mouse
//   ps2 host reset|leds N|set N|knock N|enable|present on|off
//   ps2 hold PORT on|off
//   ps2 wire kbd|mouse             every byte the host received on that cable
//                                  and its jiffy, one "hex@jiffy" a line
//   ps2 state
int ps2Control(std::string_view line, std::string* reply);
std::string ps2StateText();
