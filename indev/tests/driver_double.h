// A stand-in for the two emulation drivers: nodes "usbemu" and "ps2/0".."ps2/3"
// served by the device filesystem on a temporary unit root, so that the
// library opens real files and makes real requests. The stand-in answers
// status requests with what a test sets and records every request and every
// byte written to the host keyboard port.
#pragma once
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <cerrno>

#include "common/mux.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "devfs/devfs.h"
#include "indev/indev.h"
#include "ksvc/ksvc.h"
#include "ps2emu/ps2emu.h"
#include "testsupport/e2e.h"
#include "usbemu/usbemu.h"

namespace indevtest {

// Entered before any thread exists: the mounts of every test then stay
// inside this process's own mount namespace.
inline const std::string privateMountsMissing = testsupport::privateNamespace();

struct request_t {
  unsigned node;              // NODE_USB or the PS/2 port
  unsigned cmd;
  std::vector<uint8_t> data;  // the record handed in, empty for requests without one
};
inline constexpr unsigned NODE_USB = 100;

// What the stand-in answers; tests set it before the requests it affects.
struct answers_t {
  uint8_t usbStatus = 0;
  uint8_t usbLeds = 0;
  int usbStatusResult = 0;  // 0 or a negative errno for USBEMU_GET_STATUS
  int usbKeyResult = 0;     // ... for USBEMU_KBD_SEND
  int usbMouseResult = 0;   // ... for USBEMU_MOVE_ABS and USBEMU_RESYNC_MOUSE
  int ps2MouseResult = 0;   // ... for PS2EMU_MOVE_ABS
  int hostKeyboardResult = 0;  // a negative errno refuses writes to the host keyboard port
  int hostKeyboardFull = 0;    // this many writes find the port's queue full (-EAGAIN)
  size_t hostKeyboardRoom = 0; // at most this many bytes taken per write (0: all)
  ps2Status_t ps2Status{PS2_STATUS_HOST_PRESENT | PS2_STATUS_KBD_ACTIVE, 0, 2};
  mouseEvent_t mousePos{};
};

struct driverDouble {
  std::mutex lock;
  answers_t answers;
  std::vector<request_t> requests;       // every request, in order
  std::vector<uint8_t> hostKeyboard;     // bytes written to the host keyboard port

  void reset() {
    std::lock_guard<std::mutex> g(lock);
    answers = answers_t{};
    requests.clear();
    hostKeyboard.clear();
  }
  std::vector<request_t> take() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<request_t> r;
    r.swap(requests);
    return r;
  }
  std::vector<uint8_t> takeHostKeyboard() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<uint8_t> r;
    r.swap(hostKeyboard);
    return r;
  }
};
inline driverDouble drivers;
// Device data of the USB node (the PS/2 nodes carry &drivers).
inline int usbNodeTag;

// Request codes only, in order, of one node.
inline std::vector<unsigned> codesOf(const std::vector<request_t>& requests, unsigned node) {
  std::vector<unsigned> codes;
  for (const request_t& r : requests)
    if (r.node == node) codes.push_back(r.cmd);
  return codes;
}
// The record of the last request with that code, or empty.
inline std::vector<uint8_t> recordOf(const std::vector<request_t>& requests, unsigned cmd) {
  for (auto it = requests.rbegin(); it != requests.rend(); ++it)
    if (it->cmd == cmd) return it->data;
  return {};
}
template <typename T>
T recordAs(const std::vector<request_t>& requests, unsigned cmd) {
  std::vector<uint8_t> data = recordOf(requests, cmd);
  T value{};
  EXPECT_EQ(data.size(), sizeof value) << "request " << std::hex << cmd;
  std::memcpy(&value, data.data(), std::min(data.size(), sizeof value));
  return value;
}

inline int doubleOpen(kFile*) { return 0; }
inline int doubleRelease(kFile*) { return 0; }

template <typename T>
int answer(unsigned long arg, const T& value) {
  return copy_to_user(reinterpret_cast<void*>(arg), &value, sizeof value) ? -EFAULT : 0;
}

inline int doubleIoctl(kFile* f, unsigned cmd, unsigned long arg) {
  const bool usb = f->devData == &usbNodeTag;
  request_t req{usb ? NODE_USB : f->minor, cmd, {}};
  if (_IOC_DIR(cmd) & _IOC_WRITE) {
    req.data.resize(_IOC_SIZE(cmd));
    if (copy_from_user(req.data.data(), reinterpret_cast<void*>(arg), req.data.size())) return -EFAULT;
  }
  std::lock_guard<std::mutex> g(drivers.lock);
  drivers.requests.push_back(req);
  if (usb) {
    switch (cmd) {
      case USBEMU_GET_STATUS:
        return drivers.answers.usbStatusResult ? drivers.answers.usbStatusResult : answer(arg, drivers.answers.usbStatus);
      case USBEMU_GET_LEDS:
        return answer(arg, drivers.answers.usbLeds);
      case USBEMU_KBD_SEND:
        return drivers.answers.usbKeyResult;
      case USBEMU_MOVE_ABS:
      case USBEMU_RESYNC_MOUSE:
        return drivers.answers.usbMouseResult;
    }
    return 0;
  }
  switch (cmd) {
    case PS2EMU_GET_STATUS:
      return answer(arg, drivers.answers.ps2Status);
    case PS2EMU_GET_MOUSE_POS:
      return answer(arg, drivers.answers.mousePos);
    case PS2EMU_MOVE_ABS:
      return drivers.answers.ps2MouseResult;
  }
  return 0;
}

inline ssize_t doubleWrite(kFile* f, const char* buf, size_t count, loff_t*) {
  if (f->devData == &usbNodeTag || f->minor != PS2_PORT_HOST_KBD) return -EIO;
  std::vector<uint8_t> bytes(count);
  if (copy_from_user(bytes.data(), buf, count)) return -EFAULT;
  std::lock_guard<std::mutex> g(drivers.lock);
  answers_t& a = drivers.answers;
  if (a.hostKeyboardResult) return a.hostKeyboardResult;
  if (a.hostKeyboardFull > 0) {
    a.hostKeyboardFull--;
    return -EAGAIN;
  }
  const size_t taken = a.hostKeyboardRoom ? std::min(count, a.hostKeyboardRoom) : count;
  drivers.hostKeyboard.insert(drivers.hostKeyboard.end(), bytes.begin(), bytes.begin() + taken);
  return static_cast<ssize_t>(taken);
}

inline const file_operations doubleOps = [] {
  file_operations o;
  o.open = doubleOpen;
  o.release = doubleRelease;
  o.ioctl = doubleIoctl;
  o.write = doubleWrite;
  return o;
}();

// A fresh unit root with the stand-in's nodes under its /dev, made current,
// an empty configuration and a fresh event loop. withUsb false leaves
// "/dev/usbemu" out, as on a unit whose USB emulation is not loaded.
class DriverDouble : public ::testing::Test {
 protected:
  void SetUp() override { startBoard(true); }
  void TearDown() override { stopBoard(); }

  void startBoard(bool withUsb) {
    MACHINE_CANNOT_IF(privateMountsMissing);
    savedRoot_ = unitRoot();
    char tmpl[] = "/tmp/indev-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/dev");
    std::filesystem::create_directories(root_ + "/var");
    drivers.reset();
    if (withUsb) {
      ASSERT_EQ(kRegisterNode("usbemu", &doubleOps, &usbNodeTag, S_IFCHR | 0600), 0);
      usbRegistered_ = true;
    }
    for (int port = 0; port < PS2_PORTS; ++port) {
      const std::string node = "ps2/" + std::to_string(port);
      ASSERT_EQ(kRegisterNode(node.c_str(), &doubleOps, &drivers, S_IFCHR | 0600), 0);
    }
    ps2Registered_ = true;
    std::string err;
    fs_ = devfsStart(root_ + "/dev", err);
    ASSERT_TRUE(fs_) << err;
    unitRootSet(root_);
    cfgResetAll();
    muxSetup();
  }

  void stopBoard() {
    indevClose();
    fs_.reset();
    if (!root_.empty() && testsupport::mountedAt(root_ + "/dev")) umount2((root_ + "/dev").c_str(), MNT_DETACH);
    if (usbRegistered_) kUnregisterNode("usbemu");
    if (ps2Registered_)
      for (int port = 0; port < PS2_PORTS; ++port) kUnregisterNode(("ps2/" + std::to_string(port)).c_str());
    usbRegistered_ = ps2Registered_ = false;
    if (!root_.empty()) {
      unitRootSet(savedRoot_);
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
      root_.clear();
    }
  }

  // indevSetup and indevSelect, then forget the start-up's requests.
  void select() {
    indevSetup(&state, 0);
    indevSelect(&state, 0);
    drivers.take();
  }

  indevState_t state{};
  std::string root_, savedRoot_;
  devfsPtr fs_;
  bool usbRegistered_ = false, ps2Registered_ = false;
};

}  // namespace indevtest
