// The USB device as a host drives it: the usbemu driver over the controller
// model, fed transactions decoded from the input. Each input starts from a
// bus reset (the first byte picks the speed), then runs operations:
//   0 SETUP (8 bytes)        1 IN (endpoint)         2 OUT (endpoint, n, n bytes)
//   3 control transfer (8 setup bytes; for host-to-device, up to wLength data
//     bytes follow) with its data and status stages, NAKs retried
//   4 bulk-only command: 31 wrapper bytes OUT to endpoint 4, then IN from 3
//   5 bus reset              6 suspend or resume (1 byte)
// Endpoint numbers are taken as they come (0-15): the host may name any.
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz_util.h"
#include "ksvc/ksvc.h"
#include "usbdev/usbemu_sim.h"
#include "usbemu/usbemu.h"

namespace {
constexpr int NAK_RETRIES = 20;

struct reader {
  const uint8_t* p;
  size_t left;
  bool take(uint8_t& b) {
    if (!left) return false;
    b = *p++, left--;
    return true;
  }
  std::span<const uint8_t> bytes(size_t n) {
    n = std::min(n, left);
    std::span<const uint8_t> s(p, n);
    p += n, left -= n;
    return s;
  }
};

kFile* file = nullptr;  // /dev/usbemu, open for the whole run
const usbDevicePort_t* port = nullptr;
uint8_t address = 0;

usbInResult_t in(uint8_t ep, std::span<uint8_t> buf) {
  usbInResult_t r{usbHandshake_t::NAK, 0};
  for (int i = 0; i < NAK_RETRIES && r.handshake == usbHandshake_t::NAK; i++)
    r = port->in(port->device, address, ep, buf);
  if (r.handshake == usbHandshake_t::ACK && r.length > buf.size()) abort();  // more than the buffer holds
  return r;
}

usbHandshake_t out(uint8_t ep, std::span<const uint8_t> data) {
  usbHandshake_t h = usbHandshake_t::NAK;
  for (int i = 0; i < NAK_RETRIES && h == usbHandshake_t::NAK; i++) h = port->out(port->device, address, ep, data);
  return h;
}

void control(const uint8_t setup[8], reader& r) {
  if (port->setup(port->device, address, setup) != usbHandshake_t::ACK) return;
  const size_t length = static_cast<size_t>(setup[6] | setup[7] << 8);
  uint8_t buf[64];
  if (setup[0] & 0x80) {
    size_t got = 0;
    while (got < length) {
      usbInResult_t res = in(0, buf);
      if (res.handshake != usbHandshake_t::ACK) return;
      got += res.length;
      if (res.length < sizeof buf) break;
    }
    out(0, {});
  } else {
    std::span<const uint8_t> data = r.bytes(length);
    for (size_t at = 0; at < data.size(); at += 64)
      if (out(0, data.subspan(at, std::min<size_t>(64, data.size() - at))) != usbHandshake_t::ACK) return;
    in(0, buf);
  }
  // A SET_ADDRESS that went through moves the host to the new address.
  if (setup[0] == 0x00 && setup[1] == 5) address = setup[2] & 0x7F;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = [] {
    fuzz::quietLog();
    ksvcUseVirtualClock();
    ksvcSetLogFile("/dev/null");
    if (usbemuSimLoad() != 0) abort();
    port = usbdevPort(usbemuSimModel());
    if (kFileOpen("usbemu", O_RDWR, &file) != 0 || file->f_op->ioctl(file, USBEMU_CONNECT, 0) != 0) abort();
    atexit([] {
      kFileRelease(file);
      usbemuSimUnload();
      ksvcShutdown();
    });
    return true;
  }();
  (void)loaded;
  if (size == 0) return 0;
  reader r{data + 1, size - 1};
  const usbSpeed_t speed = (data[0] & 1) ? usbSpeed_t::HIGH : usbSpeed_t::FULL;
  address = 0;
  port->suspend(port->device, false);
  port->busReset(port->device, speed);
  uint8_t op;
  std::vector<uint8_t> buf(512);
  while (r.take(op)) {
    uint8_t ep = 0, n = 0;
    switch (op % 7) {
      case 0: {
        std::span<const uint8_t> s = r.bytes(8);
        if (s.size() == 8) port->setup(port->device, address, s.data());
        break;
      }
      case 1:
        if (r.take(ep)) in(ep & 0x0F, std::span<uint8_t>(buf.data(), speed == usbSpeed_t::HIGH ? 512 : 64));
        break;
      case 2:
        if (r.take(ep) && r.take(n)) out(ep & 0x0F, r.bytes(n));
        break;
      case 3: {
        std::span<const uint8_t> s = r.bytes(8);
        if (s.size() == 8) control(s.data(), r);
        break;
      }
      case 4: {
        std::span<const uint8_t> cbw = r.bytes(31);
        if (out(4, cbw) != usbHandshake_t::ACK) break;
        for (int i = 0; i < 4; i++)
          if (in(3, std::span<uint8_t>(buf.data(), speed == usbSpeed_t::HIGH ? 512 : 64)).handshake !=
              usbHandshake_t::ACK)
            break;
        break;
      }
      case 5:
        address = 0;
        port->busReset(port->device, speed);
        break;
      case 6:
        if (r.take(n)) port->suspend(port->device, n & 1);
        break;
    }
  }
  return 0;
}
