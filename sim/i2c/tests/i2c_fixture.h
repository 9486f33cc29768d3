// A unit root with the I2C model loaded, a test task whose memory the
// requests reach (our own process), the virtual clock, and the calls a
// program makes on the bus nodes.
#pragma once
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "i2cmodel/i2cmodel.h"
#include "ksvc/ksvc.h"

struct i2cFixture : ::testing::Test {
  std::string root;
  kTask task{getpid(), getuid()};
  kCurrentScope scope{&task};
  std::vector<kFile*> files;

  void SetUp() override {
    ksvcUseVirtualClock();
    std::filesystem::create_directories(UNIT_TEST_OUTPUT);
    std::string tmpl = std::string(UNIT_TEST_OUTPUT) + "/i2c-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    for (kFile* f : files) kFileRelease(f);
    i2cModelUnload();
    std::filesystem::remove_all(root);
  }
  void load() { ASSERT_EQ(i2cModelLoad(root), 0); }
  void reload() {
    for (kFile* f : files) kFileRelease(f);
    files.clear();
    i2cModelUnload();
    load();
  }

  kFile* openBus(int bus = 0) {
    kFile* f = nullptr;
    EXPECT_EQ(kFileOpen(bus == 0 ? "i2c/0" : "i2c/1", O_RDWR, &f), 0);
    if (f) files.push_back(f);
    return f;
  }
  static int ioctl(kFile* f, unsigned cmd, unsigned long arg) { return f->f_op->ioctl(f, cmd, arg); }
  static long write(kFile* f, const std::vector<uint8_t>& bytes) {
    loff_t pos = 0;
    return f->f_op->write(f, reinterpret_cast<const char*>(bytes.data()), bytes.size(), &pos);
  }
  static long read(kFile* f, std::vector<uint8_t>& bytes) {
    loff_t pos = 0;
    return f->f_op->read(f, reinterpret_cast<char*>(bytes.data()), bytes.size(), &pos);
  }
  // The combined transfer a program makes for a read at a 16-bit sub-address.
  static int readSub2(kFile* f, uint16_t addr, uint16_t sub, std::vector<uint8_t>& out) {
    uint8_t subBytes[2] = {static_cast<uint8_t>(sub >> 8), static_cast<uint8_t>(sub)};
    i2c_msg msgs[2] = {{addr, 0, 2, subBytes}, {addr, I2C_M_RD, static_cast<uint16_t>(out.size()), out.data()}};
    i2c_rdwr_ioctl_data req{msgs, 2};
    return ioctl(f, I2C_RDWR, reinterpret_cast<unsigned long>(&req));
  }
};
