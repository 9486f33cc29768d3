// The host against the real device side: the usbemu driver on the device
// controller model, enumerated at both speeds, with one key and one pointer
// move carried through to the host's log; and the same while the unit asks
// to connect the device again and again.
#include <gtest/gtest.h>

#include <filesystem>

#include "ksvc/ksvc.h"
#include "testsupport/wait.h"
#include "usbdev/usbemu_sim.h"
#include "usbemu/usbemu.h"
#include "usbhost/usbhost.h"

namespace {
struct pairCase {
  const char* name;
  bool chipHighSpeed;
  usbSpeed_t expected;
};

const pairCase pairCases[] = {
    {"HighSpeed", true, usbSpeed_t::HIGH},
    {"FullSpeed", false, usbSpeed_t::FULL},
};

class usbemuPair : public testing::TestWithParam<pairCase> {
 protected:
  void SetUp() override {
    ksvcUseVirtualClock();
    std::filesystem::create_directories(UNIT_TEST_OUTPUT);
    ksvcSetLogFile(std::string(UNIT_TEST_OUTPUT) + "/usbhost-pair-" + GetParam().name + ".log");
    usbdevConfig cfg;
    cfg.highSpeedCapable = GetParam().chipHighSpeed;
    ASSERT_EQ(usbemuSimLoad(cfg), 0);
    ASSERT_EQ(kFileOpen("usbemu", O_RDWR, &file), 0);
  }
  void TearDown() override {
    host.reset();
    if (file) kFileRelease(file);
    usbemuSimUnload();
    ksvcShutdown();
    ksvcSetLogFile("");
    ksvcUseRealClock();
  }
  template <class T>
  int request(unsigned int cmd, T* record) {
    kUserBufferScope user(record, sizeof *record);
    return file->f_op->ioctl(file, cmd, reinterpret_cast<unsigned long>(record));
  }
  // Polls on the virtual clock until the endpoints' intervals have passed.
  void run(unsigned jiffiesToRun) {
    for (unsigned i = 0; i < jiffiesToRun; ++i) {
      ksvcAdvanceJiffies(1);
      usbHostPoll(host.get());
    }
  }

  kFile* file = nullptr;
  hostInputLog log;
  usbHostPtr host;
};

TEST_P(usbemuPair, EnumeratesAndDeliversInput) {
  usbHostConfig cfg;
  cfg.log = &log;
  host = usbHostCreate(cfg);
  usbHostPlug(host.get(), usbdevCable(usbemuSimModel()));
  usbHostPoll(host.get());
  ASSERT_EQ(file->f_op->ioctl(file, USBEMU_CONNECT, 0), 0);
  // The model reports the connect from its own thread.
  testsupport::waitFor([&] {
    usbHostPoll(host.get());
    return usbHostEnumeration(host.get()).attached;
  }, 5);
  const usbEnumResult r = usbHostEnumeration(host.get());
  const std::string text = usbHostEnumText(r);
  EXPECT_TRUE(r.configured) << text;
  EXPECT_EQ(r.speed, GetParam().expected) << text;
  EXPECT_TRUE(r.errors.empty()) << text;
  ASSERT_GE(r.interfaces.size(), 2u) << text;
  EXPECT_EQ(r.interfaces[0].driver, "hid-keyboard") << text;
  EXPECT_EQ(r.interfaces[1].driver, "hid-mouse") << text;
  EXPECT_FALSE(r.product.empty()) << text;

  keyEvent_t press{0x61, 1, {}};  // 'a'
  keyEvent_t release{0x61, 0, {}};
  EXPECT_EQ(request(USBEMU_KBD_SEND, &press), 0);
  run(10);
  EXPECT_EQ(request(USBEMU_KBD_SEND, &release), 0);
  run(10);
  mouseEvent_t corner{1023, 767, 0, 0, 0, {}};
  EXPECT_EQ(request(USBEMU_MOVE_ABS, &corner), 0);
  run(10);
  EXPECT_EQ(hostInputTake(log), "key down A usb\nkey up A usb\npointer 1023 767 0 usb\n") << usbHostEnumText(
      usbHostEnumeration(host.get()));
}

// Between the host and the controller: the unit asks for USBEMU_CONNECT
// again before every transaction the host makes, as its input set-up does
// each time the server starts while a host is using the device.
struct connectingPort {
  const usbDevicePort_t* real;
  kFile* file;
  unsigned requests = 0;
  usbDevicePort_t port{};

  static connectingPort& of(void* d) { return *static_cast<connectingPort*>(d); }
  void connect() {
    ++requests;
    EXPECT_EQ(file->f_op->ioctl(file, USBEMU_CONNECT, 0), 0);
  }
  connectingPort(const usbDevicePort_t* r, kFile* f) : real(r), file(f) {
    port.device = this;
    port.attached = [](void* d) { return of(d).real->attached(of(d).real->device); };
    port.busReset = [](void* d, usbSpeed_t s) { of(d).real->busReset(of(d).real->device, s); };
    port.highSpeedCapable = [](void* d) { return of(d).real->highSpeedCapable(of(d).real->device); };
    port.suspend = [](void* d, bool on) { of(d).real->suspend(of(d).real->device, on); };
    port.setup = [](void* d, uint8_t address, const uint8_t packet[8]) {
      of(d).connect();
      return of(d).real->setup(of(d).real->device, address, packet);
    };
    port.in = [](void* d, uint8_t address, uint8_t endpoint, std::span<uint8_t> buffer) {
      of(d).connect();
      return of(d).real->in(of(d).real->device, address, endpoint, buffer);
    };
    port.out = [](void* d, uint8_t address, uint8_t endpoint, std::span<const uint8_t> data) {
      of(d).connect();
      return of(d).real->out(of(d).real->device, address, endpoint, data);
    };
  }
};

// A connect request for a device already on the bus changes nothing: no
// control transfer of the enumeration is lost half way, no report waiting
// in the keyboard's or mouse's endpoint is dropped, the host's LED request
// arrives.
TEST_P(usbemuPair, AConnectRequestWhileConnectedLosesNoTransfer) {
  usbHostConfig cfg;
  cfg.log = &log;
  host = usbHostCreate(cfg);
  usbCable_t* cable = usbdevCable(usbemuSimModel());
  usbHostPlug(host.get(), cable);
  usbHostPoll(host.get());
  connectingPort between(cable->devicePort, file);
  const usbDevicePort_t* real = cable->devicePort;
  cable->devicePort = &between.port;
  ASSERT_EQ(file->f_op->ioctl(file, USBEMU_CONNECT, 0), 0);
  testsupport::waitFor([&] {
    usbHostPoll(host.get());
    return usbHostEnumeration(host.get()).attached;
  }, 5);
  const usbEnumResult r = usbHostEnumeration(host.get());
  const std::string text = usbHostEnumText(r);
  EXPECT_TRUE(r.configured) << text;
  EXPECT_TRUE(r.errors.empty()) << text;
  EXPECT_EQ(r.interfaces.size(), 3u) << text;

  keyEvent_t press{0x61, 1, {}};
  keyEvent_t release{0x61, 0, {}};
  EXPECT_EQ(request(USBEMU_KBD_SEND, &press), 0);
  run(10);
  EXPECT_EQ(request(USBEMU_KBD_SEND, &release), 0);
  run(10);
  mouseEvent_t corner{1023, 767, 0, 0, 0, {}};
  EXPECT_EQ(request(USBEMU_MOVE_ABS, &corner), 0);
  run(10);
  EXPECT_EQ(hostInputTake(log), "key down A usb\nkey up A usb\npointer 1023 767 0 usb\n")
      << usbHostEnumText(usbHostEnumeration(host.get()));
  usbHostSetLeds(host.get(), false, true, false);
  uint8_t leds = 0;
  EXPECT_EQ(request(USBEMU_GET_LEDS, &leds), 0);
  EXPECT_EQ(leds, 0x02) << "the host's SET_REPORT of the Caps Lock LED";
  EXPECT_GT(between.requests, 50u) << "the connect requests were made";
  host.reset();
  cable->devicePort = real;
}

INSTANTIATE_TEST_SUITE_P(RealDevice, usbemuPair, testing::ValuesIn(pairCases),
                         [](const testing::TestParamInfo<pairCase>& i) { return std::string(i.param.name); });
}  // namespace
