// The /dev/usbemu node: records checked on every request, the brand
// request's text pointers followed into the caller's memory, the mass-storage
// requests while no disk exists, and the interrupt loop's bound.
#include <sys/mman.h>
#include <unistd.h>

#include "usb_fixture.h"

namespace usbtest {
namespace {

class Requests : public usbemuTest {
 protected:
  // A request whose record pointer lies outside every request buffer and
  // outside our memory: the driver must answer -EFAULT, not crash.
  int badRecord(unsigned int cmd) {
    return file->f_op->ioctl(file, cmd, reinterpret_cast<unsigned long>(unmapped));
  }
  void SetUp() override {
    usbemuTest::SetUp();
    long page = sysconf(_SC_PAGESIZE);
    void* p = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    unmapped = static_cast<char*>(p);
  }
  void TearDown() override {
    munmap(unmapped, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    usbemuTest::TearDown();
  }
  char* unmapped = nullptr;
};

TEST_F(Requests, EveryRecordIsChecked) {
  ASSERT_TRUE(host.enumerate(usbSpeed_t::HIGH));
  const unsigned int withRecords[] = {
      USBEMU_SET_OEM,     USBEMU_KBD_SEND,       USBEMU_RESYNC_MOUSE,        USBEMU_SET_VMODE,
      USBEMU_MOVE_REL,    USBEMU_MOVE_ABS,       USBEMU_GET_LEDS,            USBEMU_SET_LOCALE,
      USBEMU_GET_STATUS,  USBEMU_GET_HOST_INFO,  USBEMU_SET_COMPAT_MOUSE,    USBEMU_DISABLE_HISPEED,
      USBEMU_DISABLE_MASS_STORAGE, USBEMU_GET_LEDS_CHANGED, USBEMU_INSERT_DISK, USBEMU_INSERT_NETDISK,
      USBEMU_NETDISK_WORK, USBEMU_SET_PERSONALITY, USBEMU_SET_WRITE_NOTIFY,
  };
  for (unsigned int cmd : withRecords) EXPECT_EQ(badRecord(cmd), -EFAULT) << std::hex << cmd;
  EXPECT_TRUE(host.port->attached(host.port->device)) << "no faulted request acted";
  EXPECT_EQ(status(), 0xD8);
}

TEST_F(Requests, BrandTextsAreFollowedWithBoundedCopies) {
  ASSERT_TRUE(host.enumerate(usbSpeed_t::HIGH));
  // A text that ends right before unreadable memory is fine.
  long page = sysconf(_SC_PAGESIZE);
  char* twoPages = static_cast<char*>(
      mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(twoPages, MAP_FAILED);
  ASSERT_EQ(mprotect(twoPages + page, static_cast<size_t>(page), PROT_NONE), 0);
  char* edgeText = twoPages + page - 6;
  memcpy(edgeText, "Edge!", 6);

  usbemuOem_t oem{};
  oem.product = edgeText;
  oem.from = "Maker";
  oem.shortFrom = "MK";
  oem.serial = 7;
  ASSERT_EQ(request(USBEMU_SET_OEM, &oem), 0);
  EXPECT_EQ(stringText(host.getDescriptor(3, 2, 255).data), "Edge!");
  char* unterminated = twoPages + page - 4;  // runs into the unreadable page
  memcpy(unterminated, "ABCD", 4);

  // A bad maker text: -EFAULT, the serial and product set before it stay.
  oem.product = "New Product";
  oem.from = unterminated;
  oem.serial = 99;
  EXPECT_EQ(request(USBEMU_SET_OEM, &oem), -EFAULT);
  EXPECT_EQ(stringText(host.getDescriptor(3, 3, 255).data), "000000000099");
  EXPECT_EQ(stringText(host.getDescriptor(3, 2, 255).data), "New Product");
  EXPECT_EQ(stringText(host.getDescriptor(3, 1, 255).data), "Maker");

  const char* badPointers[] = {nullptr, unmapped, unterminated};
  for (const char* bad : badPointers) {
    usbemuOem_t r{};
    r.product = bad;
    r.from = r.shortFrom = "x";
    EXPECT_EQ(request(USBEMU_SET_OEM, &r), -EFAULT);
    r.product = "ok";
    r.shortFrom = bad;
    EXPECT_EQ(request(USBEMU_SET_OEM, &r), -EFAULT);
  }
  munmap(twoPages, static_cast<size_t>(2 * page));
}

TEST_F(Requests, FileOperationsAndUnknownRequests) {
  char buf[4];
  loff_t pos = 0;
  EXPECT_EQ(file->f_op->read(file, buf, sizeof buf, &pos), -EIO);
  EXPECT_EQ(file->f_op->write(file, buf, sizeof buf, &pos), -EIO);
  EXPECT_EQ(request(_IO('z', 0x30)), -ENOIOCTLCMD);
  EXPECT_EQ(request(_IO('z', 0x1B)), -ENOIOCTLCMD);
  // A second opener is as good as the first.
  kFile* second = nullptr;
  ASSERT_EQ(kFileOpen("usbemu", O_RDONLY, &second), 0);
  uint8_t s = 0xEE;
  {
    kUserBufferScope user(&s, 1);
    EXPECT_EQ(second->f_op->ioctl(second, USBEMU_GET_STATUS, reinterpret_cast<unsigned long>(&s)), 0);
  }
  EXPECT_EQ(s, 0);
  kFileRelease(second);
  ASSERT_EQ(request(USBEMU_DEBUG), 0);
  EXPECT_NE(log().find("ChipID = 0x8230"), std::string::npos);
  EXPECT_NE(log().find("K+M Config: (complete)"), std::string::npos);
}

TEST_F(Requests, DiskRequestsWithoutADisk) {
  ASSERT_TRUE(host.enumerate(usbSpeed_t::HIGH));
  EXPECT_EQ(request(USBEMU_EJECT), -ENOENT);
  EXPECT_EQ(request(USBEMU_FORCE_EJECT), -ENOENT);
  diskInfo_t disk{};
  EXPECT_EQ(request(USBEMU_GET_DISK, &disk), -ENOENT);
  usbemuNetdiskWork_t work{};
  EXPECT_EQ(request(USBEMU_NETDISK_WORK, &work), -ENXIO);
  disk.writable = 1;
  disk.personality = DISK_CDROM;
  EXPECT_EQ(request(USBEMU_INSERT_NETDISK, &disk), -EPERM);
  EXPECT_EQ(requestInt(USBEMU_SET_PERSONALITY, 2), 0);
  EXPECT_EQ(requestInt(USBEMU_SET_PERSONALITY, 3), -EINVAL);
  // Bulk traffic is refused with STALL until mass storage exists.
  uint8_t cbw[31] = {'U', 'S', 'B', 'C'};
  EXPECT_EQ(host.port->out(host.port->device, host.address, 4, std::span<const uint8_t>(cbw, sizeof cbw)),
            usbHandshake_t::ACK);
  EXPECT_EQ(host.port->out(host.port->device, host.address, 4, std::span<const uint8_t>(cbw, sizeof cbw)),
            usbHandshake_t::STALL);
  uint8_t in[64];
  EXPECT_EQ(host.port->in(host.port->device, host.address, 3, std::span<uint8_t>(in, sizeof in)).handshake,
            usbHandshake_t::STALL);
  EXPECT_EQ(status() & USBEMU_STATUS_DISK_READY, 0);
  // Keyboard and mouse are unaffected.
  EXPECT_EQ(key(0x61, true), 0);
  EXPECT_EQ(hex(host.drain(1).back()), "00 00 04 00 00 00 00 00");
}

TEST_F(Requests, AnInterruptThatKeepsFiringIsServedTwentyPassesACall) {
  ASSERT_TRUE(host.enumerate(usbSpeed_t::HIGH));
  const unsigned long callsBefore = kIrqCount(USBDEV_IRQ);
  const unsigned long clearsBefore = usbdevLatchClears(model);
  ASSERT_EQ(usbdevInjectFault(model, "stuck-interrupt", true), 0);  // raises the line
  const unsigned long calls = kIrqCount(USBDEV_IRQ) - callsBefore;
  ASSERT_GT(calls, 0u);
  // Each pass clears the latches once (two 16-bit writes); 20 passes per call.
  EXPECT_EQ(usbdevLatchClears(model) - clearsBefore, calls * 20 * 2);
  EXPECT_TRUE(kIrqDisabled(USBDEV_IRQ)) << "a line nobody can clear is disabled in the end";
  EXPECT_NE(log().find("nobody cared"), std::string::npos);
}

// Start failures: nothing is left registered and the messages say why.
TEST(UsbemuStart, FailuresLeaveNothingBehind) {
  ksvcUseVirtualClock();
  const struct {
    const char* name;
    bool chip;            // a controller on the board
    const char* fault;    // "" for none
    const char* message;
  } cases[] = {
      {"no chip", false, "", "Unable to map ISP1581!"},
      {"wrong chip id", true, "chip-id", "Bad USB chipid: 0x158130"},
      {"scratch mismatch", true, "scratch", "Unable to R/W to USB chip: readback=0x54aa"},
  };
  std::filesystem::create_directories(UNIT_TEST_OUTPUT);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string logPath = std::string(UNIT_TEST_OUTPUT) + "/usbemu-start.log";
    std::remove(logPath.c_str());
    ksvcSetLogFile(logPath);
    usbdevModel* model = nullptr;
    if (c.chip) {
      model = usbdevCreate();
      ASSERT_NE(model, nullptr);
      if (*c.fault) {
        ASSERT_EQ(usbdevInjectFault(model, c.fault, true), 0);
      }
    }
    EXPECT_EQ(ksvcLoadModule(&usbemuKernelModule), -ENXIO);
    std::ifstream in(logPath);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Proprietary HiSpeed USB Emulation driver. Version"), std::string::npos);
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    kNode node;
    EXPECT_FALSE(kLookupNode("usbemu", &node));
    EXPECT_FALSE(ksvcModuleLoaded("usbemu"));
    // The interrupt line is free again.
    auto handler = [](int, void*, pt_regs*) {};
    int token;
    EXPECT_EQ(request_irq(USBDEV_IRQ, handler, 0, "test", &token), 0);
    free_irq(USBDEV_IRQ, &token);
    if (model) {
      EXPECT_EQ(inter_module_uses("iomem:e0100000"), 0) << "the mapping was given back";
      usbdevDestroy(model);
    }
    // And with a working chip the same module starts.
    if (c.chip) {
      ASSERT_EQ(usbemuSimLoad(), 0);
      EXPECT_TRUE(kLookupNode("usbemu", &node));
      usbemuSimUnload();
    }
  }
  ksvcShutdown();
  ksvcSetLogFile("");
}

}  // namespace
}  // namespace usbtest
