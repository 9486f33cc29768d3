// The bridge's state and the transfers it carries out on the cable, shared
// by the protocol side (bridge.cpp) and the transaction side (transfers.cpp).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <usbredirparser.h>
}

#include "usbredir/usbredir.h"

constexpr int ENDPOINTS = 32;  // usbredir's endpoint index: OUT 0..15, IN 16..31
constexpr uint8_t OUR_ADDRESS = 1;
// A control stage NAKed for this long fails as a time-out, as a host
// controller's would.
constexpr auto CONTROL_LIMIT = std::chrono::seconds(5);
// After a bus reset a host leaves the device alone this long (USB 2.0 TRSTRCY).
constexpr auto RESET_RECOVERY = std::chrono::milliseconds(10);
// A device attached but not answering its descriptors is read again after this.
constexpr auto RETRY_CONNECT = std::chrono::milliseconds(500);

inline int epIndex(uint8_t endpoint) { return ((endpoint & 0x80) >> 3) | (endpoint & 0x0F); }

struct bulkTransfer {
  uint64_t id;
  uint8_t endpoint;
  uint32_t length;             // IN: bytes asked for; OUT: data.size()
  std::vector<uint8_t> data;   // OUT: what to send; IN: what came so far
  size_t sent = 0;             // OUT progress
  bool zeroLengthSent = false;
};

enum class ctlStatus : uint8_t {
  OK = usb_redir_success, STALL = usb_redir_stall, TIMEOUT = usb_redir_timeout, IOERROR = usb_redir_ioerror,
  BABBLE = usb_redir_babble,
};

struct usbRedirBridge {
  usbRedirConfig cfg;
  usbCable_t* cable = nullptr;
  usbHostPort_t hostPort{};
  // Detaches the model told of (from its own thread, perhaps late): each one
  // ends the device's session with the guest. A late attach changes nothing.
  std::atomic<unsigned> detaches{0};
  unsigned detachesSeen = 0;

  int listenFd = -1;
  int peerFd = -1;
  int wakeFd[2] = {-1, -1};  // a byte wakes the loop: stop, port change
  usbredirparser* parser = nullptr;
  bool helloSeen = false;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<int> wantedSpeed{static_cast<int>(usbSpeed_t::HIGH)};

  // The device as the bridge left it.
  bool reported = false;  // device_connect sent, no disconnect since
  // A device that could not be read is tried again no sooner than this.
  std::chrono::steady_clock::time_point nextConnectTry{};
  usbSpeed_t speed = usbSpeed_t::FULL;
  uint8_t address = 0;
  uint16_t maxPacket0 = 8;
  uint8_t configuration = 0;
  uint8_t deviceDescriptor[18] = {};
  std::vector<uint8_t> configDescriptor;
  uint8_t epType[ENDPOINTS] = {};
  uint16_t epMaxPacket[ENDPOINTS] = {};
  bool interruptReceiving[ENDPOINTS] = {};
  std::deque<bulkTransfer> bulk[ENDPOINTS];
  uint64_t nextInterruptId = 1;

  std::mutex stateLock;  // guards the counters and the text below for usbRedirStateText
  unsigned long controls = 0, bulks = 0, interrupts = 0, failures = 0, resets = 0, connects = 0, disconnects = 0;
  std::string lastFailure;
  long slowestControlMs = 0;  // the longest a control transfer took the device
  std::string peerVersion;
  std::string descriptorsHex;  // the device and configuration descriptors last reported
  std::string speedText = "none";
};


const usbDevicePort_t* bridgeDevice(usbRedirBridge& b);
// Logs a failure and counts it in the state text.
void noteFailure(usbRedirBridge& b, const std::string& what);
// The usbredir status of a transaction's handshake (NAK past the limit: time-out).
ctlStatus statusOf(usbHandshake_t hs);

// Retries one transaction while it is NAKed, for at most CONTROL_LIMIT. The
// device is served by the driver's own threads: after a few quick retries
// the bridge sleeps a little between tries, so that on a busy machine it
// does not take the CPU those threads need to answer.
template <class Transaction>
usbHandshake_t untilNotNaked(Transaction&& t) {
  const auto deadline = std::chrono::steady_clock::now() + CONTROL_LIMIT;
  for (unsigned tries = 0;; ++tries) {
    const usbHandshake_t hs = t();
    if (hs != usbHandshake_t::NAK || std::chrono::steady_clock::now() > deadline) return hs;
    if (tries < 32)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// One control transfer at the bridge's address: SETUP, data stage, status
// stage. IN data goes to `in` (resized to what came).
ctlStatus control(usbRedirBridge& b, const uint8_t setup[8], std::vector<uint8_t>* in, const uint8_t* out,
                  size_t outLength);
ctlStatus standardRequest(usbRedirBridge& b, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                          uint16_t length, std::vector<uint8_t>* in);
// Moves the first transfer of each bulk endpoint on until it is NAKed or done,
// answering the peer for each one done. True when any packet moved.
bool serviceBulk(usbRedirBridge& b);
// Polls the interrupt IN endpoints the guest receives from; what they give
// goes to the peer at once. True when any packet moved.
bool serviceInterrupts(usbRedirBridge& b);
