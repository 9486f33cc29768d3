// The local console's process-wide state and the functions its parts call
// on one another: local input routing, the OSD chip link and set-up button,
// the local-console pipe server, and the OSD keys.
#pragma once
#include <cstdint>

#include "indev/lcpipe.h"
#include "keymap/keytables.h"

// ---- Local input routing ----
struct localconInput {
  bool usbMode = true;       // the host uses the emulated USB keyboard or mouse
  bool usbOff = false;       // ukmDisable set, or no /dev/usbemu
  bool inputBlocked = false; // the OSD is open or a blocking lock-out is active
  bool touch = false;        // touchCal defined: local pointer movement is relayed
  int usbFd = -1;            // /dev/usbemu
  int kbdFd = -1;            // /dev/ps2/0, local keyboard
  int mouseFd = -1;          // /dev/ps2/1, local mouse
  int hostKbdFd = -1;        // /dev/ps2/2, host keyboard port
  uint8_t usbLeds = 0xFF;    // last host LEDs seen from usbemu (HID order)
  uint8_t ps2Leds = 0xFF;    // last emulated-keyboard LEDs seen from ps2emu (PS/2 order)
  bool warnedScanSet = false;
};
extern localconInput lcInput;

void puSetup();
void husbSetup();
void updateForwarding();
void processKeys(int fd, void* arg);
void processMouse(int fd, void* arg);
void processUsbLeds(int fd, void* arg);
void usbStatusTick(void* arg);
void husbKeyboard(int usage, int down, const ks2knEntry_t* row);
void husbRelMouse(int dx, int dy, int wheel, uint8_t buttons);
void husbAbsMouse(int x, int y, int wheel, uint8_t buttons);

// ---- The OSD chip link, set-up button, open and close ----
struct localconOsd {
  int i2cFd = -1;
  int vexaFd = -1;
  bool linkUp = false;
  bool open = false;
  volatile uint8_t openRequests = 0;  // counted by the signal handler and the hot key
  int buttonHeld = 0;
  int64_t loginTimeMs = 0;            // the set-up button counts as a login for 60 s
  bool bootUntouched = true;
  bool setupKey = false;              // the Scroll Lock hot key is on
  int64_t lastScrollReleaseMs = 0;    // reference of the hot key, 0 = none
};
extern localconOsd lcOsd;

void localconSetup();
void myCommSend(const uint8_t* packet, int length);
void myOSDEnable(int chan, int on);
void osdOpen();
void osdClose();
void setupButtonTick(void* arg);
void bootOsdAutoClose(void* arg);
// From pipe message 4 (mode given) or from the screen status file (mode null).
void videoModeChange(const vmode_t* mode, int32_t status);

// Offers a local key to the OSD: 1 when the OSD took it.
int osdKey(uint32_t keysym, int down, int repeat);

// ---- The local-console pipe server ----
void osdPipeSetup();
void osdPipeAccept(int fd, void* arg);
void osdPipeRead(int fd, void* arg);
void sendStatusMsg();
void sendPointerMsg(int dx, int dy, int wheel, uint8_t buttons);
extern int pipeClient;

// ---- What later parts of the local console provide ----
bool lockoutIsActive();
bool lockoutBlocksInput();
void lockoutRedraw();
bool lockoutNotice();  // the lock-out is shown as the full notice
void lockoutSet(int on, int32_t session);
void lockoutSetVideo(int width, int height);
void a4cAsk(int32_t session);
void osdShowMenus();
void osdMenuButton();
void osdScreenKey(uint32_t keysym, int down, int repeat);
void osdAutoRepeatReset();
void osdAutoRepeatTick();
void osdTick(void* arg);
void osdBootScreen(int erased);
void lightpenSetup();
void lightpenMoveTo(int x, int y, int buttons);
void lightpenSetVideo(const vmode_t& mode);
