// The virtual disk end to end: a real boardsim, a FAT floppy image made by
// mkfs.fat, a forked child that serves it from inside USBEMU_INSERT_DISK as
// the board library does, and mtools reading it through /dev/usblk/ro.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "e2e_util.h"
#include "usbemu/usbemu.h"

namespace {

bool have(const char* program) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
    if (access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
  return false;
}

std::string which(const char* program) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
    if (access((std::string(dir) + program).c_str(), X_OK) == 0) return std::string(dir) + program;
  return program;
}

class MscEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = e2e::privateNamespace(); !why.empty()) GTEST_SKIP() << why;
    for (const char* p : {"mkfs.fat", "mcopy", "mdir", "mtype"})
      if (!have(p)) GTEST_SKIP() << p << " is not installed (dosfstools, mtools)";
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    ASSERT_EQ(board.start(), "");
    fd = open(board.path(USBEMU_DEVICE).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
  }
  void TearDown() override {
    if (child > 0) {
      ioctl(fd, USBEMU_FORCE_EJECT);
      e2e::waitExit(child, 10);
    }
    if (fd >= 0) close(fd);
  }

  // The serving process: maps the image and stays inside the insert request.
  pid_t serve(const std::string& path, uint32_t blocks) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int img = open(path.c_str(), O_RDWR);
    if (img < 0) _exit(10);
    void* at = mmap(nullptr, blocks * 512u, PROT_READ | PROT_WRITE, MAP_SHARED, img, 0);
    if (at == MAP_FAILED) _exit(11);
    close(img);
    diskInfo_t disk{at, 512, blocks, 1, {}, DISK_FLOPPY, 0, 0, 0, 0};
    _exit(ioctl(fd, USBEMU_INSERT_DISK, &disk) == 0 ? 0 : 12);
  }

  e2e::boardsim board{E2E_BIN_DIR};
  int fd = -1;
  pid_t child = -1;
};

TEST_F(MscEndToEnd, MtoolsListsTheInsertedFloppyThroughUsblk) {
  const std::string image = board.root() + "/floppy.img";
  const std::string note = board.root() + "/note.txt";
  std::ofstream(note) << "served from the inserting process\n";
  std::string out;
  ASSERT_EQ(e2e::run({which("mkfs.fat"), "-C", "-n", "VDISK", image, "1440"}, &out), 0) << out;
  ASSERT_EQ(e2e::run({which("mcopy"), "-i", image, note, "::NOTE.TXT"}, &out), 0) << out;

  child = serve(image, 2880);
  ASSERT_GT(child, 0);
  diskInfo_t now{};
  ASSERT_TRUE(e2e::waitFor([&] { return ioctl(fd, USBEMU_GET_DISK, &now) == 0; }, 10)) << board.output();
  EXPECT_EQ(now.pid, static_cast<uint32_t>(child));
  EXPECT_EQ(now.numBlocks, 2880u);

  const std::string node = board.path("/dev/usblk/ro");
  EXPECT_EQ(e2e::run({which("mdir"), "-i", node, "::"}, &out), 0) << out;
  EXPECT_NE(out.find("VDISK"), std::string::npos) << out;
  EXPECT_NE(out.find("NOTE     TXT"), std::string::npos) << out;
  EXPECT_EQ(e2e::run({which("mtype"), "-i", node, "::NOTE.TXT"}, &out), 0) << out;
  EXPECT_EQ(out, "served from the inserting process\n");
  ASSERT_EQ(ioctl(fd, USBEMU_GET_DISK, &now), 0);
  EXPECT_GT(now.blocksRead, 0u) << "the reads went through the serving child";

  ASSERT_EQ(ioctl(fd, USBEMU_EJECT), 0) << strerror(errno);
  const int status = e2e::waitExit(child, 10);
  child = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child left its insert request with 0";
  EXPECT_NE(e2e::run({which("mdir"), "-i", node, "::"}, &out), 0) << "no disk, no device";
}

}  // namespace
