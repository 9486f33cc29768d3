// The virtual-disk client without a driver: image geometry, the prepared
// image's state, the disk commands' answers, network-disk URLs (through a
// stand-in netdisk on PATH) and the mtools helpers on real FAT images.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "boardio_sim.h"
#include "common/tf.h"
#include "common/util.h"
#include "hw/disk.h"

namespace {
using hwtest::TempRoot;

struct geometryCase {
  uint64_t bytes;
  bool readOnly;
  uint32_t personality, blockSize, blocks;
  uint8_t writable;
};

TEST(DiskGeometry, ImagesGetThePersonalityOfTheirSize) {
  // The boundary is 1474560 bytes, which is 2880 * 512. Exactly that size is a floppy, and one
  // byte more is a hard disk whose partial last block still counts, so 1474561 gives 2881. A
  // read-only image of another size is a CD-ROM with 2048-byte blocks, also rounded up: 2049 bytes
  // give 2 blocks.
  const geometryCase cases[] = {
      {1474560, false, DISK_FLOPPY, 512, 2880, 1},
      {10u << 20, false, DISK_HARDDISK, 512, 20480, 1},
      {1474561, false, DISK_HARDDISK, 512, 2881, 1},
      {1474560, true, DISK_FLOPPY, 512, 2880, 0},
      {10u << 20, true, DISK_CDROM, 2048, 5120, 0},
      {2049, true, DISK_CDROM, 2048, 2, 0},
  };
  for (const geometryCase& c : cases) {
    const diskInfo_t d = diskDescribeImage(c.bytes, c.readOnly);
    SCOPED_TRACE(std::to_string(c.bytes) + (c.readOnly ? " read-only" : " read-write"));
    EXPECT_EQ(d.personality, c.personality);
    EXPECT_EQ(d.blockSize, c.blockSize);
    EXPECT_EQ(d.numBlocks, c.blocks);
    EXPECT_EQ(d.writable, c.writable);
  }
}

// A root with no driver node and a stand-in netdisk that records its words.
class DiskClient : public testing::Test {
 protected:
  void SetUp() override {
    diskForgetDriver();
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // PATH below.
    savedPath_ = getenv("PATH") ? getenv("PATH") : "";
    const std::string bin = root_.path("/stand-ins");
    // The script appends one line for each argument and then "--" to close the call. An argument
    // split into two words would therefore show up as an extra line in the log. Its exit status is
    // NETDISK_STATUS, or 0 when that is unset.
    hwtest::writeFile(bin + "/netdisk",
                      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$NETDISK_LOG\"\n"
                      "echo -- >> \"$NETDISK_LOG\"\nexit \"${NETDISK_STATUS:-0}\"\n");
    chmod((bin + "/netdisk").c_str(), 0755);
    setenv("PATH", (bin + ":" + savedPath_).c_str(), 1);
    setenv("NETDISK_LOG", root_.path("/netdisk.log").c_str(), 1);
    // Tests that set a failing status do not clear it themselves and TearDown leaves it too, so it
    // has to be dropped here.
    unsetenv("NETDISK_STATUS");
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    unsetenv("NETDISK_LOG");
    diskForgetDriver();
  }
  std::string netdiskCalls() { return root_.read("/netdisk.log"); }
  // Rereads the state before the command, so the answer depends on the files as they are now and
  // not on what was read before the test changed them.
  int doit(const char* command, const char* argument, const char** message, uint8_t* isURL) {
    diskRereadState();
    return diskDoit(command, argument, message, isURL);
  }

  TempRoot root_;
  std::string savedPath_;
};

TEST_F(DiskClient, WithoutADriverNoDiskIsSeenAndTheLinkGivesTheUrl) {
  // The image has a valid floppy size, so its absence from the state below is due to the missing
  // driver and not to its contents.
  root_.write(DISK_IMAGE_PATH, std::string(1474560, '\0'));
  diskRereadState();
  EXPECT_EQ(diskInserted, 0);
  EXPECT_EQ(gotDiskInfo, 0);
  unlink(root_.path(DISK_IMAGE_PATH).c_str());
  // The link dangles on purpose: the URL is the text of the link itself, so no file has to exist
  // behind it.
  ASSERT_EQ(symlink("http://files.example/cd.iso", root_.path(DISK_IMAGE_PATH).c_str()), 0);
  char url[64];
  EXPECT_EQ(diskReadURL(url, sizeof url), 0);
  EXPECT_STREQ(url, "http://files.example/cd.iso");
  char small[8];
  EXPECT_EQ(diskReadURL(small, sizeof small), 0);
  EXPECT_STREQ(small, "http://");

  // With neither image nor link the call fails but still fills the buffer, so a caller can print
  // it without checking the result.
  unlink(root_.path(DISK_IMAGE_PATH).c_str());
  EXPECT_EQ(diskReadURL(url, sizeof url), -1);
  EXPECT_STREQ(url, "N/A");
}

TEST_F(DiskClient, CommandsAnswerWithTheirMessages) {
  struct commandCase {
    const char* command;
    const char* argument;
    int result;
    const char* message;
    uint8_t isURL;
  };
  // The repeated eject shows that a refused one leaves nothing behind to change the next answer.
  // The testcd rows report isURL as 1 even though they fail, one for its scheme and one for the
  // space in the URL.
  const commandCase cases[] = {
      {"eject", "", -1, "The disk is not currently inserted; doing nothing.", 0},
      {"eject", "", -1, "The disk is not currently inserted; doing nothing.", 0},
      {"upload", "", 0, "", 0},
      {"spin", "", -1, "Bad command!?!", 0},
      {"testcd", "ftp://files.example/cd.iso", -1, "Test failed:", 1},
      {"testcd", "http://files.example/my cd.iso", -1, "Test failed:", 1},
  };
  for (const commandCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.argument);
    const char* message = nullptr;
    // 9 is neither of the expected values, so a command that left isURL unwritten would fail the
    // comparison.
    uint8_t isURL = 9;
    EXPECT_EQ(doit(c.command, c.argument, &message, &isURL), c.result);
    EXPECT_STREQ(message, c.message);
    EXPECT_EQ(isURL, c.isURL);
  }
  EXPECT_EQ(netdiskCalls(), "") << "refused URLs never reach the network-disk program";
  EXPECT_FALSE(root_.exists(DISK_IMAGE_PATH));
}

TEST_F(DiskClient, DisabledFileTransferAnswersEveryCommandAndDoesNothing) {
  hwtest::LogCapture log;
  // An empty file is enough: its presence turns file transfer off.
  root_.write(DISK_DISABLE_FT_PATH, "");
  root_.write(DISK_IMAGE_PATH, "image");
  // The unknown "spin" gets the same answer as the real commands, so the disabled check takes
  // precedence over the "Bad command!?!" answer.
  for (const char* command : {"format", "bigformat", "mountcd", "testcd", "eject", "insert", "upload", "spin"}) {
    const char* message = nullptr;
    uint8_t isURL = 0;
    EXPECT_EQ(doit(command, "http://files.example/cd.iso", &message, &isURL), -1) << command;
    EXPECT_STREQ(message, "Sorry, file transfer disabled for patent filing.");
  }
  EXPECT_TRUE(log.has(133, "Sorry, file transfer disabled for patent filing."));
  EXPECT_EQ(root_.read(DISK_IMAGE_PATH), "image");
  EXPECT_EQ(netdiskCalls(), "");
}

TEST_F(DiskClient, NetworkDiskUrlsAreOneArgumentOfAcceptedSchemes) {
  struct urlCase {
    const char* url;
    int accepted;
  };
  const urlCase cases[] = {
      {"http://files.example/cd.iso", 1},
      {"HTTP://files.example/CD.ISO", 1},
      {"http://files.example/a;b&c$(reboot)", 1},
      {"http://files.example/my cd.iso", 0},
      {"http://files.example/cd.iso\n-x", 0},
      {"-rf", 0},
      {"--help", 0},
      {"ftp://files.example/cd.iso", 0},
      {"file:///etc/passwd", 0},
      {"http://", 0},
      {"", 0},
  };
  std::string expected;
  for (const urlCase& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(diskUrlAcceptable(c.url), c.accepted);
    EXPECT_EQ(diskStartNetdisk(c.url, 1), c.accepted ? 0 : -1);
    // A second argument of 1 puts -t before -u. Refused URLs add nothing here, so the comparison
    // after the loop also proves that they started no program.
    if (c.accepted) expected += std::string("-t\n-u\n") + c.url + "\n--\n";
  }
  EXPECT_EQ(netdiskCalls(), expected);
  EXPECT_EQ(diskUrlAcceptable(("http://h/" + std::string(DISK_URL_MAX, 'a')).c_str()), 0);

  // An acceptable URL still yields -1 when the program exits with a nonzero status.
  setenv("NETDISK_STATUS", "3", 1);
  EXPECT_EQ(diskStartNetdisk("http://files.example/cd.iso", 0), -1);
}

TEST_F(DiskClient, TestcdThenInsertServesTheUrlThroughNetdisk) {
  const char* message = nullptr;
  uint8_t isURL = 0;
  const char url[] = "http://files.example/cd one.iso";
  // The space gets this URL refused before netdisk runs, which is why the log checked further down
  // holds no entry for it.
  EXPECT_EQ(doit("testcd", url, &message, &isURL), -1);
  const char good[] = "http://files.example/cd-one.iso";
  EXPECT_EQ(doit("testcd", good, &message, &isURL), 0);
  EXPECT_STREQ(message, "Disk is now set to emulate a CD-ROM image via HTTP.");
  EXPECT_EQ(isURL, 1);
  EXPECT_STREQ(cfgGet("cdromUrl"), good);
  EXPECT_STREQ(cfgGet("diskType"), "1");
  // One byte more than the longest URL, for the terminator.
  char target[DISK_URL_MAX + 1];
  ASSERT_EQ(diskReadURL(target, sizeof target), 0);
  EXPECT_STREQ(target, good);

  // Cleared because testcd left it at 1; only insert itself can set it again.
  isURL = 0;
  EXPECT_EQ(doit("insert", "", &message, &isURL), 0);
  EXPECT_STREQ(message, "Disk is now set to emulate a CD-ROM image via HTTP.");
  EXPECT_EQ(isURL, 1);
  const std::string once = std::string("-u\n") + good + "\n--\n";
  // One testcd and one insert make three calls in all: a trial with -t, then two without it.
  EXPECT_EQ(netdiskCalls(), std::string("-t\n-u\n") + good + "\n--\n" + once + once);

  setenv("NETDISK_STATUS", "1", 1);
  EXPECT_EQ(doit("insert", "", &message, &isURL), -1);
  EXPECT_STREQ(message, "Insert failed:");
}

TEST_F(DiskClient, LoadDiskGrowsAPartialLastBlockAndSavesThePersonality) {
  struct loadCase {
    off_t size;
    int readOnly;
    off_t sizeAfter;
    const char* diskType;
  };
  // 1474561 is 2880 * 512 + 1, so the last block holds a single byte and the file grows to 2881 *
  // 512 = 1475072. The size 3000 is no multiple of 2048 either, but a read-only image keeps its
  // length.
  const loadCase cases[] = {
      {1474561, 0, 2881 * 512, "2"},  // the host's writes to block 2880 must reach the file
      {1474560, 0, 1474560, "0"},
      {3000, 1, 3000, "1"},           // read-only: never changed
  };
  for (const loadCase& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = root_.path("/var/image.bin");
    root_.write("/var/image.bin", std::string(static_cast<size_t>(c.size), 'x'));
    // Without a driver the serving child cannot insert and ends with 1.
    ASSERT_EQ(loadDisk(-1, path.c_str(), c.readOnly), 0);
    int status = 0;
    // Reaps the child of this round, so that the next round's wait cannot collect it instead.
    // loadDisk has already returned 0 in the parent, so its result does not cover the child's
    // failure.
    ASSERT_GT(wait(&status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.sizeAfter);
    EXPECT_STREQ(cfgGet("diskType"), c.diskType);
    // Growing may only add bytes after the original ones.
    EXPECT_EQ(root_.read("/var/image.bin").substr(0, static_cast<size_t>(c.size)), std::string(c.size, 'x'));
  }
  EXPECT_EQ(loadDisk(-1, root_.path("/var/missing.bin").c_str(), 0), -1);
}

TEST(DiskImagePath, NamesStayInsideTheImage) {
  struct pathCase {
    const char* path;
    const char* argument;  // nullptr: refused
  };
  // The "::/" prefix keeps a name like "-rf" from starting with a dash and being read as an
  // option. Doubled slashes collapse and a trailing slash stays. A "." or ".." component, a
  // backslash or a newline makes the whole path refused.
  const pathCase cases[] = {
      {"/", "::/"},
      {"", "::/"},
      {"/DOCS/README.TXT", "::/DOCS/README.TXT"},
      {"DOCS//a b.txt", "::/DOCS/a b.txt"},
      {"/DOCS/", "::/DOCS/"},
      {"-rf", "::/-rf"},
      {"/../etc/passwd", nullptr},
      {"/DOCS/..", nullptr},
      {"./x", nullptr},
      {"/a\\b", nullptr},
      {"/a\nb", nullptr},
  };
  for (const pathCase& c : cases) {
    SCOPED_TRACE(c.path);
    std::string arg;
    EXPECT_EQ(diskImagePath(c.path, &arg), c.argument ? 0 : -1);
    if (c.argument) {
      EXPECT_EQ(arg, c.argument);
    }
  }
}

// The mtools programs on a FAT image made by mkfs.fat.
class DiskMtools : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "mdir", "mcopy", "mmd", "mdeltree"}) {
      // The tool's name is passed as $0, so the shell script stays the same for each tool and the
      // name is expanded inside quotes.
      const char* argv[] = {"sh", "-c", "command -v \"$0\" > /dev/null", tool, nullptr};
      ASSERT_EQ(systemXArgv(argv, -1, -1), 0) << tool << " is not installed (dosfstools, mtools)";
    }
    const std::string image = root_.path(DISK_IMAGE_PATH);
    // -C creates the file, and 1440 counts blocks of 1024 bytes, which makes 1474560 bytes, the
    // floppy size.
    const char* argv[] = {"mkfs.fat", "-C", "-n", "UNITFLOPPY", image.c_str(), "1440", nullptr};
    ASSERT_EQ(systemXArgv(argv, devNull(), -1), 0);
  }
  static int devNull() {
    // Opened once and shared by the tests; it stays open until the process ends.
    static int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
  }
  // Returns the names mdir prints, "refused" when the path is rejected before a program runs, or
  // "failed" when mdir does not return 0. An empty directory gives an empty string, distinct from
  // both.
  std::string listing(const char* dir) {
    std::string arg;
    if (diskImagePath(dir, &arg) != 0) return "refused";
    const std::string out = root_.path("/tmp-list");
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const char* operands[] = {arg.c_str(), nullptr};
    const int rc = diskMtools("mdir", "-b", operands, fd, -1);
    close(fd);
    return rc == 0 ? root_.read("/tmp-list") : "failed";
  }
  TempRoot root_;
};

TEST_F(DiskMtools, CopyListMakeAndDeleteByNameOnly) {
  root_.write("/upload", "hello from the unit\n");
  std::string dest;
  // A directory called "-rf" would be taken for options if it reached mmd or mdeltree without its
  // prefix.
  ASSERT_EQ(diskImagePath("/-rf", &dest), 0);
  const char* mkdirArgs[] = {dest.c_str(), nullptr};
  EXPECT_EQ(diskMtools("mmd", nullptr, mkdirArgs, -1, -1), 0);

  std::string file;
  ASSERT_EQ(diskImagePath("/-rf/HELLO.TXT", &file), 0);
  const std::string local = root_.path("/upload");
  const char* copyIn[] = {local.c_str(), file.c_str(), nullptr};
  EXPECT_EQ(diskMtools("mcopy", nullptr, copyIn, -1, -1), 0);
  EXPECT_EQ(listing("/-rf/"), "::/-rf/HELLO.TXT\n");

  // Reading back through a pipe-like descriptor: the file's bytes.
  const std::string back = root_.path("/back");
  int fd = open(back.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // With "-" as the target mcopy writes to standard output, which diskMtools connects to fd.
  const char* copyOut[] = {file.c_str(), "-", nullptr};
  EXPECT_EQ(diskMtools("mcopy", nullptr, copyOut, fd, -1), 0);
  close(fd);
  EXPECT_EQ(root_.read("/back"), "hello from the unit\n");

  EXPECT_EQ(listing("/../"), "refused");
  // An option that diskMtools does not accept fails the call.
  EXPECT_EQ(diskMtools("mdir", "not-an-option", nullptr, -1, -1), -1);

  const char* deleteArgs[] = {dest.c_str(), nullptr};
  EXPECT_EQ(diskMtools("mdeltree", nullptr, deleteArgs, -1, -1), 0);
  EXPECT_EQ(listing("/"), "");
  EXPECT_TRUE(root_.exists("/upload")) << "nothing outside the image was touched";
}
}  // namespace
