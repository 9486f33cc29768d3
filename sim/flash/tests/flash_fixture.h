// A unit root with the flash model loaded, a test task whose memory the
// requests reach (our own process), and the calls a program makes on the nodes.
#pragma once
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flashmodel/flashmodel.h"
#include "ksvc/ksvc.h"
#include "testsupport/files.h"

struct flashFixture : ::testing::Test {
  std::string root;
  kTask task{getpid(), getuid()};
  // Declared after task because it takes its address; members are destroyed in reverse, so the
  // scope ends while the task still exists.
  kCurrentScope scope{&task};
  std::vector<kFile*> files;

  void SetUp() override {
    std::filesystem::create_directories(UNIT_TEST_OUTPUT);
    std::string tmpl = std::string(UNIT_TEST_OUTPUT) + "/flash-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    // Files are released before the model behind their nodes is unloaded, and the root is deleted
    // last.
    for (kFile* f : files) kFileRelease(f);
    flashModelUnload();
    std::filesystem::remove_all(root);
  }
  // Not called by SetUp, so a test can first prepare files under root.
  void load() { ASSERT_EQ(flashModelLoad(root), 0); }

  kFile* open(const std::string& node, unsigned flags = O_RDWR) {
    kFile* f = nullptr;
    EXPECT_EQ(kFileOpen(node.c_str(), flags, &f), 0) << node;
    if (f) files.push_back(f);
    return f;
  }
  // Calls the node's write operation directly. The position is a by-value copy, so its advance is
  // lost and each call names its own offset; errors come back as negative errno values.
  static long pwrite(kFile* f, const std::vector<uint8_t>& data, loff_t at) {
    return f->f_op->write(f, reinterpret_cast<const char*>(data.data()), data.size(), &at);
  }
  // The result is cut to the bytes read. End of file and errors both give an empty vector, so pass
  // rc to tell them apart.
  static std::vector<uint8_t> pread(kFile* f, size_t n, loff_t at, long* rc = nullptr) {
    std::vector<uint8_t> out(n);
    long r = f->f_op->read(f, reinterpret_cast<char*>(out.data()), n, &at);
    if (rc) *rc = r;
    out.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return out;
  }
  static int erase(kFile* f, uint32_t start, uint32_t length) {
    erase_info_user e{start, length};
    return f->f_op->ioctl(f, MEMERASE, reinterpret_cast<unsigned long>(&e));
  }
  static mtd_info_user info(kFile* f) {
    mtd_info_user i{};
    EXPECT_EQ(f->f_op->ioctl(f, MEMGETINFO, reinterpret_cast<unsigned long>(&i)), 0);
    return i;
  }
};
