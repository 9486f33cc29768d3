// SCSI commands on an inserted image: data between the host and the
// serving process's memory, bounds on every address and length, mode
// pages, the three personalities, the removal lock and eject handshakes.
#include <csignal>

#include "msc_fixture.h"

namespace usbtest {
namespace {

// Sends SCSI commands over the emulated bulk transport and checks data, command status and then
// the sense bytes, which explain a failure. insert() hands the image to a serving thread that
// stays in its request until the disk goes away, so a test joins it, directly or through
// ejectAndJoin(), before reading serverResult. Reads and writes reach `image` itself, which lets a
// test compare host data with memory. SIGUSR1 deliveries are counted here, because the driver uses
// that signal to tell a registered process about removal being allowed and about ejects.
std::atomic<int> usr1Count{0};
// Does nothing but bump an atomic, since little else is allowed inside a signal handler.
void onUsr1(int) { usr1Count++; }

constexpr uint32_t FLOPPY_BYTES = 1474560;

class MscDisk : public mscTest {
 protected:
  void SetUp() override {
    mscTest::SetUp();
    struct sigaction sa {};
    sa.sa_handler = onUsr1;
    sigaction(SIGUSR1, &sa, &oldUsr1);
    // The counter is global and would otherwise carry over from the previous test.
    usr1Count = 0;
  }
  void TearDown() override {
    // The base goes first, with the handler still installed: the default action of SIGUSR1 would
    // end the test process.
    mscTest::TearDown();
    sigaction(SIGUSR1, &oldUsr1, nullptr);
  }
  // Waits (bounded) for SIGUSR1 deliveries.
  int usr1After(int before) {
    // Waits for the first change only and returns 0 if none comes. Take `before` ahead of the
    // command, or a quick signal is missed.
    spinUntil([&] { return usr1Count != before; });
    return usr1Count - before;
  }
  void insertFloppy() {
    image.assign(FLOPPY_BYTES, 0);
    // i * 7 repeats in every 512-byte block, so i / 512 is what tells blocks apart: block n starts
    // with n mod 256.
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 7 + i / 512);
    insert(image, 512, DISK_FLOPPY);
    clearAttention();
  }
  // Copies from the image as it is now; lba + count must not pass its end.
  bytes blocks(uint32_t lba, uint32_t count) const {
    return bytes(image.begin() + lba * 512, image.begin() + (lba + count) * 512);
  }
  struct sigaction oldUsr1 {};
  std::vector<uint8_t> image;
};

TEST_F(MscDisk, ReadCapacityOfAFloppyAndADisk) {
  struct row {
    uint32_t bytes;
    uint32_t personality;
    const char* capacity;
  };
  // READ CAPACITY gives the last block, not the count: 1474560 / 512 is 2880, so 2879 or 0x0B3F;
  // 10 MB gives 20479 or 0x4FFF.
  const row rows[] = {{FLOPPY_BYTES, DISK_FLOPPY, "00 00 0b 3f 00 00 02 00"},
                      {10 * 1024 * 1024, DISK_HARDDISK, "00 00 4f ff 00 00 02 00"}};
  for (const row& c : rows) {
    image.assign(c.bytes, 0);
    insert(image, 512, c.personality);
    // A new personality enumerates again (which resets the transport);
    // otherwise the host meets the medium change.
    if (c.personality != DISK_FLOPPY) {
      ASSERT_TRUE(host.enumerate(usbSpeed_t::HIGH));
    } else {
      clearAttention();
    }
    scsiResult r = scsi(cdb({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 8, true);
    EXPECT_EQ(r.cswStatus, 0);
    EXPECT_EQ(hex(r.in), c.capacity);
    r = scsi(cdb({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0, true);
    EXPECT_EQ(r.cswStatus, 2) << "a host that asks for nothing gets a phase error";
    // After a phase error the transport needs reset recovery before it takes the next command.
    ASSERT_TRUE(resetRecovery());
    ASSERT_EQ(ejectAndJoin(), 0);
    EXPECT_EQ(serverResult, 0);
  }
}

TEST_F(MscDisk, ReadsAndWritesGoToTheServingProcesssMemory) {
  insertFloppy();
  struct row {
    const char* what;
    uint8_t read, write;
    int length;
  };
  const row rows[] = {{"(6)", 0x08, 0x0A, 6}, {"(10)", 0x28, 0x2A, 10}, {"(12)", 0xA8, 0xAA, 12}, {"(16)", 0x88, 0x8A, 16}};
  uint32_t lba = 100;
  for (const row& c : rows) {
    const uint32_t count = 3;
    // Each form keeps its big-endian address and count in other bytes. READ(10) of 3 blocks at 100
    // is 28 00 00 00 00 64 00 00 03 00.
    auto command = [&](uint8_t op) {
      bytes cb(static_cast<size_t>(c.length), 0);
      cb[0] = op;
      switch (c.length) {
        case 6: putBe(cb, 1, lba, 3); cb[4] = count; break;
        case 10: putBe(cb, 2, lba, 4); putBe(cb, 7, count, 2); break;
        case 12: putBe(cb, 2, lba, 4); putBe(cb, 6, count, 4); break;
        default: putBe(cb, 2, lba, 8); putBe(cb, 10, count, 4); break;
      }
      return cb;
    };
    scsiResult r = scsi(command(c.read), count * 512, true);
    EXPECT_EQ(r.cswStatus, 0) << c.what;
    EXPECT_TRUE(r.in == blocks(lba, count)) << "READ" << c.what << " returns the image's blocks";

    bytes data(count * 512);
    // The command length is mixed in so that each form writes different data.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(0xA5 ^ i ^ c.length);
    r = scsi(command(c.write), count * 512, false, data);
    EXPECT_EQ(r.cswStatus, 0) << c.what;
    EXPECT_TRUE(blocks(lba, count) == data) << "WRITE" << c.what << " lands in the serving memory";
    // Moves to blocks no earlier form has written, so the next read checks the original pattern.
    lba += 50;
  }
  diskInfo_t d{};
  ASSERT_EQ(request(USBEMU_GET_DISK, &d), 0);
  // Four forms of 3 blocks each.
  EXPECT_EQ(d.blocksRead, 12u);
  EXPECT_EQ(d.blocksWritten, 12u);
  EXPECT_EQ(d.pid, static_cast<uint32_t>(getpid()));
}

TEST_F(MscDisk, AddressesAndLengthsOutsideTheMediumAreRefused) {
  insertFloppy();
  // Compared after all the refusals, to show that a failed write changed nothing.
  const std::vector<uint8_t> before = image;
  struct row {
    const char* what;
    bytes cb;
    uint32_t hostLength;
    bool deviceToHost;
    bytes sense;
  };
  // The low 32 bits are 0, so an address cut to 32 bits would hit block 0.
  bytes write16 = cdb({0x8A, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0});   // block 2^32
  bytes read16 = cdb({0x88, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0});    // block 5 after 8 high bytes: fine
  bytes read16High = cdb({0x88, 0, 1, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0});  // block 2^56 + 5
  bytes write12 = cdb({0xAA, 0, 0, 0, 0x0B, 0x40, 0, 0, 0, 1, 0, 0});        // block 2880: just past the end
  // The low 16 bits of 65537 are 1, so a count cut to 16 bits would look like one block and match
  // the 512 bytes the host offers.
  bytes read12Count = cdb({0xA8, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0});          // 65537 blocks
  bytes read10 = cdb({0x28, 0, 0, 0, 0x0B, 0x3F, 0, 0, 2, 0});               // last block and one more
  bytes read600 = cdb({0x28, 0, 0, 0, 0, 0, 0, 0x02, 0x58, 0});              // 600 blocks: above 256 KB
  bytes read16Count = cdb({0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0});  // 65537 blocks
  // A bad address gives 05 21 00; a count above one transfer gives 02 04 03. 600 blocks are 307200
  // bytes, against a limit of 262144.
  const row rows[] = {
      {"WRITE(16) at 2^32", write16, 512, false, {0x05, 0x21, 0x00}},
      {"READ(16) at 2^56 + 5", read16High, 512, true, {0x05, 0x21, 0x00}},
      {"WRITE(12) past the end", write12, 512, false, {0x05, 0x21, 0x00}},
      {"READ(10) running past the end", read10, 1024, true, {0x05, 0x21, 0x00}},
      {"READ(12) of 65537 blocks", read12Count, 512, true, {0x02, 0x04, 0x03}},
      {"READ(10) of 600 blocks", read600, 600 * 512, true, {0x02, 0x04, 0x03}},
      {"READ(16) of 65537 blocks", read16Count, 512, true, {0x02, 0x04, 0x03}},
  };
  for (const row& c : rows) {
    // The 0xEE fill would show in the image if a refused write got through.
    scsiResult r = scsi(c.cb, c.hostLength, c.deviceToHost, bytes(c.hostLength, 0xEE));
    EXPECT_EQ(r.cswStatus, 1) << c.what;
    EXPECT_EQ(hex(sense()), hex(c.sense)) << c.what;
  }
  EXPECT_TRUE(image == before) << "no refused command touched the image";
  // Zero high bytes are no reason to refuse, so the 16-byte form still works for low blocks.
  scsiResult r = scsi(read16, 512, true);
  EXPECT_EQ(r.cswStatus, 0);
  EXPECT_TRUE(r.in == blocks(5, 1));
}

TEST_F(MscDisk, VerifyComparesWithinOneTransfer) {
  insertFloppy();
  auto verify = [](uint32_t lba, uint32_t count) {
    // The 0x02 in byte 1 asks for a comparison with the data the host sends, hence the data phase.
    bytes cb = cdb({0x2F, 0x02, 0, 0, 0, 0, 0, 0, 0, 0});
    putBe(cb, 2, lba, 4);
    putBe(cb, 7, count, 2);
    return cb;
  };
  scsiResult r = scsi(verify(10, 2), 1024, false, blocks(10, 2));
  EXPECT_EQ(r.cswStatus, 0) << "same bytes";
  bytes changed = blocks(10, 2);
  // Byte 700 is in the second block, so the comparison has to go beyond the first.
  changed[700] ^= 1;
  r = scsi(verify(10, 2), 1024, false, changed);
  EXPECT_EQ(r.cswStatus, 1);
  EXPECT_EQ(hex(sense()), "0e 00 00");
  // 600 blocks would be compared past the 256 KB buffer.
  r = scsi(verify(0, 600), 600 * 512, false, blocks(0, 600));
  EXPECT_EQ(r.cswStatus, 1);
  EXPECT_EQ(hex(sense()), "05 24 00");
  // Blocks 2870 to 2889, where the floppy ends at 2879.
  r = scsi(verify(2870, 20), 20 * 512, false, bytes(20 * 512, 0));
  EXPECT_EQ(r.cswStatus, 1);
  EXPECT_EQ(hex(sense()), "05 21 00");
}

TEST_F(MscDisk, ModeSenseAllPages) {
  insertFloppy();
  scsiResult r = scsi(cdb({0x1A, 0, 0x3F, 0, 192, 0}), 192, true);
  ASSERT_EQ(r.cswStatus, 0);
  // The host receives all 192 bytes it asked for; the residue below tells it that just 69 are
  // meaningful.
  ASSERT_EQ(r.in.size(), 192u);
  // Header, block descriptor, pages 0x01 (12), 0x05 (32), 0x06 (13).
  EXPECT_EQ(hex(bytes(r.in.begin(), r.in.begin() + 12)), "44 00 00 08 00 00 0b 40 00 00 02 00");
  // The 4-byte header and 8-byte descriptor put the first page at 12; adding 12 and then 32 gives
  // 24 and 56. The total is 69, and the first byte, 0x44, is 68 because it does not count itself.
  EXPECT_EQ(r.in[12], 0x01);
  EXPECT_EQ(r.in[24], 0x05);
  EXPECT_EQ(hex(bytes(r.in.begin() + 56, r.in.begin() + 69)), "06 0b 01 02 00 00 00 00 0b 40 ff 03 00");
  EXPECT_EQ(r.residue, 192u - 69u);

  r = scsi(cdb({0x5A, 0x08, 0x3F, 0, 0, 0, 0, 0, 192, 0}), 192, true);
  ASSERT_EQ(r.cswStatus, 0);
  // Without the descriptor there are 8 header bytes and 57 of pages; the two length bytes leave
  // themselves out, so 63 or 0x3f.
  EXPECT_EQ(hex(bytes(r.in.begin(), r.in.begin() + 8)), "00 3f 94 00 00 00 00 00") << "(10), no block descriptor";
  EXPECT_EQ(r.in[8], 0x01);
  // The length byte still describes the whole answer: 4 + 8 + 32 bytes, less itself, is 43 or
  // 0x2b.
  EXPECT_EQ(hex(scsi(cdb({0x1A, 0, 0x05, 0, 4, 0}), 4, true).in), "2b 00 00 08") << "cut to the allocation length";
}

TEST_F(MscDisk, ThePersonalities) {
  // CD-ROM: the device goes away and comes back as a CD-ROM.
  image.assign(2048 * 100, 0);
  insert(image, 2048, DISK_CDROM, false);
  EXPECT_TRUE(host.port->attached(host.port->device)) << "connected again after the change";
  ASSERT_TRUE(host.enumerate(usbSpeed_t::HIGH));
  EXPECT_EQ(scsi(cdb({0x12, 0, 0, 0, 36, 0}), 36, true).in[0], 0x05);
  scsiResult r = scsi(cdb({0x43, 0, 0, 0, 0, 0, 0, 0, 24, 0}), 24, true);
  EXPECT_EQ(r.cswStatus, 0);
  // The entry marked aa is the lead-out, at block 0x64: the 100 blocks of the image.
  EXPECT_EQ(hex(r.in), "00 10 01 02 00 06 01 00 00 00 00 00 00 00 aa 00 00 00 00 64 00 00 00 00");
  // This command is unknown to the CD-ROM but answered by the floppy further down.
  EXPECT_EQ(scsi(cdb({0x23, 0, 0, 0, 0, 0, 0, 0, 12, 0}), 12, true).cswStatus, 1);
  EXPECT_EQ(hex(sense()), "05 20 00");
  EXPECT_EQ(scsi(cdb({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}), 2048, false).cswStatus, 1);
  EXPECT_EQ(hex(sense()), "05 27 00") << "a CD-ROM is read-only";
  ASSERT_EQ(ejectAndJoin(), 0);

  // A deliberately disconnected device stays disconnected through a change.
  ASSERT_EQ(request(USBEMU_DISCONNECT), 0);
  image.assign(FLOPPY_BYTES, 0);
  insert(image, 512, DISK_FLOPPY);
  EXPECT_FALSE(host.port->attached(host.port->device));
  // The host can enumerate only after this explicit connect; the insert alone did not attach the
  // device.
  ASSERT_EQ(request(USBEMU_CONNECT), 0);
  ASSERT_TRUE(host.enumerate(usbSpeed_t::HIGH));
  r = scsi(cdb({0x23, 0, 0, 0, 0, 0, 0, 0, 12, 0}), 12, true);
  EXPECT_EQ(hex(r.in), "00 00 00 08 00 00 0b 40 02 00 02 00");
}

TEST_F(MscDisk, RemovalLockAndEjects) {
  insertFloppy();
  int on = 1;
  ASSERT_EQ(request(USBEMU_SET_WRITE_NOTIFY, &on), 0);
  // Byte 4 set to 1 prevents removal, and then both an eject and a second insert are refused.
  EXPECT_EQ(scsi(cdb({0x1E, 0, 0, 0, 1, 0}), 0, false).cswStatus, 0);
  EXPECT_EQ(request(USBEMU_EJECT), -EAGAIN);
  std::vector<uint8_t> other(FLOPPY_BYTES);
  diskInfo_t second{other.data(), 512, 2880, 1, {}, DISK_FLOPPY, 0, 0, 0, 0};
  EXPECT_EQ(request(USBEMU_INSERT_DISK, &second), -EAGAIN);
  int before = usr1Count;
  EXPECT_EQ(scsi(cdb({0x1E, 0, 0, 0, 0, 0}), 0, false).cswStatus, 0);
  EXPECT_EQ(usr1After(before), 1) << "allowing removal tells the notifier";

  // The host ejects: the serving process leaves its request with 0.
  before = usr1Count;
  // Byte 4 set to 2 is the load/eject bit without start, so the medium is ejected.
  EXPECT_EQ(scsi(cdb({0x1B, 0, 0, 0, 2, 0}), 0, false).cswStatus, 0);
  server.join();
  EXPECT_EQ(serverResult, 0);
  EXPECT_FALSE(diskIn());
  EXPECT_EQ(usr1After(before), 1);
  // With the disk already gone there is nothing to eject.
  EXPECT_EQ(request(USBEMU_EJECT), -ENOENT);

  // Forced ejects pass the lock.
  insertFloppy();
  EXPECT_EQ(scsi(cdb({0x1E, 0, 0, 0, 1, 0}), 0, false).cswStatus, 0);
  EXPECT_EQ(ejectAndJoin(USBEMU_FORCE_EJECT), 0);
  EXPECT_FALSE(diskIn());
}

TEST_F(MscDisk, TheNotifierIsForgottenWhenItsFileCloses) {
  insertFloppy();
  kFile* other = nullptr;
  ASSERT_EQ(kFileOpen("usbemu", O_RDWR, &other), 0);
  int on = 1;
  {
    kUserBufferScope user(&on, sizeof on);
    ASSERT_EQ(other->f_op->ioctl(other, USBEMU_SET_WRITE_NOTIFY, reinterpret_cast<unsigned long>(&on)), 0);
  }
  // Closing the file withdraws the registration made through it, though the process lives on.
  kFileRelease(other);
  EXPECT_EQ(scsi(cdb({0x1E, 0, 0, 0, 1, 0}), 0, false).cswStatus, 0);
  // Allowing removal and the eject below are the two events that signal a registered process in
  // the test above.
  EXPECT_EQ(scsi(cdb({0x1E, 0, 0, 0, 0, 0}), 0, false).cswStatus, 0);
  EXPECT_EQ(scsi(cdb({0x1B, 0, 0, 0, 2, 0}), 0, false).cswStatus, 0);
  server.join();
  EXPECT_EQ(usr1Count, 0) << "nobody is signalled for a closed file";
}

// REQUEST SENSE after a failed command reads that command's sense even when
// the medium changed in between; the change goes to the next command.
TEST_F(MscDisk, RequestSenseIsNotTakenByAMediumChange) {
  insertFloppy();
  // An unsupported opcode, used to leave sense 05 20 00 waiting.
  EXPECT_EQ(scsi(cdb({0xC7, 0, 0, 0, 0, 0}), 0, false).cswStatus, 1);
  EXPECT_EQ(ejectAndJoin(USBEMU_FORCE_EJECT), 0);
  EXPECT_EQ(hex(sense()), "05 20 00") << "the failed command's sense survives the eject";
  // The medium change fails one command and is then spent; the command after it finds no medium.
  EXPECT_EQ(scsi(cdb({0x00, 0, 0, 0, 0, 0}), 0, false).cswStatus, 1);
  EXPECT_EQ(hex(sense()), "06 28 00") << "then the medium change";
  EXPECT_EQ(scsi(cdb({0x00, 0, 0, 0, 0, 0}), 0, false).cswStatus, 1);
  EXPECT_EQ(hex(sense()), "02 04 03");
}

TEST_F(MscDisk, ASignalEndsTheServedDisk) {
  insertFloppy();
  kSignalTask(&serverTask);
  server.join();
  // An interrupted server leaves with -EINTR, where an eject gives 0, and the disk goes with it.
  EXPECT_EQ(serverResult, -EINTR);
  EXPECT_FALSE(diskIn());
  EXPECT_EQ(scsi(cdb({0x00, 0, 0, 0, 0, 0}), 0, false).cswStatus, 1);
  EXPECT_EQ(hex(sense()), "06 28 00") << "the host sees the medium change";
  EXPECT_EQ(scsi(cdb({0x00, 0, 0, 0, 0, 0}), 0, false).cswStatus, 1);
  EXPECT_EQ(hex(sense()), "02 04 03");
}

}  // namespace
}  // namespace usbtest
