// Test fixture: the FPGA model with its driver, the PS/2 port model with a
// simulated host and local devices, and the ps2emu module, all on a fresh
// unit root and the virtual clock. Requests go through the nodes' file
// operations as a test process's task would issue them.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/unitroot.h"
#include "fpga/fpga_model.h"
#include "ksvc/ksvc.h"
#include "ps2dev/ps2model.h"
#include "ps2emu/ps2emu.h"
#include "ps2emu/ps2emu_module.h"
#include "testsupport/wait.h"
#include "usbhost/hostinput.h"

using bytes_t = std::vector<uint8_t>;

struct Ps2Test : ::testing::Test {
  fpgaModel* fpga = nullptr;
  ps2Model* m = nullptr;
  std::string root;
  hostInputLog log;
  kTask task{getpid(), 0};
  std::vector<kFile*> files;

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = std::string(UNIT_TEST_OUTPUT) + "/ps2-" + info->test_suite_name() + "-" + info->name();
    mkdir(UNIT_TEST_OUTPUT, 0755);
    mkdir(root.c_str(), 0755);
    unitRootSet(root);
    ksvcUseVirtualClock();
    ksvcSetLogFile(root + "/kernel.log");
    std::string err;
    fpga = fpgaCreate(fpgaConfig{}, &err);
    ASSERT_NE(fpga, nullptr) << err;
    ASSERT_EQ(ksvcLoadModule(&fpgaKernelModule), 0);
    ps2ModelConfig cfg = config();
    cfg.log = &log;
    ASSERT_EQ(ps2SimLoad(cfg), 0);
    m = ps2SimModel();
    runMs(500);  // start-up work: host self-test answers, local set-ups
  }
  void TearDown() override {
    for (kFile* f : files) {
      kCurrentScope scope(&task);
      kFileRelease(f);
    }
    ps2SimUnload();
    fpgaDestroy(fpga);
    ksvcShutdown();
    ksvcSetLogFile("");
  }
  virtual ps2ModelConfig config() { return ps2ModelConfig{}; }

  void runMs(unsigned long ms) { ps2SimAdvance(ms / 10); }

  kFile* node(int minor, unsigned flags = O_RDWR) {
    kCurrentScope scope(&task);
    kFile* f = nullptr;
    std::string path = "ps2/" + std::to_string(minor);
    EXPECT_EQ(kFileOpen(path.c_str(), flags, &f), 0);
    files.push_back(f);
    return f;
  }

  template <class T>
  int request(kFile* f, unsigned cmd, T* arg) {
    kCurrentScope scope(&task);
    kUserBufferScope buffer(arg, sizeof *arg);
    return f->f_op->ioctl(f, cmd, reinterpret_cast<unsigned long>(arg));
  }
  int request(kFile* f, unsigned cmd) {
    kCurrentScope scope(&task);
    return f->f_op->ioctl(f, cmd, 0);
  }
  template <class T>
  int set(kFile* f, unsigned cmd, T value) {
    return request(f, cmd, &value);
  }

  ssize_t write(kFile* f, const bytes_t& bytes, kTask* who = nullptr) {
    kCurrentScope scope(who ? who : &task);
    kUserBufferScope buffer(bytes.data(), bytes.size());
    loff_t pos = 0;
    return f->f_op->write(f, reinterpret_cast<const char*>(bytes.data()), bytes.size(), &pos);
  }

  ssize_t read(kFile* f, void* buf, size_t n) {
    kCurrentScope scope(&task);
    kUserBufferScope buffer(buf, n);
    loff_t pos = 0;
    return f->f_op->read(f, static_cast<char*>(buf), n, &pos);
  }

  // Bytes waiting on /dev/ps2/0 (non-blocking).
  bytes_t readKeyboard() {
    kFile* f = node(0, O_RDWR | O_NONBLOCK);
    uint8_t buf[256];
    ssize_t n = read(f, buf, sizeof buf);
    return n > 0 ? bytes_t(buf, buf + n) : bytes_t{};
  }

  // The host's log lines since the last call.
  std::vector<std::string> hostLines() {
    std::string text = hostInputTake(log);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text.substr(start, nl - start));
    return lines;
  }

  static bytes_t bytesOf(const std::vector<ps2WireByte>& wire, size_t from = 0) {
    bytes_t out;
    for (size_t i = from; i < wire.size(); i++) out.push_back(wire[i].byte);
    return out;
  }

  // Starts the host's mouse driver as an operating system does: reset, the
  // wheel knock when asked, enable.
  void hostMouseUp(int identity = 0) {
    ps2HostMouseReset(m);
    if (identity) ps2HostMouseKnock(m, identity);
    ps2HostMouseEnable(m);
    runMs(200);
  }

  // Waits (in real time) until a task blocked in a request sleeps.
  static void waitAsleep(const kTask& t) {
    testsupport::waitFor([&]() -> bool { return t.asleep; }, 5);
  }
};
