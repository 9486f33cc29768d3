// Input injection: remote key and pointer events into the host through the
// USB emulation driver or the PS/2 host ports, and the host's LED and link
// state. The state record lives in memory that every server process shares.
#pragma once
#include <cstddef>
#include <cstdint>

#include "hw/vmode.h"

struct session_t;

// The input state of one console. It is bytes 196..251 of the screen status
// file, so its layout is a file format (native byte order).
struct indevState_t {
  uint32_t reserved0;
  uint8_t leds;              // host LEDs, HID order: bit 0 Num, 1 Caps, 2 Scroll Lock
  uint8_t notReady;          // 1 when no host uses the emulated keyboard or mouse
  uint8_t usbMouseAbsolute;  // the host runs the emulated USB mouse in absolute mode
  uint8_t usbActive;         // the host has configured the emulated USB device
  uint8_t reserved8[2];
  uint8_t localLockout;      // lockout last reported to the local console
  uint8_t hostAlive;
  int32_t locale;            // keyboard locale (kbdLocale)
  uint8_t scanSet;           // PS/2 scan-code set the host uses (2 after set-up)
  uint8_t reserved17[19];
  int32_t lastX;             // last touch or lightpen position
  int32_t lastY;
  int32_t maxX;              // screen width - 1
  int32_t maxY;              // screen height - 1
  uint8_t lightpen;          // lightpen relay enabled
  uint8_t reserved53[3];
};
static_assert(sizeof(indevState_t) == 56, "indevState_t is part of the screen status file");
static_assert(offsetof(indevState_t, leds) == 4 && offsetof(indevState_t, notReady) == 5 &&
                  offsetof(indevState_t, usbMouseAbsolute) == 6 && offsetof(indevState_t, usbActive) == 7 &&
                  offsetof(indevState_t, localLockout) == 10 && offsetof(indevState_t, hostAlive) == 11 &&
                  offsetof(indevState_t, locale) == 12 && offsetof(indevState_t, scanSet) == 16 &&
                  offsetof(indevState_t, lastX) == 36 && offsetof(indevState_t, lastY) == 40 &&
                  offsetof(indevState_t, maxX) == 44 && offsetof(indevState_t, maxY) == 48 &&
                  offsetof(indevState_t, lightpen) == 52,
              "indevState_t field offsets");

// RFB pointer buttons.
inline constexpr int RFB_BUTTON_LEFT = 0x01;
inline constexpr int RFB_BUTTON_MIDDLE = 0x02;
inline constexpr int RFB_BUTTON_RIGHT = 0x04;
inline constexpr int RFB_WHEEL_UP = 0x08;
inline constexpr int RFB_WHEEL_DOWN = 0x10;

// Descriptors of "/dev/ps2/0".."/dev/ps2/3" (-1 until indevSelect); every
// PS/2 request goes through port 0, scan-code bytes to port 2.
extern int indevPs2Fd[4];
// Descriptor of "/dev/usbemu", -1 when it could not be opened. It stays open
// for the virtual disk even when USB keyboard and mouse are switched off.
extern int indevUsbFd;
// 1 when the emulated USB keyboard and mouse serve the host (device open and
// not switched off by ukmDisable).
extern int indevUsbInput;

// How long one write of scan-code bytes may wait for a full host keyboard
// port to take them.
inline constexpr int INDEV_HOST_PORT_WAIT_MS = 2000;

// All functions take the state first; 0 on success, -1 on failure (after
// perror naming the failing request) unless stated.

// Zero-fills the state, scan-code set 2. instance must be 0.
void indevSetup(indevState_t* state, int instance);
// Start-up, in the main process before any fork: touch screen and lightpen,
// hello to the local console, the PS/2 nodes (missing ones end the process),
// the keyboard locale, the USB node with the unit's identity and options,
// connecting the USB device, and a first indevPoll. index must be 0. A second
// call replaces the descriptors of the first. Returns 0.
int indevSelect(indevState_t* state, int index);
// Closes the descriptors and the local-console pipe.
void indevClose();

// One key press (down 1) or release (down 0): through USB when the host uses
// the USB keyboard, else as scan-code bytes of the host's set on the host
// keyboard port. -1 when the keysym has no code or the bytes could not all
// be written.
int indevHandleVNCKey(indevState_t* state, int down, uint32_t keysym);
// One absolute pointer event in screen pixels; buttons in RFB order.
int indevHandleVNCMouse(indevState_t* state, int buttons, int x, int y);
// Refreshes LEDs and link state from the drivers.
int indevPoll(indevState_t* state);
// Asks the mouse emulation to resynchronise (mode non-zero: only when no
// button is involved): USB when active and it succeeds, else PS/2.
int indevResync(indevState_t* state, int mode);
// Restarts the PS/2 emulations and unplugs and replugs the USB device.
int indevRecover(indevState_t* state);
// The host's screen changed: its size to both mouse emulations (never a size
// of 0 or less: the drivers then keep the previous one), and the mode and
// video status to the local console.
int indevSetScreenXY(indevState_t* state, const vmode_t* mode, int32_t videoStatus);
// Where the PS/2 mouse emulation believes the host pointer is; buttons may be null.
int indevGetMousePos(indevState_t* state, int* buttons, int* x, int* y);
// Stores the lockout and tells the local console, with the controlling
// session (null for none).
int indevLocalLockout(indevState_t* state, int on, const session_t* uses);
// Asks the local console to grant control to this session (sent twice at
// most; the answer comes through the session's slot).
int indevAskForControl(indevState_t* state, const session_t* uses);
// The board has a single video source: does nothing, returns 0.
int indevSelectADCSource(indevState_t* state, int source);

