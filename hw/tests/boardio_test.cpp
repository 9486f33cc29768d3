// Board I/O that needs no device: flash partitions from the unit's /proc/mtd,
// the board letter and flash base, and the /setup remounts (through stand-in
// mount and umount programs on PATH that record their arguments).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "boardio_sim.h"
#include "hw/boardio.h"

namespace {
using hwtest::TempRoot;

std::string fixture(const char* name) { return hwtest::readFile(std::string(UNIT_TEST_FIXTURES) + "/" + name); }

struct PartitionCase {
  unsigned code;
  const char* device;  // null: not found
  uint32_t offset;
};

TEST(MtdLookup, FindsPartitionsAndTheirFlashOffsets) {
  TempRoot root;
  root.write("/proc/mtd", fixture("proc_mtd.txt"));
  const PartitionCase cases[] = {
      {0x100, "/dev/mtd/1", 0},                          // first partition after the whole flash
      {0x123, "/dev/mtd/1", 0},                          // only bits 8-11 count
      {0x200, "/dev/mtd/2", 0x100000},
      {0x300, "/dev/mtd/3", 0x140000},                   // the first two partitions' sizes
      {0x400, "/dev/mtd/4", 0x340000},
      {0x700, "/dev/mtd/6", 0x340000 + 0xa00000 + 0x100000},
      {0x500, nullptr, 0},                               // "fpga1" is not listed
      {0xa00, nullptr, 0},                               // no such code
      {0x000, nullptr, 0},
  };
  for (const auto& c : cases) {
    uint32_t offset = 0xdeadbeef;
    const char* device = mtdLookupPartition(c.code, &offset);
    if (!c.device) {
      EXPECT_EQ(device, nullptr) << std::hex << c.code;
      EXPECT_EQ(offset, 0xdeadbeefu) << "offset stored for a partition not found, code " << std::hex << c.code;
      continue;
    }
    ASSERT_NE(device, nullptr) << std::hex << c.code;
    EXPECT_STREQ(device, c.device) << std::hex << c.code;
    EXPECT_EQ(offset, c.offset) << std::hex << c.code;
  }
}

TEST(MtdLookup, NoProcMtdFindsNothing) {
  TempRoot root;
  uint32_t offset = 7;
  EXPECT_EQ(mtdLookupPartition(0x100, &offset), nullptr);
  EXPECT_EQ(offset, 7u);
  EXPECT_EQ(mtdFlush(1), -1);
}

TEST(BoardLetter, FlashBaseFollowsTheKernelCommandLine) {
  struct Case {
    const char* cmdline;  // null: no proc/cmdline in the root
    char letter;
    uint32_t base;
  };
  const Case cases[] = {
      {"console=ttyS0 TYPE=R root=/dev/mtdblock4", 'R', 0x80000000u},
      {"TYPE=T", 'T', 0xff000000u},
      {"console=ttyS0 TYPE=E", 'E', 0x10000000u},
      {"console=ttyS0 root=/dev/mtdblock4", 0, 0x10000000u},
      {nullptr, 0, 0x10000000u},
  };
  for (const auto& c : cases) {
    TempRoot root;
    if (c.cmdline) root.write("/proc/cmdline", std::string(c.cmdline) + "\n");
    EXPECT_EQ(boardLetter(), c.letter) << (c.cmdline ? c.cmdline : "(none)");
    EXPECT_EQ(memmapFlashBase(), c.base) << (c.cmdline ? c.cmdline : "(none)");
  }
}

// Stand-in mount and umount: each appends its arguments to a log under the
// root; mount exits with the status written in mount.status (0 when absent).
class SetupMount : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.write("/proc/mtd", fixture("proc_mtd.txt"));
    bin_ = root_.dir() + "/bin";
    log_ = root_.dir() + "/mount.log";
    for (const char* prog : {"mount", "umount"}) {
      std::string script = "#!/bin/sh\necho \"" + std::string(prog) + " $*\" >> '" + log_ + "'\n";
      if (std::string(prog) == "mount") script += "exit $(cat '" + root_.dir() + "/mount.status' 2>/dev/null || echo 0)\n";
      hwtest::writeFile(bin_ + "/" + prog, script);
      hwtest::fs::permissions(bin_ + "/" + prog, hwtest::fs::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    setenv("PATH", (bin_ + ":" + savedPath_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }

  TempRoot root_;
  std::string bin_, log_, savedPath_;
};

TEST_F(SetupMount, MountsTheUserPartitionFromRootedPaths) {
  const std::string r = root_.dir();
  ASSERT_EQ(setupMountRW(), 0);
  EXPECT_EQ(hwtest::readFile(log_),
            "umount -f " + r + "/setup\nmount " + r + "/dev/mtdblock/5 " + r + "/setup\n");
  std::remove(log_.c_str());
  ASSERT_EQ(setupMountRO(), 0);
  EXPECT_EQ(hwtest::readFile(log_),
            "umount -f " + r + "/setup\nmount -o ro " + r + "/dev/mtdblock/5 " + r + "/setup\n");
}

TEST_F(SetupMount, FailedMountIsReportedByBoth) {
  root_.write("/mount.status", "32\n");
  EXPECT_EQ(setupMountRW(), -1);
  EXPECT_EQ(setupMountRO(), -1);
}

TEST_F(SetupMount, NoUserPartitionMountsNothing) {
  root_.write("/proc/mtd", "dev:    size   erasesize  name\nmtd0: 01000000 00020000 \"Physically mapped flash\"\n");
  EXPECT_EQ(setupMountRW(), -1);
  EXPECT_EQ(setupMountRO(), -1);
  EXPECT_EQ(hwtest::readFile(log_).find("mount /"), std::string::npos) << hwtest::readFile(log_);
}
}  // namespace
