// The MTD character nodes: NOR programming, erase, geometry, bounds, and the
// partition files under the root.
#include "flash_fixture.h"

namespace {
void* const BAD = reinterpret_cast<void*>(0x10);  // never mapped

struct norTest : flashFixture {
  void SetUp() override {
    flashFixture::SetUp();
    load();
  }
};

// The expected result is the bitwise AND of the old and the written byte, e.g. 0xF0 & 0x3C = 0x30.
TEST_F(norTest, WritesOnlyClearBits) {
  kFile* kern = open("mtd/1");
  struct bitCase {
    uint8_t before, written, after;
  };
  const bitCase cases[] = {
      {0xFF, 0xA5, 0xA5},  // erased cells take the data
      {0xA5, 0x5A, 0x00},  // zeros stay zeros
      {0x0F, 0xFF, 0x0F},  // writing ones changes nothing
      {0xF0, 0x3C, 0x30},
  };
  loff_t at = 0x100;
  for (const bitCase& c : cases) {
    SCOPED_TRACE(at);
    // A fresh partition reads 0xFF, so only other starting values need programming. Each case uses
    // its own address, since without an erase a cell can't get its ones back.
    if (c.before != 0xFF) {
      ASSERT_EQ(pwrite(kern, {c.before}, at), 1);
    }
    ASSERT_EQ(pwrite(kern, {c.written}, at), 1) << "a NOR write reports success either way";
    EXPECT_EQ(pread(kern, 1, at), std::vector<uint8_t>{c.after});
    at++;
  }
}

TEST_F(norTest, EraseSetsWholeBlocksToOnes) {
  kFile* fpga = open("mtd/3");
  const uint32_t B = FLASH_ERASE_SIZE;
  // Block b is filled with the value b, so the checks below can tell the erased middle block from
  // its untouched neighbours.
  for (uint32_t b = 0; b < 3; b++) ASSERT_EQ(pwrite(fpga, std::vector<uint8_t>(B, static_cast<uint8_t>(b)), b * B), B);
  ASSERT_EQ(erase(fpga, B, B), 0);
  EXPECT_EQ(pread(fpga, B, 0), std::vector<uint8_t>(B, 0));
  EXPECT_EQ(pread(fpga, B, B), std::vector<uint8_t>(B, 0xFF));
  EXPECT_EQ(pread(fpga, B, 2 * B), std::vector<uint8_t>(B, 2));

  struct badErase {
    const char* what;
    uint32_t start, length;
  };
  // The partition holds four erase blocks (0x80000 / 0x20000), so starting at block 3 with two
  // blocks ends at 5. The other two cases lie within the partition and fail on alignment alone.
  const badErase bad[] = {
      {"start inside a block", 0x1000, B},
      {"length not whole blocks", 0, B + 1},
      {"past the partition's end", 3 * B, 2 * B},
  };
  for (const badErase& c : bad) EXPECT_EQ(erase(fpga, c.start, c.length), -EINVAL) << c.what;
  // A valid range, so the read-only open mode is the only reason for the refusal.
  EXPECT_EQ(erase(open("mtd/3", O_RDONLY), 0, B), -EPERM);
  EXPECT_EQ(fpga->f_op->ioctl(fpga, MEMERASE, reinterpret_cast<unsigned long>(BAD)), -EFAULT);
  EXPECT_EQ(pread(fpga, 1, 0), std::vector<uint8_t>{0}) << "a refused erase changes nothing";
}

TEST_F(norTest, GeometryPerDevice) {
  mtd_info_user whole = info(open("mtd/0"));
  EXPECT_EQ(whole.type, MTD_NORFLASH);
  EXPECT_EQ(whole.size, FLASH_SIZE);
  EXPECT_EQ(whole.erasesize, FLASH_ERASE_SIZE);
  // Partition nodes are numbered from 1 in layout order, because mtd/0 is the whole flash.
  int n = 1;
  for (const flashPartition& p : flashLayout()) {
    mtd_info_user i = info(open("mtd/" + std::to_string(n++)));
    EXPECT_EQ(i.size, p.size) << p.name;
    EXPECT_EQ(i.erasesize, FLASH_ERASE_SIZE) << p.name;
  }
  kFile* f = open("mtd/1");
  EXPECT_EQ(f->f_op->ioctl(f, MEMGETINFO, reinterpret_cast<unsigned long>(BAD)), -EFAULT);
  // The flush request belongs to the block nodes; the character node doesn't know it.
  EXPECT_EQ(f->f_op->ioctl(f, BLKFLSBUF, 0), -ENOTTY);
}

TEST_F(norTest, ReadsAndWritesStopAtTheEnd) {
  kFile* unique = open("mtd/7");
  const uint32_t size = info(unique).size;
  long rc = 0;
  EXPECT_TRUE(pread(unique, 16, size, &rc).empty());
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(pwrite(unique, {1, 2}, size), -ENOSPC);
  // Only two bytes remain before the end, so the four-byte write is shortened to 2 and the last
  // two values are dropped.
  EXPECT_EQ(pwrite(unique, {1, 2, 3, 4}, size - 2), 2);
  EXPECT_EQ(pread(unique, 8, size - 2), (std::vector<uint8_t>{1, 2}));
  // Position 0 is in range, so the bad buffer is what fails. The failed write leaves the position
  // alone, and the read starts at 0 as well.
  loff_t at = 0;
  EXPECT_EQ(unique->f_op->write(unique, static_cast<const char*>(BAD), 4, &at), -EFAULT);
  EXPECT_EQ(unique->f_op->read(unique, static_cast<char*>(BAD), 4, &at), -EFAULT);
}

TEST_F(norTest, PartitionsAreFilesAndTheWholeFlashShowsThem) {
  kFile* user = open("mtd/9");
  ASSERT_EQ(pwrite(user, {'s', 'e', 't', 'u', 'p'}, 0x10), 5);
  std::string file = testsupport::readFile(root + "/run/board/flash/user.bin");
  // The backing file has the partition's full size although only five bytes were written; the rest
  // reads as erased flash.
  ASSERT_EQ(file.size(), flashLayout().back().size);
  EXPECT_EQ(file.substr(0x10, 5), "setup");
  EXPECT_EQ(file[0], '\xff');
  kFile* whole = open("mtd/0");
  // The user partition comes last, so its offset is the flash size less its own: 0x1000000 -
  // 0x620000 = 0x9e0000.
  const uint32_t userOffset = FLASH_SIZE - flashLayout().back().size;
  EXPECT_EQ(pread(whole, 5, userOffset + 0x10), (std::vector<uint8_t>{'s', 'e', 't', 'u', 'p'}));
  // A write through the whole flash across a partition boundary lands in both files.
  ASSERT_EQ(pwrite(whole, {0xA1, 0xA2}, userOffset - 1), 2);
  EXPECT_EQ(testsupport::readFile(root + "/run/board/flash/muxfp.bin").back(), '\xa1');
  EXPECT_EQ(testsupport::readFile(root + "/run/board/flash/user.bin")[0], '\xa2');
}

TEST_F(norTest, AnImagePutInTheFolderIsKeptAndPadded) {
  flashModelUnload();
  // Replaces the partition's file with five bytes while the model is unloaded; the next load must
  // take them and fill up with 0xFF.
  std::ofstream(root + "/run/board/flash/kern.bin", std::ios::binary | std::ios::trunc) << "IMAGE";
  load();
  EXPECT_EQ(pread(open("mtd/1"), 7, 0), (std::vector<uint8_t>{'I', 'M', 'A', 'G', 'E', 0xFF, 0xFF}));
  flashModelUnload();
  // Index 6 is "unique". One byte more than the partition holds must make the load fail rather
  // than cut the image.
  std::filesystem::resize_file(root + "/run/board/flash/unique.bin", flashLayout()[6].size + 1);
  EXPECT_EQ(flashModelLoad(root), -EFBIG);
}

TEST_F(norTest, EraseFaultLeavesAByteProgrammed) {
  kFile* boot = open("mtd/2");
  std::string text;
  // Arms a single fault: the first erase below uses it up and the second one works fully.
  ASSERT_TRUE(flashCommand({"fault", "erase", "1"}, text));
  ASSERT_EQ(erase(boot, 0, FLASH_ERASE_SIZE), 0);
  std::vector<uint8_t> block = pread(boot, FLASH_ERASE_SIZE, 0);
  // The erase returned 0, so only reading back reveals the fault: the first byte is 0x00 and the
  // other 131071 are 0xFF.
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(std::count(block.begin(), block.end(), 0xFF), FLASH_ERASE_SIZE - 1);
  ASSERT_EQ(erase(boot, 0, FLASH_ERASE_SIZE), 0);
  EXPECT_EQ(pread(boot, FLASH_ERASE_SIZE, 0), std::vector<uint8_t>(FLASH_ERASE_SIZE, 0xFF));
  EXPECT_FALSE(flashCommand({"fault", "erase", "-1"}, text));
}
}  // namespace
