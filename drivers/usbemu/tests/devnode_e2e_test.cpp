// The program side of the end-to-end path: a user program on a running unit
// opens /dev/usbemu (the board simulator's device node), connects the
// device, waits for the simulated host to configure it, and sends keys and
// pointer moves with the driver's requests. Runs only against a running
// unit: UNIT_ROOT names its root (the sandbox prints it); skipped otherwise.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "usbemu/usbemu.h"

namespace {

class UsbemuNode : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* root = getenv("UNIT_ROOT");
    if (!root || !*root) GTEST_SKIP() << "UNIT_ROOT is not set: no running unit";
    std::string node = std::string(root) + USBEMU_DEVICE;
    fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << node << " is not there: the board simulator is not running";
  }
  void TearDown() override {
    if (fd >= 0) close(fd);
  }
  uint8_t status() {
    uint8_t s = 0xEE;
    EXPECT_EQ(ioctl(fd, USBEMU_GET_STATUS, &s), 0) << strerror(errno);
    return s;
  }
  // The simulated host enumerates on its own after the connect.
  bool waitConfigured(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!(status() & USBEMU_STATUS_CONFIGURED)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  int fd = -1;
};

TEST_F(UsbemuNode, KeysAndMovesReachAConfiguredDevice) {
  char c;
  EXPECT_EQ(read(fd, &c, 1), -1);
  EXPECT_EQ(errno, EIO);
  ASSERT_EQ(ioctl(fd, USBEMU_CONNECT), 0) << strerror(errno);
  ASSERT_TRUE(waitConfigured(10)) << "the simulated host did not configure the device";
  EXPECT_EQ(status() & 0xD8, 0xD8);

  mouseEvent_t screen{1024, 768, 0, 0, 0, {}};
  EXPECT_EQ(ioctl(fd, USBEMU_SET_VMODE, &screen), 0);
  screen.x = 0;
  EXPECT_EQ(ioctl(fd, USBEMU_SET_VMODE, &screen), -1);
  EXPECT_EQ(errno, EINVAL);

  for (uint32_t keysym : {0xFFE1u, 0x61u}) {
    keyEvent_t down{keysym, 1, {}};
    EXPECT_EQ(ioctl(fd, USBEMU_KBD_SEND, &down), 0) << strerror(errno);
  }
  for (uint32_t keysym : {0x61u, 0xFFE1u}) {
    keyEvent_t up{keysym, 0, {}};
    EXPECT_EQ(ioctl(fd, USBEMU_KBD_SEND, &up), 0) << strerror(errno);
  }
  mouseEvent_t move{1023, 767, 0, MOUSE_LEFT, 0, {}};
  EXPECT_EQ(ioctl(fd, USBEMU_MOVE_ABS, &move), 0) << strerror(errno);
  move.buttons = 0;
  EXPECT_EQ(ioctl(fd, USBEMU_MOVE_ABS, &move), 0) << strerror(errno);

  // A record the caller cannot hand over: EFAULT, nothing sent.
  EXPECT_EQ(ioctl(fd, USBEMU_KBD_SEND, reinterpret_cast<void*>(8)), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(ioctl(fd, _IO('z', 0x30)), -1);

  // The host's LEDs: readable after a change until GET_LEDS_CHANGED.
  uint8_t leds = 0;
  EXPECT_EQ(ioctl(fd, USBEMU_GET_LEDS, &leds), 0);
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) == 1) {
    EXPECT_EQ(ioctl(fd, USBEMU_GET_LEDS_CHANGED, &leds), 0);
    EXPECT_EQ(poll(&p, 1, 0), 0);
  }
}

}  // namespace
