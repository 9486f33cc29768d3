// The host object shared by the host's source files: its state, the control
// transfer helper and the class-driver interface.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "usbhost/usbhost.h"

// Standard and HID request codes.
enum : uint8_t {
  REQ_GET_STATUS = 0, REQ_CLEAR_FEATURE = 1, REQ_SET_FEATURE = 3, REQ_SET_ADDRESS = 5,
  REQ_GET_DESCRIPTOR = 6, REQ_SET_CONFIGURATION = 9,
  HID_SET_REPORT = 0x09, HID_SET_IDLE = 0x0A, HID_SET_PROTOCOL = 0x0B,
};
enum : uint8_t {
  DESC_DEVICE = 1, DESC_CONFIGURATION = 2, DESC_STRING = 3, DESC_INTERFACE = 4, DESC_ENDPOINT = 5,
  DESC_DEVICE_QUALIFIER = 6, DESC_OTHER_SPEED = 7, DESC_HID = 0x21, DESC_REPORT = 0x22,
};
enum : uint16_t { FEATURE_ENDPOINT_HALT = 0, FEATURE_DEVICE_REMOTE_WAKEUP = 1 };
enum : uint8_t {
  RT_DEVICE_OUT = 0x00, RT_DEVICE_IN = 0x80, RT_INTERFACE_IN = 0x81, RT_ENDPOINT_OUT = 0x02,
  RT_CLASS_INTERFACE_OUT = 0x21,
};

struct usbSetup {
  uint8_t requestType, request;
  uint16_t value, index, length;
};

enum class ctrlStatus { OK, STALL, TIMEOUT, NO_ANSWER, PROTOCOL };
struct ctrlResult {
  ctrlStatus status;
  size_t length = 0;  // data-stage bytes moved
  std::string error;  // "NAME: what went wrong", empty when OK
};

struct usbHost;

// A class driver's hold on one interface of the configured device.
struct usbBoundInterface {
  virtual ~usbBoundInterface() = default;
  virtual void poll(usbHost& h, uint64_t nowUs) = 0;
  // The device is going away: give back whatever the host still holds (keys, buttons).
  virtual void release(usbHost& h) = 0;
  virtual void ledsChanged(usbHost&) {}
  virtual void resumed(uint64_t) {}
};

struct usbHost {
  usbHostConfig cfg;
  hostInputLog* log = nullptr;

  // Serialises everything below; held while the host talks to the device.
  std::mutex lock;
  usbCable_t* cable = nullptr;
  usbHostPort_t hostPort{};
  // Set by the device's callbacks (which may run in its interrupt context):
  // counters only, acted on at the next poll.
  std::atomic<unsigned> connectChanges{0};
  std::atomic<unsigned> wakeups{0};
  unsigned connectChangesSeen = 0, wakeupsSeen = 0;
  bool connectionUnknown = true;  // look at the cable at the next poll
  bool switchedOff = false;       // the host computer is off: the bus is held in reset

  usbEnumResult result;
  uint8_t address = 0;      // where the device answers now
  uint16_t maxPacket0 = 64; // EP0 packet size in use
  uint8_t lastAddress = 0;  // the address given at the last enumeration
  bool remoteWakeArmed = false;
  std::vector<std::unique_ptr<usbBoundInterface>> bound;

  // The host computer's own input state, shared by all its input devices.
  int screenWidth = 1024, screenHeight = 768;
  bool screenFixed = false;  // set by usbHostSetScreen: the video mode no longer counts
  int cursorX = 512, cursorY = 384;
  uint32_t pointerButtons = 0;  // X11 mask last logged
  bool ledNum = false, ledCaps = false, ledScroll = false;
};

uint64_t hostNow(const usbHost& h);
void hostError(usbHost& h, std::string message);
const usbDevicePort_t* hostDevice(const usbHost& h);  // nullptr when nothing is plugged

// One control transfer to the device's current address on endpoint 0: IN
// data into `in` (its size is wLength), OUT data from `out`, or neither.
// The error text starts with `name`.
ctrlResult hostControl(usbHost& h, const usbSetup& s, std::span<uint8_t> in, std::span<const uint8_t> out,
                       const std::string& name);

// Enumerates the attached device from a bus reset on; false when it could not
// be configured (the reasons are in h.result.errors).
bool hostEnumerate(usbHost& h);
// Lets go of every bound interface (releasing held input) and forgets the device.
void hostDropDevice(usbHost& h);

// A lock key went down: the host flips that LED and tells every keyboard.
enum class hostLock { NUM, CAPS, SCROLL };
void hostToggleLock(usbHost& h, hostLock which);
