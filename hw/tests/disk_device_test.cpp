// The virtual-disk client against the board simulator: FAT floppies made by
// mkfs.fat and a CD-ROM image made by xorriso are inserted through the client
// (its serving child stays inside the insert request); the simulated host
// reads their boot sector and files and its writes land in the image file;
// mtools reads the disk through the unit's own usblk node; the eject ends
// the serving child.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "boardio_sim.h"
#include "common/util.h"
#include "hw/disk.h"

namespace {
using hwtest::BoardSim;

using testsupport::waitFor;

// Runs a program; its exit status, with what it printed (both streams) in *out.
int run(const std::vector<std::string>& words, std::string* out = nullptr) {
  std::vector<const char*> argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  char name[] = "/tmp/disktool.XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return -1;
  unlink(name);
  const int rc = systemXArgv(argv.data(), fd, -1);
  if (out) {
    out->clear();
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return rc;
}

// The bytes of a `host-disk read` answer (its hex lines).
std::string hexBytes(const std::string& text) {
  std::istringstream lines(text);
  std::string line, bytes;
  while (std::getline(lines, line)) {
    const size_t colon = line.find(':');
    if (colon != 8) continue;
    std::istringstream words(line.substr(colon + 1));
    std::string word;
    while (words >> word) bytes += static_cast<char>(std::stoul(word, nullptr, 16));
  }
  return bytes;
}

class DiskDevice : public testing::Test {
 protected:
  void SetUp() override {
    HWTEST_NEED_BOARD();
    for (const char* tool : {"mkfs.fat", "mdir", "mcopy", "gzip"})
      ASSERT_TRUE(testsupport::installed(tool)) << tool << " is not installed (dosfstools, mtools, gzip)";
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    diskForgetDriver();
    fd_ = open(unitPath(USBEMU_DEVICE).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(ioctl(fd_, USBEMU_CONNECT), 0);
  }
  void TearDown() override {
    if (fd_ >= 0) {
      ioctl(fd_, USBEMU_FORCE_EJECT);
      close(fd_);
    }
    diskForgetDriver();
  }
  std::string ctl(const std::vector<std::string>& words) { return BoardSim::instance().ctl(words); }

  // A 1.44 MB FAT floppy with one text file NOTE.TXT.
  void makeFloppy(const std::string& path, const char* label, const std::string& note) {
    unlink(path.c_str());
    ASSERT_EQ(run({"mkfs.fat", "-C", "-n", label, path, "1440"}), 0);
    const std::string text = path + ".note";
    hwtest::writeFile(text, note);
    ASSERT_EQ(run({"mcopy", "-i", path, text, "::NOTE.TXT"}), 0);
    unlink(text.c_str());
  }

  // The driver holds a disk of `blocks` blocks (an insert that changes the
  // personality first takes the device off the bus for a while).
  bool driverServes(uint32_t blocks) {
    return waitFor([&] {
      diskRereadState();
      return diskInserted && curDisk.numBlocks == blocks && curDisk.pid != 0;
    }, 20);
  }
  // The host has read the capacity of the new medium.
  bool hostSees(uint32_t blocks, uint32_t blockSize) {
    const std::string want =
        "capacity " + std::to_string(blocks) + " blocks of " + std::to_string(blockSize) + " bytes";
    return waitFor([&] { return ctl({"host-disk", "status"}).find(want) != std::string::npos; }, 20);
  }
  // The host's reading of `count` blocks from `lba` (empty when it failed).
  std::string hostRead(uint32_t lba, uint32_t count) {
    const std::string text = ctl({"host-disk", "read", std::to_string(lba), std::to_string(count)});
    if (text.rfind("error: ", 0) == 0) ADD_FAILURE() << text << ctl({"host-disk", "status"});
    return hexBytes(text);
  }
  // The descriptors open in a process, "N target" lines in order.
  static std::string openDescriptors(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<int> numbers;
    for (const auto& e : std::filesystem::directory_iterator(dir)) numbers.push_back(std::stoi(e.path().filename()));
    std::sort(numbers.begin(), numbers.end());
    std::string text;
    for (int n : numbers) {
      std::error_code ec;
      text += std::to_string(n) + " " + std::filesystem::read_symlink(dir + "/" + std::to_string(n), ec).string() + "\n";
    }
    return text;
  }
  // The number of the driver descriptor libhw opened (the one the serving child keeps).
  int driverFd() const {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const int n = std::stoi(e.path().filename());
      if (n != fd_ && std::filesystem::read_symlink(e.path(), ec).string() == unitPath(USBEMU_DEVICE)) return n;
    }
    return -1;
  }

  // mdir of the disk through the unit's read-only usblk node; its exit status.
  int mdirThroughUsblk(std::string* out) { return run({"mdir", "-i", unitPath("/dev/usblk/ro"), "::"}, out); }

  // Ejects through the client and waits for the serving child to leave.
  void ejectAndReap(pid_t server) {
    const char* message = nullptr;
    uint8_t isURL = 0;
    EXPECT_EQ(diskDoit("eject", "", &message, &isURL), 0);
    EXPECT_STREQ(message, "Disk ejected. Re-insert before attempting use.");
    int wstatus = 0;
    EXPECT_TRUE(waitFor([&] { return waitpid(server, &wstatus, WNOHANG) == server; }, 10))
        << "the serving child leaves the insert request after the eject";
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    // The host's next media poll finds the medium gone (so that a later
    // test never takes this medium for its own).
    EXPECT_TRUE(waitFor([&] { return ctl({"host-disk", "status"}).find("medium absent") != std::string::npos; }, 10))
        << ctl({"host-disk", "status"});
  }

  int fd_ = -1;
};

TEST_F(DiskDevice, HostReadsTheInsertedFloppyAndItsWritesLandInTheImage) {
  const std::string image = unitPath(DISK_IMAGE_PATH);
  const std::string note = "a file on the virtual floppy\n";
  ASSERT_NO_FATAL_FAILURE(makeFloppy(image, "UNITFLOPPY", note));
  const std::string original = hwtest::readFile(image);

  diskRereadState();
  EXPECT_EQ(diskInserted, 0);
  EXPECT_EQ(curDisk.personality, DISK_FLOPPY);
  EXPECT_EQ(curDisk.numBlocks, 2880u);

  // A descriptor of the caller's (a web request's connection, say) that the
  // serving child must not keep open.
  int callers[2];
  ASSERT_EQ(pipe(callers), 0);
  const char* message = nullptr;
  uint8_t isURL = 0;
  ASSERT_EQ(diskDoit("insert", "", &message, &isURL), 0);
  EXPECT_STREQ(message, "Disk inserted, so host may now use it.");
  EXPECT_EQ(diskDoit("insert", "", &message, &isURL), -1);
  EXPECT_STREQ(message, "The disk is already inserted; doing nothing.");

  ASSERT_TRUE(driverServes(2880)) << "the serving child's insert request holds the disk";
  EXPECT_EQ(curDisk.personality, DISK_FLOPPY);
  const pid_t server = static_cast<pid_t>(curDisk.pid);
  EXPECT_EQ(openDescriptors(server), "0 /dev/null\n1 /dev/null\n2 /dev/null\n" + std::to_string(driverFd()) + " " +
                                         unitPath(USBEMU_DEVICE) + "\n");
  close(callers[0]);
  close(callers[1]);
  ASSERT_TRUE(hostSees(2880, 512)) << ctl({"host-disk", "status"}) << ctl({"host-enum"});
  const std::string status = ctl({"host-disk", "status"});
  EXPECT_NE(status.find("type disk\n"), std::string::npos) << status;
  EXPECT_NE(status.find("write-protected no\n"), std::string::npos) << status;
  EXPECT_NE(status.find("errors 0\n"), std::string::npos) << status;

  // The boot sector, the root directory and the file's data, as the host reads them.
  const std::string boot = ctl({"host-disk", "boot"});
  EXPECT_NE(boot.find("oem \"mkfs.fat\""), std::string::npos) << boot;
  EXPECT_NE(boot.find("label \"UNITFLOPPY\""), std::string::npos) << boot;
  const size_t entry = original.find("NOTE    TXT");
  const size_t data = original.find(note);
  ASSERT_NE(entry, std::string::npos);
  ASSERT_NE(data, std::string::npos);
  for (size_t at : {entry, data}) {
    const uint32_t block = static_cast<uint32_t>(at / 512);
    EXPECT_EQ(hostRead(block, 1), original.substr(block * 512, 512)) << "block " << block;
  }

  diskRereadState();
  ASSERT_EQ(diskInserted, 1);
  EXPECT_GT(curDisk.blocksRead, 0u);

  // The unit itself reads the same disk through usblk.
  std::string listing;
  EXPECT_EQ(mdirThroughUsblk(&listing), 0) << listing;
  EXPECT_NE(listing.find("UNITFLOPPY"), std::string::npos) << listing;
  EXPECT_NE(listing.find("NOTE     TXT"), std::string::npos) << listing;

  // A block the host writes is in the image file.
  EXPECT_EQ(ctl({"host-disk", "write", "2000", "c0ffee"}), "wrote 1 blocks at 2000\n");
  const std::string bytes = hwtest::readFile(image);
  ASSERT_EQ(bytes.size(), 1474560u);
  EXPECT_EQ(bytes.substr(2000 * 512, 3), "\xc0\xff\xee");
  diskRereadState();
  EXPECT_EQ(curDisk.blocksWritten, 1u);

  // While the host holds the medium an eject is refused as busy.
  ASSERT_EQ(ctl({"host-disk", "lock", "on"}), "") << ctl({"host-disk", "status"});
  EXPECT_EQ(diskDoit("eject", "", &message, &isURL), -1);
  EXPECT_STREQ(message, "Disk is marked as busy by the host. Wait and try again.");
  EXPECT_EQ(ctl({"host-disk", "lock", "off"}), "");

  ejectAndReap(server);
  EXPECT_EQ(diskDoit("eject", "", &message, &isURL), -1);
  EXPECT_STREQ(message, "The disk is not currently inserted; doing nothing.");
  EXPECT_NE(mdirThroughUsblk(&listing), 0) << "no disk, nothing to list";
}

// "format" unpacks the unit's empty floppy and inserts it: what it made is a
// FAT file system that mtools and the host read, and a host that keeps the
// disk locked makes a second format answer "eject first" without touching it.
TEST_F(DiskDevice, FormatMakesAFloppyThatMtoolsAndTheHostRead) {
  const std::string empty = unitPath("/etc/floppy14");
  ASSERT_NO_FATAL_FAILURE(makeFloppy(empty, "EMPTYFLOPPY", "placeholder\n"));
  ASSERT_EQ(run({"mdel", "-i", empty, "::NOTE.TXT"}), 0);
  ASSERT_EQ(run({"gzip", "-f", empty}), 0);

  const char* message = nullptr;
  uint8_t isURL = 0;
  diskRereadState();
  ASSERT_EQ(diskDoit("format", "", &message, &isURL), 0);
  EXPECT_STREQ(message, "Disk is now formated to look like a 1.44M MS-DOS floppy.");
  ASSERT_TRUE(driverServes(2880));
  EXPECT_EQ(curDisk.personality, DISK_FLOPPY);
  const pid_t server = static_cast<pid_t>(curDisk.pid);

  std::string listing;
  EXPECT_EQ(run({"mdir", "-i", unitPath(DISK_IMAGE_PATH), "::"}, &listing), 0) << listing;
  EXPECT_NE(listing.find("EMPTYFLOPPY"), std::string::npos) << listing;
  EXPECT_EQ(mdirThroughUsblk(&listing), 0) << listing;
  EXPECT_NE(listing.find("EMPTYFLOPPY"), std::string::npos) << listing;
  ASSERT_TRUE(hostSees(2880, 512)) << ctl({"host-disk", "status"});
  const std::string boot = ctl({"host-disk", "boot"});
  EXPECT_NE(boot.find("label \"EMPTYFLOPPY\""), std::string::npos) << boot;
  EXPECT_NE(boot.find("signature 55aa"), std::string::npos) << boot;

  // The host writes, then keeps the disk locked through the retries.
  EXPECT_EQ(ctl({"host-disk", "write", "100", "abcdef"}), "wrote 1 blocks at 100\n");
  EXPECT_EQ(ctl({"host-disk", "lock", "on"}), "");
  const std::string before = hwtest::readFile(unitPath(DISK_IMAGE_PATH));
  EXPECT_EQ(diskDoit("format", "", &message, &isURL), -1);
  EXPECT_STREQ(message,
               "That command cannot be performed now because the host system may be accessing the disk. Eject the "
               "disk first.");
  EXPECT_EQ(hwtest::readFile(unitPath(DISK_IMAGE_PATH)), before);
  EXPECT_EQ(before.substr(100 * 512, 3), "\xab\xcd\xef");
  EXPECT_EQ(ctl({"host-disk", "lock", "off"}), "");
  ejectAndReap(server);
}

// An image that is not a whole number of blocks: a writable one grows to
// whole blocks first, so what the host writes into its last block lands in
// the file; a read-only one stays as it is and reads as zeros past its end.
TEST_F(DiskDevice, APartialLastBlockGrowsAWritableImage) {
  const std::string image = unitPath("/var/partial.img");
  hwtest::writeFile(image, std::string(1474561, 'p'));
  ASSERT_EQ(loadDisk(fd_, image.c_str(), 0), 0);
  ASSERT_TRUE(driverServes(2881));
  EXPECT_EQ(curDisk.personality, DISK_HARDDISK);
  pid_t server = static_cast<pid_t>(curDisk.pid);
  ASSERT_TRUE(hostSees(2881, 512)) << ctl({"host-disk", "status"});
  EXPECT_EQ(ctl({"host-disk", "write", "2880", "5a5a"}), "wrote 1 blocks at 2880\n");
  std::string bytes = hwtest::readFile(image);
  ASSERT_EQ(bytes.size(), 2881u * 512);
  EXPECT_EQ(bytes.substr(1474559, 4), std::string("pZZ\0", 4));
  ejectAndReap(server);
  unlink(image.c_str());

  const std::string readOnly = unitPath("/var/partial.iso");
  hwtest::writeFile(readOnly, std::string(3000, 'r'));
  ASSERT_EQ(loadDisk(fd_, readOnly.c_str(), 1), 0);
  ASSERT_TRUE(driverServes(2));
  EXPECT_EQ(curDisk.personality, DISK_CDROM);
  server = static_cast<pid_t>(curDisk.pid);
  ASSERT_TRUE(hostSees(2, 2048)) << ctl({"host-disk", "status"});
  EXPECT_EQ(hostRead(1, 1), std::string(952, 'r') + std::string(1096, '\0'));
  ejectAndReap(server);
  EXPECT_EQ(hwtest::readFile(readOnly), std::string(3000, 'r'));
  unlink(readOnly.c_str());
}

// A read-only image made by xorriso is served as a CD-ROM: 2048-byte blocks,
// the host's writes refused.
TEST_F(DiskDevice, AnIsoImageIsServedAsACdRom) {
  ASSERT_TRUE(testsupport::installed("xorriso")) << "xorriso is not installed";
  const std::string folder = unitPath("/var/cd-content");
  hwtest::writeFile(folder + "/README.TXT", "on the virtual CD-ROM\n");
  const std::string iso = unitPath("/var/cd.iso");
  unlink(iso.c_str());
  std::string out;
  ASSERT_EQ(run({"xorriso", "-outdev", iso, "-volid", "UNITCD", "-map", folder, "/"}, &out), 0) << out;
  const std::string bytes = hwtest::readFile(iso);
  ASSERT_EQ(bytes.size() % 2048, 0u);
  const uint32_t blocks = static_cast<uint32_t>(bytes.size() / 2048);

  diskRereadState();
  ASSERT_EQ(loadDisk(fd_, iso.c_str(), 1), 0);
  ASSERT_TRUE(driverServes(blocks));
  EXPECT_EQ(curDisk.personality, DISK_CDROM);
  EXPECT_EQ(curDisk.blockSize, 2048u);
  EXPECT_EQ(curDisk.writable, 0);
  const pid_t server = static_cast<pid_t>(curDisk.pid);
  ASSERT_TRUE(hostSees(blocks, 2048)) << ctl({"host-disk", "status"}) << ctl({"host-enum"});
  const std::string status = ctl({"host-disk", "status"});
  EXPECT_NE(status.find("type cdrom\n"), std::string::npos) << status;
  EXPECT_NE(status.find("errors 0\n"), std::string::npos) << status;

  // The primary volume descriptor at block 16 names the volume.
  const std::string descriptor = hostRead(16, 1);
  ASSERT_EQ(descriptor.size(), 2048u);
  EXPECT_EQ(descriptor.substr(0, 6), "\x01" "CD001");
  EXPECT_EQ(descriptor.substr(40, 6), "UNITCD");
  EXPECT_EQ(descriptor, bytes.substr(16 * 2048, 2048));
  const std::string refused = ctl({"host-disk", "write", "20", "00"});
  EXPECT_NE(refused.find("sense 05/27/00"), std::string::npos) << refused;

  ejectAndReap(server);
  EXPECT_EQ(hwtest::readFile(iso), bytes);
  unlink(iso.c_str());
}
}  // namespace
