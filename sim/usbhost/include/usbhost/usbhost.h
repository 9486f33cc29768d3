// The simulated USB host computer: plugged into one usbbus cable, it enumerates
// the device the way an operating system does, checks everything it reads
// against USB 2.0 and HID 1.11, binds class drivers per interface (HID keyboard
// and mouse so far), polls their interrupt endpoints on the host clock, sets
// the keyboard LEDs and appends what it received to a hostInputLog.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "usbbus/usbbus.h"
#include "usbhost/hid_report.h"
#include "usbhost/hostinput.h"

// Where a host that hands its HID interfaces on (as a kernel hands them to
// hiddev) sends them instead of decoding keys and pointers itself. Called
// with the host's lock held: the callbacks must not call back into the host.
struct usbHostHidSink {
  void* ctx;
  // An interface was bound, with its parsed report descriptor.
  void (*bound)(void* ctx, uint8_t interface, const hidReportDescriptor& descriptor);
  // One input report as read (the report-id byte included when ids are used),
  // already checked against the descriptor.
  void (*report)(void* ctx, uint8_t interface, std::span<const uint8_t> report);
  // The interface is gone (device dropped, unplugged or reset).
  void (*released)(void* ctx, uint8_t interface);
};

struct usbHostConfig {
  usbSpeed_t maxSpeed = usbSpeed_t::HIGH;  // HIGH: a USB 2.0 host port; FULL: a 1.1 port
  // false: an operating system (report protocol, reports decoded with the
  // report descriptor); true: a PC BIOS (boot protocol, fixed boot layouts).
  bool bootProtocol = false;
  int screenWidth = 1024;
  int screenHeight = 768;
  // A transaction answered NAK this many times in a row fails as a time-out.
  unsigned nakLimit = 1000;
  // Called between NAK retries with the retry count; nullptr: yield the CPU
  // (so a device served by another thread can catch up).
  void (*nakBackoff)(unsigned naks) = nullptr;
  // After each bus reset the host leaves the device alone this long, in real
  // time, before its next transaction (the reset recovery time of USB 2.0,
  // 10 ms): the device's firmware takes the reset meanwhile, perhaps on
  // another thread when the big lock was busy.
  unsigned resetRecoveryUs = 10000;
  // The host clock in microseconds; nullptr: the kernel layer's jiffies, so
  // the host runs on the simulator's virtual clock in tests.
  uint64_t (*nowUs)(void* ctx) = nullptr;
  void* clockCtx = nullptr;
  hostInputLog* log = nullptr;  // nullptr: hostInputDefaultLog()
  // Whether the host computer is switched on; nullptr: always. Switched off
  // it drives no bus: the device sees a reset that does not end (no address,
  // no configuration) and nothing is polled. Switched on again it
  // enumerates the device afresh. Asked at every poll, without the host's lock.
  bool (*powered)(void* ctx) = nullptr;
  void* powerCtx = nullptr;
  // The size of the host's screen in its current video mode, asked at every
  // poll without the host's lock (ctx is powerCtx); nullptr or false: the
  // size stays as it is. A size fixed with usbHostSetScreen wins until
  // usbHostFollowScreen.
  bool (*screenSize)(void* ctx, int* width, int* height) = nullptr;
  // nullptr: the host decodes HID input itself into `log`; else HID
  // interfaces in report protocol go to the sink.
  const usbHostHidSink* hidSink = nullptr;
};

struct usbEnumEndpoint {
  uint8_t address;     // bit 7: IN
  uint8_t type;        // 0 control, 1 isochronous, 2 bulk, 3 interrupt
  uint16_t maxPacket;  // wMaxPacketSize as read
  uint8_t interval;
};

struct usbEnumInterface {
  uint8_t number, alternate, cls, subclass, protocol;
  std::string driver;  // "hid-keyboard", "hid-mouse", "hid", or "" (no driver bound)
  std::vector<usbEnumEndpoint> endpoints;
  uint16_t reportDescriptorLength = 0;  // HID interfaces
};

// What the last enumeration found. `errors` collects every violation, in the
// order met, as readable sentences ("device descriptor bLength 17 != 18").
struct usbEnumResult {
  bool attached = false;
  bool configured = false;  // SET_CONFIGURATION succeeded
  bool suspended = false;
  usbSpeed_t speed = usbSpeed_t::FULL;
  uint8_t address = 0;
  uint8_t maxPacket0 = 0;
  uint16_t bcdUSB = 0, idVendor = 0, idProduct = 0, bcdDevice = 0;
  uint8_t configurationValue = 0;
  uint8_t configurationAttributes = 0;
  uint16_t languageId = 0;
  std::string manufacturer, product, serial;
  std::vector<usbEnumInterface> interfaces;
  std::vector<std::string> errors;
  unsigned enumerations = 0;  // completed or failed attempts since the host was made
};

struct usbHost;
struct usbHostDeleter {
  void operator()(usbHost* h) const;  // unplugs from its cable first
};
using usbHostPtr = std::unique_ptr<usbHost, usbHostDeleter>;

usbHostPtr usbHostCreate(const usbHostConfig& config);
// Plugs the host port into a cable (nullptr unplugs). A device already
// attached is enumerated at the next usbHostPoll.
void usbHostPlug(usbHost* host, usbCable_t* cable);
// Does whatever is due: handles connect changes (enumerating a new device,
// dropping a gone one), remote wake-up, and polls the interrupt endpoints
// whose interval has passed on the host clock. Never called with the big lock held.
void usbHostPoll(usbHost* host);
// Bus reset and a fresh enumeration, as when the host OS resets a port.
void usbHostReset(usbHost* host);
// Suspends the bus (arming remote wake-up when the configuration offers it)
// or resumes it.
void usbHostSuspend(usbHost* host, bool suspended);
// Fixes the screen size that absolute pointer ranges are scaled to and the
// relative cursor is clamped to, whatever the host's video mode.
void usbHostSetScreen(usbHost* host, int width, int height);
// The screen size follows the host's video mode again (config.screenSize).
void usbHostFollowScreen(usbHost* host);
// The host's lock state as its operating system keeps it: every bound
// keyboard gets the LED output report (now, or when it is next configured).
void usbHostSetLeds(usbHost* host, bool num, bool caps, bool scroll);
usbEnumResult usbHostEnumeration(usbHost* host);
// The enumeration result as text: speed, ids, strings, interfaces, errors.
std::string usbHostEnumText(const usbEnumResult& r);

// The daemon's one host, on the USB device controller model's cable. Loading
// starts a thread that polls every millisecond of real time; unloading stops
// it and unplugs. The host appends to hostInputDefaultLog().
// powered (may be nullptr) tells whether the host computer is switched on,
// screenSize (may be nullptr) the size of its screen in its video mode.
bool usbHostLoad(usbCable_t* cable, std::string* err, bool (*powered)(void* ctx) = nullptr, void* powerCtx = nullptr,
                 bool (*screenSize)(void* ctx, int* width, int* height) = nullptr);
void usbHostUnload();
usbHost* usbHostLoaded();  // nullptr when not loaded

// Control-tool commands, the words after the tool's name:
//   host-input          what the host received since the last call (then cleared)
//   host-enum           the loaded host's enumeration result
//   host-screen WxH     fix the host's screen size; "auto": follow its video mode
//   host-leds N C S     the host's lock LEDs (Num, Caps, Scroll Lock; each 0 or 1)
//   host-disk ...       the host's mass-storage driver (usbhost/hostdisk.h)
// Returns the text to print; errors start with "error: ".
std::string hostInputCommand(std::string_view command, const std::vector<std::string>& args = {});
