// The virtual disk end to end: a real boardsim and its simulated USB host,
// a FAT floppy image made by mkfs.fat, served either by a forked child from
// inside USBEMU_INSERT_DISK (as the board library does) or by a network-disk
// process through USBEMU_NETDISK_WORK, and mtools reading it through
// /dev/usblk/ro.
#include <fcntl.h>
#include <poll.h>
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
#include <thread>

#include <signal.h>
#include <iterator>

#include "testsupport/e2e.h"
#include "usbemu/usbemu.h"

namespace {

std::string which(const char* program) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
    if (access((std::string(dir) + program).c_str(), X_OK) == 0) return std::string(dir) + program;
  return program;
}

class MscEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    for (const char* p : {"mkfs.fat", "mcopy", "mdir", "mtype"})
      ASSERT_TRUE(testsupport::installed(p)) << p << " is not installed (dosfstools, mtools)";
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    ASSERT_EQ(board.start(), "");
    fd = open(board.path(USBEMU_DEVICE).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
  }
  void TearDown() override {
    if (child > 0) {
      ioctl(fd, USBEMU_FORCE_EJECT);
      testsupport::waitExit(child, 10);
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

  // Connects the device with mass storage on and waits (bounded) until the
  // host has configured it.
  void connect() {
    ASSERT_EQ(ioctl(fd, USBEMU_CONNECT), 0) << strerror(errno);
    ASSERT_TRUE(testsupport::waitFor([&] {
      uint8_t s = 0;
      return ioctl(fd, USBEMU_GET_STATUS, &s) == 0 && (s & USBEMU_STATUS_CONFIGURED);
    }, 10)) << board.ctl({"host-enum"});
  }
  // Waits (bounded) until the host has read the medium's capacity.
  bool hostSees(uint32_t blocks) {
    const std::string want = "capacity " + std::to_string(blocks) + " blocks of 512 bytes";
    return testsupport::waitFor([&] { return board.ctl({"host-disk", "status"}).find(want) != std::string::npos; }, 20);
  }
  std::string makeFloppy(const char* label, const std::string& note) {
    const std::string image = board.root() + "/floppy.img";
    const std::string text = board.root() + "/note.txt";
    std::ofstream(text) << note;
    std::string out;
    EXPECT_EQ(testsupport::run({which("mkfs.fat"), "-C", "-n", label, image, "1440"}, &out), 0) << out;
    EXPECT_EQ(testsupport::run({which("mcopy"), "-i", image, text, "::NOTE.TXT"}, &out), 0) << out;
    return image;
  }

  // The network-disk program: a process with its own descriptor of the
  // device file that inserts a network disk and answers the driver's work
  // requests from the image file mapped into its memory. After a byte on
  // `holdPipe` it takes the next request and then never answers it, telling
  // `heldPipe` so.
  pid_t netdisk(const std::string& path, int holdPipe = -1, int heldPipe = -1) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    close(fd);
    int own = open(board.path(USBEMU_DEVICE).c_str(), O_RDWR | O_CLOEXEC);
    int img = open(path.c_str(), O_RDWR);
    if (own < 0 || img < 0) _exit(10);
    auto* image = static_cast<uint8_t*>(mmap(nullptr, 1474560, PROT_READ | PROT_WRITE, MAP_SHARED, img, 0));
    if (image == MAP_FAILED) _exit(11);
    diskInfo_t disk{nullptr, 512, 2880, 1, {}, DISK_FLOPPY, 0, 0, 0, 0};
    if (ioctl(own, USBEMU_INSERT_NETDISK, &disk) != 0) _exit(12);
    static uint8_t written[256 * 1024];
    usbemuNetdiskWork_t w{};
    for (;;) {
      w.writeBuffer = written;
      if (ioctl(own, USBEMU_NETDISK_WORK, &w) != 0) _exit(13);
      if (w.flags & NETDISK_EJECTED) _exit(0);
      char stop;
      if (holdPipe >= 0 && read(holdPipe, &stop, 1) == 1) {
        if (write(heldPipe, "h", 1) != 1) _exit(14);
        for (;;) pause();
      }
      uint8_t* at = image + static_cast<size_t>(w.firstBlock) * 512;
      if (w.flags & NETDISK_WRITE) {
        memcpy(at, written, static_cast<size_t>(w.numBlocks) * 512);
        w.flags = NETDISK_COMPLETING | NETDISK_WRITE;
      } else {
        w.readBuffer = at;
        w.flags = NETDISK_COMPLETING;
      }
    }
  }

  testsupport::Board board;
  int fd = -1;
  pid_t child = -1;
};

// With mass storage on and no medium the host binds its driver and every
// media poll is answered: TEST UNIT READY fails "not ready" with a status,
// nothing times out and nothing needs a reset.
TEST_F(MscEndToEnd, EnumerationWithMassStorageAndNoMedium) {
  ASSERT_NO_FATAL_FAILURE(connect());
  std::string status;
  ASSERT_TRUE(testsupport::waitFor([&] {
    status = board.ctl({"host-disk", "status"});
    return status.find("failed 3 ") != std::string::npos;
  }, 15)) << "three media polls answered:\n" << status;
  for (const char* want : {"bound yes\n", "type disk\n", "product \"Emulated Disk\"\n", "medium absent\n",
                           "sense 02/04/03\n", "phase-errors 0 resets 0\n", "errors 0\n"})
    EXPECT_NE(status.find(want), std::string::npos) << "no \"" << want << "\" in:\n" << status;
  const std::string e = board.ctl({"host-enum"});
  for (const char* want : {"configured yes\n", "interface 2 class 0x08 subclass 0x06 protocol 0x50 driver mass-storage\n",
                           "  endpoint 0x83 bulk 512 ", "  endpoint 0x04 bulk 512 ", "errors 0\n"})
    EXPECT_NE(e.find(want), std::string::npos) << "no \"" << want << "\" in:\n" << e;
}

// The network-disk program's work loop through the device file: the host and
// usblk read the disk through it, a host write lands in its image, and the
// eject ends its loop.
TEST_F(MscEndToEnd, TheNetworkDiskProgramServesThroughTheDeviceFile) {
  const std::string image = makeFloppy("NETFLOPPY", "served by the network disk\n");
  ASSERT_NO_FATAL_FAILURE(connect());
  child = netdisk(image);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(hostSees(2880)) << board.ctl({"host-disk", "status"}) << board.output();
  const std::string boot = board.ctl({"host-disk", "boot"});
  EXPECT_NE(boot.find("label \"NETFLOPPY\""), std::string::npos) << boot;

  std::string out;
  EXPECT_EQ(testsupport::run({which("mtype"), "-i", board.path("/dev/usblk/ro"), "::NOTE.TXT"}, &out), 0) << out;
  EXPECT_EQ(out, "served by the network disk\n");

  EXPECT_EQ(board.ctl({"host-disk", "write", "2000", "0badcafe"}), "wrote 1 blocks at 2000\n");
  std::ifstream in(image, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 1474560u);
  EXPECT_EQ(bytes.substr(2000 * 512, 4), "\x0b\xad\xca\xfe");
  diskInfo_t now{};
  ASSERT_EQ(ioctl(fd, USBEMU_GET_DISK, &now), 0);
  EXPECT_EQ(now.pid, static_cast<uint32_t>(child));
  EXPECT_EQ(now.blocksWritten, 1u);
  EXPECT_GT(now.blocksRead, 1u);
  const std::string status = board.ctl({"host-disk", "status"});
  EXPECT_NE(status.find("errors 0\n"), std::string::npos) << status;

  ASSERT_EQ(ioctl(fd, USBEMU_EJECT), 0) << strerror(errno);
  const int wstatus = testsupport::waitExit(child, 10);
  child = -1;
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "the program was told of the eject: " << wstatus;
}

// A network-disk program that dies holding a request leaves nothing hanging:
// the host's command ends "not ready" and the disk is gone.
TEST_F(MscEndToEnd, ADeadNetworkDiskLeavesNoCommandHanging) {
  const std::string image = makeFloppy("NETFLOPPY", "x\n");
  ASSERT_NO_FATAL_FAILURE(connect());
  int hold[2], held[2];
  ASSERT_EQ(pipe2(hold, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(pipe2(held, O_CLOEXEC), 0);
  child = netdisk(image, hold[0], held[1]);
  ASSERT_GT(child, 0);
  close(held[1]);
  ASSERT_TRUE(hostSees(2880)) << board.ctl({"host-disk", "status"});

  ASSERT_EQ(write(hold[1], "s", 1), 1);
  std::string answer;
  std::thread reader([&] { answer = board.ctl({"host-disk", "read", "100", "1"}); });
  // The program now holds the host's read (bounded: a test that goes wrong must end).
  pollfd p{held[0], POLLIN, 0};
  char c = 0;
  const bool holding = poll(&p, 1, 20000) == 1 && read(held[0], &c, 1) == 1;
  kill(child, SIGKILL);
  testsupport::waitExit(child, 10);
  child = -1;
  reader.join();
  close(hold[0]);
  close(hold[1]);
  close(held[0]);
  ASSERT_TRUE(holding);
  EXPECT_EQ(answer.rfind("error: READ(10) failed: sense 02/04/03", 0), 0u) << answer;
  diskInfo_t now{};
  EXPECT_EQ(ioctl(fd, USBEMU_GET_DISK, &now), -1);
  EXPECT_EQ(errno, ENOENT);
  const std::string status = board.ctl({"host-disk", "status"});
  EXPECT_NE(status.find("resets 0\n"), std::string::npos) << "the command ended with a status: " << status;
}

TEST_F(MscEndToEnd, MtoolsListsTheInsertedFloppyThroughUsblk) {
  const std::string image = board.root() + "/floppy.img";
  const std::string note = board.root() + "/note.txt";
  std::ofstream(note) << "served from the inserting process\n";
  std::string out;
  ASSERT_EQ(testsupport::run({which("mkfs.fat"), "-C", "-n", "VDISK", image, "1440"}, &out), 0) << out;
  ASSERT_EQ(testsupport::run({which("mcopy"), "-i", image, note, "::NOTE.TXT"}, &out), 0) << out;

  child = serve(image, 2880);
  ASSERT_GT(child, 0);
  diskInfo_t now{};
  ASSERT_TRUE(testsupport::waitFor([&] { return ioctl(fd, USBEMU_GET_DISK, &now) == 0; }, 10)) << board.output();
  EXPECT_EQ(now.pid, static_cast<uint32_t>(child));
  EXPECT_EQ(now.numBlocks, 2880u);

  const std::string node = board.path("/dev/usblk/ro");
  EXPECT_EQ(testsupport::run({which("mdir"), "-i", node, "::"}, &out), 0) << out;
  EXPECT_NE(out.find("VDISK"), std::string::npos) << out;
  EXPECT_NE(out.find("NOTE     TXT"), std::string::npos) << out;
  EXPECT_EQ(testsupport::run({which("mtype"), "-i", node, "::NOTE.TXT"}, &out), 0) << out;
  EXPECT_EQ(out, "served from the inserting process\n");
  ASSERT_EQ(ioctl(fd, USBEMU_GET_DISK, &now), 0);
  EXPECT_GT(now.blocksRead, 0u) << "the reads went through the serving child";

  ASSERT_EQ(ioctl(fd, USBEMU_EJECT), 0) << strerror(errno);
  const int status = testsupport::waitExit(child, 10);
  child = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child left its insert request with 0";
  EXPECT_NE(testsupport::run({which("mdir"), "-i", node, "::"}, &out), 0) << "no disk, no device";
}

}  // namespace
