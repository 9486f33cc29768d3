// The USB cable between the simulated host and a simulated device controller,
// at the level of USB transactions. The device side (a controller model) is
// an object with these operations; the host side drives them. All calls are
// made with the board's big lock NOT held; the device takes it itself.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

enum class usbSpeed_t : uint16_t { FULL = 12, HIGH = 480 };  // Mbit/s

// Handshake of one transaction, as on the wire.
enum class usbHandshake_t : uint8_t {
  ACK,    // data accepted (OUT/SETUP) or delivered (IN)
  NAK,    // endpoint not ready: try again later
  STALL,  // endpoint halted or request not supported
  NONE,   // no answer at all (device detached, not addressed, bad endpoint)
};

struct usbInResult_t {
  usbHandshake_t handshake;
  size_t length;  // bytes placed in the caller's buffer when ACK
};

// One device as seen from the cable. Addresses: the device answers only its
// current address (0 after a bus reset). Endpoint numbers 0..15; direction is
// implied by the call.
struct usbDevicePort_t {
  void* device;
  // Pull-up state: true when the device has connected (soft-connect).
  bool (*attached)(void* device);
  // Bus reset with the speed the host negotiated (HIGH only when the device
  // signals high-speed capability; the host decides).
  void (*busReset)(void* device, usbSpeed_t speed);
  bool (*highSpeedCapable)(void* device);
  void (*suspend)(void* device, bool suspended);
  // SETUP stage: always 8 bytes, always to endpoint 0.
  usbHandshake_t (*setup)(void* device, uint8_t address, const uint8_t packet[8]);
  // IN token: up to maxPacket bytes into buffer.
  usbInResult_t (*in)(void* device, uint8_t address, uint8_t endpoint, std::span<uint8_t> buffer);
  // OUT token with data (may be empty: zero-length packet).
  usbHandshake_t (*out)(void* device, uint8_t address, uint8_t endpoint, std::span<const uint8_t> data);
};

// The host side registers itself to be told when a device connects or
// disconnects (pull-up change) and when the device raises remote wake-up.
struct usbHostPort_t {
  void* host;
  void (*connectChanged)(void* host, bool attached);
  void (*remoteWakeup)(void* host);
};

// One cable per controller: the model plugs its device port in, the host its
// host port. Either may be null (nothing plugged).
struct usbCable_t {
  const usbDevicePort_t* devicePort = nullptr;
  const usbHostPort_t* hostPort = nullptr;
};
