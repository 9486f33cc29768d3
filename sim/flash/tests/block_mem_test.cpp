// The block nodes (any bytes can be written; BLKFLSBUF) and the "mem" node
// through which the image writer verifies the flash at its physical address.
#include "flash_fixture.h"

namespace {
struct blockMemTest : flashFixture {};

TEST_F(blockMemTest, BlockWritesRewriteTheirEraseBlocks) {
  load();
  kFile* chr = open("mtd/9");
  kFile* blk = open("mtdblock/9");
  const uint32_t B = FLASH_ERASE_SIZE;
  ASSERT_EQ(pwrite(chr, std::vector<uint8_t>(2 * B, 0x00), 0), 2 * B);
  // Ones over zeros: impossible through the character node, done by the block layer.
  ASSERT_EQ(pwrite(blk, std::vector<uint8_t>(16, 0xAB), B - 8), 16);
  std::vector<uint8_t> want(2 * B, 0x00);
  std::fill(want.begin() + B - 8, want.begin() + B + 8, 0xAB);
  EXPECT_EQ(pread(chr, 2 * B, 0), want);
  EXPECT_EQ(pread(blk, 16, B - 8), std::vector<uint8_t>(16, 0xAB));
  EXPECT_EQ(blk->f_op->ioctl(blk, BLKFLSBUF, 0), 0);
  EXPECT_EQ(pwrite(blk, {1}, info(chr).size), -ENOSPC);
}

uint64_t changedAt = 0, changedLen = 0;
void recordChange(uint64_t at, uint64_t len) {
  changedAt = at;
  changedLen = len;
}

TEST_F(blockMemTest, MemShowsTheFlashAtTheBoardsBase) {
  struct baseCase {
    const char* cmdline;
    uint64_t base;
  };
  const baseCase cases[] = {
      {"console=ttyS0 TYPE=T root=/dev/mtdblock4", 0xff000000},
      {"TYPE=R", 0x80000000},
      {"TYPE=X", 0x10000000},
      {nullptr, 0x10000000},
  };
  for (const baseCase& c : cases) {
    SCOPED_TRACE(c.cmdline ? c.cmdline : "no command line");
    std::filesystem::remove_all(root + "/proc");
    if (c.cmdline) {
      std::filesystem::create_directories(root + "/proc");
      std::ofstream(root + "/proc/cmdline") << c.cmdline << "\n";
    }
    load();
    flashModelSetChangeHook(recordChange);
    kFile* fpga1 = open("mtd/5");
    const uint32_t fpga1Offset = 0x7c0000;
    ASSERT_EQ(pwrite(fpga1, {0xDE, 0xAD, 0xBE, 0xEF}, 0x20), 4);
    EXPECT_EQ(changedAt, c.base + fpga1Offset + 0x20);
    EXPECT_EQ(changedLen, 4u);

    kFile* mem = open("mem", O_RDONLY);
    EXPECT_EQ(pread(mem, 6, static_cast<loff_t>(c.base + fpga1Offset + 0x1f)),
              (std::vector<uint8_t>{0xFF, 0xDE, 0xAD, 0xBE, 0xEF, 0xFF}));
    // Past the end of the flash the window reads as zeros.
    EXPECT_EQ(pread(mem, 2, static_cast<loff_t>(c.base + FLASH_SIZE - 1)), (std::vector<uint8_t>{0xFF, 0x00}));
    flashModelSetChangeHook(nullptr);
    for (kFile* f : files) kFileRelease(f);
    files.clear();
    flashModelUnload();
  }
  kFile* f = nullptr;
  load();
  EXPECT_EQ(kFileOpen("mem", O_RDWR, &f), -EACCES);
}
}  // namespace
