// The disk back end's other clients: the network-disk program's work loop
// (a thread of ours standing for it) and the usblk nodes on the unit itself.
#include "msc_fixture.h"
#include "testsupport/wait.h"

namespace usbtest {
namespace {

// Drives the disk back end from two sides while the host sends SCSI commands. In the network part
// a thread inserts a disk, then loops on a work request: each call hands back the outcome of the
// previous piece of work and returns with the next, whose blocks it moves to or from netImage. Two
// atomics carry its results to the test thread, with 1 meaning that the call has not finished. The
// usblk part opens nodes on the inserted image, reads and writes at byte offsets, and checks what
// the host sees meanwhile.
class MscBackEnd : public mscTest {
 protected:
  void TearDown() override {
    if (netdisk.joinable()) {
      EXPECT_TRUE(testsupport::waitFor([&] {
        // The thread is still inside a request while the insert has not returned, or has succeeded
        // and the work loop has not ended. The eject is repeated because one sent before the
        // insert took effect would find no disk.
        if (!(netInsertResult == 1 || (netInsertResult == 0 && netWorkResult == 1))) return true;
        request(USBEMU_FORCE_EJECT);
        return false;
      }, 30)) << "the serving thread never left its insert";
      // The thread uses netFile, so it has to be joined before the file is released.
      netdisk.join();
    }
    if (netFile) kFileRelease(netFile);
    mscTest::TearDown();
  }

  // Uses netFile and not the fixture's own file, because work requests are answered just for the
  // file that inserted the disk.
  int netRequest(unsigned int cmd, void* record, size_t size) {
    kUserBufferScope user(record, size);
    return netFile->f_op->ioctl(netFile, cmd, reinterpret_cast<unsigned long>(record));
  }

  // The network-disk program: inserts a disk kept in `netImage` and answers
  // work requests until the disk goes away. `failReads` answers reads with the error bit.
  void startNetdisk(bool failReads = false) {
    ASSERT_EQ(kFileOpen("usbemu", O_RDWR, &netFile), 0);
    netImage.assign(FLOPPY_BYTES, 0);
    // 251 does not divide the block size, so neighbouring blocks differ: block n starts with 10n
    // mod 251, block 7 with 70.
    for (size_t i = 0; i < netImage.size(); i++) netImage[i] = static_cast<uint8_t>(i % 251);
    netdisk = std::thread([this, failReads] {
      kCurrentScope current(&netTask);
      diskInfo_t d{nullptr, 512, 2880, 1, {}, DISK_FLOPPY, 0, 0, 0, 0};
      netInsertResult = netRequest(USBEMU_INSERT_NETDISK, &d, sizeof d);
      // netWorkResult stays 1 on this path, which is why TearDown looks at both results.
      if (netInsertResult != 0) return;
      std::vector<uint8_t> writeBuffer(256 * 1024);
      usbemuNetdiskWork_t w{};
      w.writeBuffer = writeBuffer.data();
      for (;;) {
        int rc = netRequest(USBEMU_NETDISK_WORK, &w, sizeof w);
        // An eject arrives as a flag with rc 0; a nonzero rc also ends the loop.
        if (rc != 0 || (w.flags & NETDISK_EJECTED)) {
          netWorkResult = rc;
          return;
        }
        uint8_t* at = netImage.data() + w.firstBlock * 512;
        if (w.flags & NETDISK_WRITE) {
          // The data must be in netImage before the next work request reports completion, since
          // the host gets its status after that and the test then compares.
          memcpy(at, writeBuffer.data(), w.numBlocks * 512);
          w.flags = NETDISK_COMPLETING | NETDISK_WRITE;
        } else {
          // Reads are not copied here: the driver gets a pointer straight into netImage.
          w.readBuffer = at;
          w.flags = NETDISK_COMPLETING | (failReads ? NETDISK_ERROR : 0);
        }
        // The driver fills in this record too, so the buffer is set again before every call.
        w.writeBuffer = writeBuffer.data();
      }
    });
    spinUntil([&] { return netInsertResult != 1; });
    ASSERT_EQ(netInsertResult, 0);
    clearAttention();
  }

  static constexpr size_t FLOPPY_BYTES = 1474560;
  kTask netTask{getpid(), 0};
  kFile* netFile = nullptr;
  std::thread netdisk;
  std::atomic<int> netInsertResult{1}, netWorkResult{1};
  std::vector<uint8_t> netImage;
};

TEST_F(MscBackEnd, TheNetworkDiskProgramServesTheHost) {
  startNetdisk();
  scsiResult r = scsi(cdb({0x28, 0, 0, 0, 0, 7, 0, 0, 2, 0}), 1024, true);
  EXPECT_EQ(r.cswStatus, 0);
  EXPECT_TRUE(r.in == bytes(netImage.begin() + 7 * 512, netImage.begin() + 9 * 512));
  bytes data(1024, 0x5A);
  r = scsi(cdb({0x2A, 0, 0, 0, 0, 20, 0, 0, 2, 0}), 1024, false, data);
  EXPECT_EQ(r.cswStatus, 0);
  // The CDB names block 20 and 2 blocks, so bytes 10240 to 11263 of the image.
  EXPECT_TRUE(bytes(netImage.begin() + 20 * 512, netImage.begin() + 22 * 512) == data);
  diskInfo_t d{};
  ASSERT_EQ(request(USBEMU_GET_DISK, &d), 0);
  EXPECT_EQ(d.blocksRead, 2u);
  EXPECT_EQ(d.blocksWritten, 2u);

  // Only the inserting process's file may ask for work; a second disk is refused.
  usbemuNetdiskWork_t w{};
  // request() goes through the fixture's file, which did not insert this disk.
  EXPECT_EQ(request(USBEMU_NETDISK_WORK, &w), -ENXIO);
  diskInfo_t another{nullptr, 512, 2880, 1, {}, DISK_FLOPPY, 0, 0, 0, 0};
  EXPECT_EQ(request(USBEMU_INSERT_NETDISK, &another), -EAGAIN);

  ASSERT_EQ(request(USBEMU_EJECT), 0);
  // Joining first makes netWorkResult final, and leaves TearDown no thread to stop.
  netdisk.join();
  EXPECT_EQ(netWorkResult, 0) << "the program is told of the eject";
  EXPECT_FALSE(diskIn());
  another.personality = DISK_CDROM;
  another.blockSize = 2048;
  EXPECT_EQ(request(USBEMU_INSERT_NETDISK, &another), -EPERM) << "a writable CD-ROM";
}

TEST_F(MscBackEnd, AnErrorFromTheProgramIsAHardwareError) {
  startNetdisk(true);
  scsiResult r = scsi(cdb({0x28, 0, 0, 0, 0, 7, 0, 0, 1, 0}), 512, true);
  EXPECT_EQ(r.cswStatus, 1);
  // The full 512 bytes count as residue: none of the read was delivered.
  EXPECT_EQ(r.residue, 512u);
  EXPECT_EQ(hex(sense()), "04 00 00");
}

// A program that goes away leaves no command hanging and no disk behind.
TEST_F(MscBackEnd, AClosedNetworkDiskFailsWhatIsPending) {
  ASSERT_EQ(kFileOpen("usbemu", O_RDWR, &netFile), 0);
  diskInfo_t d{nullptr, 512, 2880, 1, {}, DISK_FLOPPY, 0, 0, 0, 0};
  ASSERT_EQ(netRequest(USBEMU_INSERT_NETDISK, &d, sizeof d), 0);
  clearAttention();
  // The host's read waits for a program that never asks for work.
  ASSERT_EQ(bulkOut(wrapper(cdb({0x28, 0, 0, 0, 0, 7, 0, 0, 1, 0}), 512, true, 77)), outcome::OK);
  uint8_t buf[512];
  // A NAK shows that the command is pending: it has neither data nor a failure to report yet.
  EXPECT_EQ(host.port->in(host.port->device, host.address, BULK_IN, std::span<uint8_t>(buf, 512)).handshake,
            usbHandshake_t::NAK);
  kFileRelease(netFile);
  // Keeps TearDown from releasing the file a second time.
  netFile = nullptr;
  bytes zeros;
  // The failed command still has a data phase, which the host must read before the status with tag
  // 77.
  EXPECT_EQ(bulkIn(512, &zeros), outcome::OK);
  scsiResult r;
  EXPECT_EQ(readStatus(&r, 77), outcome::OK);
  EXPECT_TRUE(r.cswValid);
  EXPECT_EQ(r.cswStatus, 1);
  EXPECT_FALSE(diskIn());
  clearAttention();
  EXPECT_EQ(scsi(cdb({0x00, 0, 0, 0, 0, 0}), 0, false).cswStatus, 1);
  EXPECT_EQ(hex(sense()), "02 04 03");
}

// ---- usblk ----
class Usblk : public mscTest {
 protected:
  void TearDown() override {
    for (kFile* f : opened) kFileRelease(f);
    mscTest::TearDown();
  }
  int openNode(const char* path, kFile** out) {
    int rc = kFileOpen(path, O_RDWR, out);
    // A failed open is not recorded, so TearDown releases just what was really opened.
    if (rc == 0) opened.push_back(*out);
    return rc;
  }
  void closeNode(kFile* f) {
    // The node must have come from openNode and still be open: erasing end() is undefined.
    opened.erase(std::find(opened.begin(), opened.end(), f));
    kFileRelease(f);
  }
  ssize_t io(kFile* f, bool write, void* buf, size_t n, loff_t at) {
    kUserBufferScope user(buf, n);
    loff_t pos = at;
    return write ? f->f_op->write(f, static_cast<const char*>(buf), n, &pos)
                 : f->f_op->read(f, static_cast<char*>(buf), n, &pos);
  }
  std::vector<kFile*> opened;
  std::vector<uint8_t> image;
};

TEST_F(Usblk, TheUnitReadsAndWritesTheImage) {
  kFile* f = nullptr;
  EXPECT_EQ(openNode("usblk/ro", &f), -EIO) << "no disk yet";
  image.assign(1474560, 0);
  // i * 13 alone repeats every 256 bytes; the second term changes it every 4096, so data from the
  // wrong 4 KB does not match.
  for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 13 + i / 4096);
  insert(image, 512, DISK_FLOPPY);

  kFile* ro = nullptr;
  ASSERT_EQ(openNode("usblk/ro", &ro), 0);
  // Across a block edge and past one transfer's worth.
  std::vector<uint8_t> got(300 * 1024);
  ASSERT_EQ(io(ro, false, got.data(), got.size(), 1000), static_cast<ssize_t>(got.size()));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + 1000));
  EXPECT_EQ(io(ro, false, got.data(), 100, 1474560 - 10), 10) << "the image ends the device";
  EXPECT_EQ(io(ro, true, got.data(), 512, 0), -EIO) << "writes through ro fail";

  kFile* rw = nullptr;
  ASSERT_EQ(openNode("usblk/rw", &rw), 0);
  kFile* rw2 = nullptr;
  EXPECT_EQ(openNode("usblk/rw", &rw2), -EBUSY);
  clearAttention();
  // The image is still inserted, but while rw is open the host is told the unit is not ready;
  // closing it brings the disk back.
  EXPECT_EQ(scsi(cdb({0x00, 0, 0, 0, 0, 0}), 0, false).cswStatus, 1) << "the unit holds the medium";
  EXPECT_EQ(hex(sense()), "02 04 03");

  std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  // Bytes 510 and 511 belong to block 0 and 512 to 514 to block 1, so both blocks are written, and
  // the counter below reads 2.
  ASSERT_EQ(io(rw, true, text.data(), text.size(), 510), 5);
  EXPECT_EQ(std::string(image.begin() + 510, image.begin() + 515), "hello") << "a write inside blocks";
  EXPECT_EQ(image[509], static_cast<uint8_t>(509 * 13)) << "the rest of the block stays";
  closeNode(rw);
  clearAttention();
  EXPECT_EQ(scsi(cdb({0x00, 0, 0, 0, 0, 0}), 0, false).cswStatus, 0);
  diskInfo_t d{};
  ASSERT_EQ(request(USBEMU_GET_DISK, &d), 0);
  EXPECT_EQ(d.blocksWritten, 2u);
}

TEST_F(Usblk, ARead0nlyImageCannotBeOpenedForWriting) {
  image.assign(2048 * 64, 0x11);
  insert(image, 2048, DISK_CDROM, false);
  kFile* f = nullptr;
  EXPECT_EQ(openNode("usblk/rw", &f), -EROFS);
  ASSERT_EQ(openNode("usblk/ro", &f), 0);
  uint8_t buf[100];
  // Offset 3000 lies 952 bytes into block 1.
  EXPECT_EQ(io(f, false, buf, sizeof buf, 3000), 100) << "a read inside a 2048-byte block";
  EXPECT_EQ(buf[0], 0x11);
}

}  // namespace
}  // namespace usbtest
