// Test fixture of the driver tests: the controller model and the usbemu
// module loaded on the virtual clock, /dev/usbemu opened in-process, and a
// small scripted USB host that talks to the model through usbbus.h the way
// a host controller would (SETUP, IN and OUT transactions, NAKs retried).
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ksvc/irq.h"
#include "ksvc/ksvc.h"
#include "usbdev/usbemu_sim.h"
#include "usbemu/usbemu.h"

namespace usbtest {

using bytes = std::vector<uint8_t>;

enum class outcome { OK, STALL, TIMEOUT, NO_ANSWER };

inline const char* outcomeName(outcome o) {
  switch (o) {
    case outcome::OK: return "OK";
    case outcome::STALL: return "STALL";
    case outcome::TIMEOUT: return "TIMEOUT";
    case outcome::NO_ANSWER: return "NO_ANSWER";
  }
  return "?";
}

struct controlResult {
  outcome result = outcome::TIMEOUT;
  bytes data;                  // the data stage (control reads)
  std::vector<size_t> packets; // sizes of the data packets received
};

// A host controller reduced to what the tests need. NAKs are retried a fixed
// number of times (a real host retries for a time); running out is a timeout.
struct scriptedHost {
  static constexpr int NAK_RETRIES = 50;

  const usbDevicePort_t* port = nullptr;
  uint8_t address = 0;
  usbSpeed_t speed = usbSpeed_t::HIGH;

  void reset(usbSpeed_t s) {
    speed = s;
    address = 0;
    port->busReset(port->device, s);
  }

  controlResult control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                        const bytes& out = {}) {
    controlResult r;
    const uint8_t setup[8] = {type,
                              request,
                              static_cast<uint8_t>(value),
                              static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(index),
                              static_cast<uint8_t>(index >> 8),
                              static_cast<uint8_t>(length),
                              static_cast<uint8_t>(length >> 8)};
    usbHandshake_t h = port->setup(port->device, address, setup);
    if (h != usbHandshake_t::ACK) {
      r.result = outcome::NO_ANSWER;
      return r;
    }
    if (type & 0x80) {
      // Data stage: IN until a short packet or the requested length.
      while (r.data.size() < length) {
        uint8_t buf[64];
        usbInResult_t in = retryIn(0, std::span<uint8_t>(buf, sizeof buf));
        if (in.handshake != usbHandshake_t::ACK) return fail(r, in.handshake);
        r.packets.push_back(in.length);
        r.data.insert(r.data.end(), buf, buf + in.length);
        if (in.length < 64) break;
      }
      // Status stage: an empty OUT.
      h = retryOut(0, {});
      if (h != usbHandshake_t::ACK) return fail(r, h);
    } else {
      for (size_t at = 0; at < out.size(); at += 64) {
        size_t n = std::min<size_t>(64, out.size() - at);
        h = retryOut(0, std::span<const uint8_t>(out.data() + at, n));
        if (h != usbHandshake_t::ACK) return fail(r, h);
      }
      // Status stage: an empty IN.
      uint8_t buf[64];
      usbInResult_t in = retryIn(0, std::span<uint8_t>(buf, sizeof buf));
      if (in.handshake != usbHandshake_t::ACK) return fail(r, in.handshake);
      if (in.length != 0) return fail(r, usbHandshake_t::STALL);
    }
    r.result = outcome::OK;
    return r;
  }

  controlResult getDescriptor(uint8_t type, uint8_t index, uint16_t length, uint16_t wIndex = 0) {
    return control(type == 0x21 || type == 0x22 ? 0x81 : 0x80, 6, static_cast<uint16_t>(type << 8 | index), wIndex,
                   length);
  }

  // Standard enumeration: device descriptor, address, descriptors, configuration 1.
  bool enumerate(usbSpeed_t s, uint8_t newAddress = 5) {
    reset(s);
    if (getDescriptor(1, 0, 64).result != outcome::OK) return false;
    if (control(0x00, 5, newAddress, 0, 0).result != outcome::OK) return false;
    address = newAddress;
    if (getDescriptor(1, 0, 18).result != outcome::OK) return false;
    controlResult header = getDescriptor(2, 0, 9);
    if (header.result != outcome::OK || header.data.size() != 9) return false;
    if (getDescriptor(2, 0, static_cast<uint16_t>(header.data[2] | header.data[3] << 8)).result != outcome::OK)
      return false;
    return control(0x00, 9, 1, 0, 0).result == outcome::OK;
  }

  // One interrupt IN poll: the packet, or nothing on NAK.
  std::optional<bytes> poll(uint8_t endpoint) {
    uint8_t buf[64];
    usbInResult_t in = port->in(port->device, address, endpoint, std::span<uint8_t>(buf, sizeof buf));
    if (in.handshake != usbHandshake_t::ACK) return std::nullopt;
    return bytes(buf, buf + in.length);
  }

  // Every packet the endpoint has queued, in order.
  std::vector<bytes> drain(uint8_t endpoint) {
    std::vector<bytes> all;
    for (int i = 0; i < 1000; i++) {
      auto p = poll(endpoint);
      if (!p) break;
      all.push_back(*p);
    }
    return all;
  }

 private:
  static controlResult fail(controlResult& r, usbHandshake_t h) {
    r.result = h == usbHandshake_t::STALL ? outcome::STALL
               : h == usbHandshake_t::NONE ? outcome::NO_ANSWER
                                            : outcome::TIMEOUT;
    return r;
  }
  usbInResult_t retryIn(uint8_t endpoint, std::span<uint8_t> buf) {
    usbInResult_t in{usbHandshake_t::NAK, 0};
    for (int i = 0; i < NAK_RETRIES && in.handshake == usbHandshake_t::NAK; i++)
      in = port->in(port->device, address, endpoint, buf);
    return in;
  }
  usbHandshake_t retryOut(uint8_t endpoint, std::span<const uint8_t> data) {
    usbHandshake_t h = usbHandshake_t::NAK;
    for (int i = 0; i < NAK_RETRIES && h == usbHandshake_t::NAK; i++) h = port->out(port->device, address, endpoint, data);
    return h;
  }
};

inline std::string hex(const bytes& b) {
  std::string s;
  char t[4];
  for (uint8_t v : b) {
    snprintf(t, sizeof t, "%02x ", v);
    s += t;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

// A UTF-16LE string descriptor's text.
inline std::string stringText(const bytes& d) {
  std::string s;
  for (size_t i = 2; i + 1 < d.size(); i += 2) s += static_cast<char>(d[i]);
  return s;
}

// The driver loaded over the model, /dev/usbemu open, the device connected.
class usbemuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ksvcUseVirtualClock();
    std::filesystem::create_directories(UNIT_TEST_OUTPUT);
    logPath = std::string(UNIT_TEST_OUTPUT) + "/usbemu-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    std::remove(logPath.c_str());
    ksvcSetLogFile(logPath);
    ASSERT_EQ(usbemuSimLoad(), 0) << log();
    model = usbemuSimModel();
    host.port = usbdevPort(model);
    ASSERT_EQ(kFileOpen("usbemu", O_RDWR, &file), 0);
    ASSERT_EQ(request(USBEMU_CONNECT), 0);
  }

  void TearDown() override {
    if (file) kFileRelease(file);
    usbemuSimUnload();
    ksvcShutdown();
    ksvcSetLogFile("");
  }

  // A request as the FUSE layer makes it: the record in a request buffer.
  template <class T>
  int request(unsigned int cmd, T* record) {
    kUserBufferScope user(record, sizeof *record);
    return file->f_op->ioctl(file, cmd, reinterpret_cast<unsigned long>(record));
  }
  int request(unsigned int cmd) { return file->f_op->ioctl(file, cmd, 0); }
  int requestInt(unsigned int cmd, int value) { return request(cmd, &value); }

  uint8_t status() {
    uint8_t s = 0xEE;
    EXPECT_EQ(request(USBEMU_GET_STATUS, &s), 0);
    return s;
  }

  int key(uint32_t keysym, bool down) {
    keyEvent_t ev{keysym, static_cast<uint8_t>(down ? 1 : 0), {}};
    return request(USBEMU_KBD_SEND, &ev);
  }

  int moveAbs(int x, int y, int wheel = 0, int buttons = 0) {
    mouseEvent_t ev{x, y, wheel, static_cast<uint8_t>(buttons), 0, {}};
    return request(USBEMU_MOVE_ABS, &ev);
  }
  int moveRel(int dx, int dy, int wheel = 0, int buttons = 0) {
    mouseEvent_t ev{dx, dy, wheel, static_cast<uint8_t>(buttons), 0, {}};
    return request(USBEMU_MOVE_REL, &ev);
  }

  std::string log() const {
    std::ifstream in(logPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  usbdevModel* model = nullptr;
  kFile* file = nullptr;
  scriptedHost host;
  std::string logPath;
};

}  // namespace usbtest
