// /proc/mtd read the way the programs read it: the partition's number from the
// line naming it, its offset from the sizes of the partitions listed before it.
#include <sstream>

#include "flash_fixture.h"

namespace {
struct lookup {
  bool found = false;
  int number = -1;
  uint32_t offset = 0;
};

// The programs' partition lookup over the text.
lookup findPartition(const std::string& text, const std::string& name) {
  lookup r;
  std::istringstream in(text);
  std::string line;
  uint32_t offset = 0;
  while (std::getline(in, line)) {
    if (line.find("\"" + name + "\"") != std::string::npos) {
      r = {true, line[3] - '0', offset};
      return r;
    }
    if (line.rfind("mtd", 0) == 0 && line.find("Physically mapped flash") == std::string::npos)
      offset += static_cast<uint32_t>(std::stoul(line.substr(5), nullptr, 16));
  }
  return r;
}

struct procMtdTest : flashFixture {
  void SetUp() override {
    flashFixture::SetUp();
    load();
  }
};

TEST_F(procMtdTest, TextIsInTheKernelsFormat) {
  std::string text = testsupport::readFile(root + "/proc/mtd");
  EXPECT_EQ(text, flashProcMtdText());
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "dev:    size   erasesize  name");
  std::getline(in, line);
  EXPECT_EQ(line, "mtd0: 01000000 00020000 \"Physically mapped flash\"");
  std::getline(in, line);
  EXPECT_EQ(line, "mtd1: 00100000 00020000 \"kern\"");
  while (std::getline(in, line)) EXPECT_LE(line.size(), 79u) << line;
}

TEST_F(procMtdTest, EveryPartitionIsFoundWhereItsNodeWrites) {
  const std::string text = testsupport::readFile(root + "/proc/mtd");
  kFile* whole = open("mtd/0");
  const char* names[] = {"kern", "boot", "fpga", "cramfs", "fpga1", "fpga2", "unique", "muxfp", "user"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    lookup l = findPartition(text, name);
    ASSERT_TRUE(l.found);
    ASSERT_GE(l.number, 1);
    ASSERT_LE(l.number, 9);
    kFile* part = open("mtd/" + std::to_string(l.number));
    std::vector<uint8_t> marker(name, name + strlen(name));
    ASSERT_EQ(pwrite(part, marker, 0), static_cast<long>(marker.size()));
    EXPECT_EQ(pread(whole, marker.size(), l.offset), marker) << "offset " << l.offset;
  }
  EXPECT_FALSE(findPartition(text, "dualfp").found);  // not on this board: its lookup gives no partition
}

TEST_F(procMtdTest, TheSetupMountFindsTheUserBlockDevice) {
  // The mount command takes the fourth character of the line that mentions "user".
  std::istringstream in(testsupport::readFile(root + "/proc/mtd"));
  std::string line, digits;
  while (std::getline(in, line))
    if (line.find("user") != std::string::npos) digits += line.substr(3, 1);
  ASSERT_EQ(digits.size(), 1u);
  kFile* block = open("mtdblock/" + digits);
  EXPECT_EQ(info(open("mtd/" + digits)).size, flashLayout().back().size);
  uint64_t size = 0;
  ASSERT_EQ(block->f_op->ioctl(block, BLKGETSIZE64, reinterpret_cast<unsigned long>(&size)), 0);
  EXPECT_EQ(size, flashLayout().back().size);
}

TEST_F(procMtdTest, UnloadRemovesTheText) {
  flashModelUnload();
  EXPECT_FALSE(std::filesystem::exists(root + "/proc/mtd"));
}
}  // namespace
