// The host against the real device side: the usbemu driver on the device
// controller model, enumerated at both speeds, with one key and one pointer
// move carried through to the host's log.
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

INSTANTIATE_TEST_SUITE_P(RealDevice, usbemuPair, testing::ValuesIn(pairCases),
                         [](const testing::TestParamInfo<pairCase>& i) { return std::string(i.param.name); });
}  // namespace
