// The bulk-only transport as a host sees it: wrappers, residues, phase
// errors and the standard's reset recovery, sense after failures, and the
// inquiry data that names the brand.
#include "msc_fixture.h"

namespace usbtest {
namespace {

// Sends SCSI commands over the two bulk endpoints and checks data, residue, status and sense as
// the host receives them. The fixture enumerates the device at high speed before each test and no
// test here inserts a disk, so commands that need a medium are expected to fail. Well-formed
// commands go through scsi(), which sends the wrapper, runs the data stage and reads the CSW;
// broken wrappers are built by hand and sent with bulkOut(). After a halt or a phase error,
// resetRecovery() has to run before the next command.
class MscTransport : public mscTest {};

TEST_F(MscTransport, InquiryNamesTheBrandAndTheHostLengthIsPadded) {
  usbemuOem_t oem{};
  oem.product = "Product";
  oem.from = "Maker";
  oem.shortFrom = "ACME";
  oem.serial = 1234;
  ASSERT_EQ(request(USBEMU_SET_OEM, &oem), 0);

  scsiResult r = scsi(cdb({0x12, 0, 0, 0, 36, 0}), 36, true);
  ASSERT_TRUE(r.cswValid);
  EXPECT_EQ(r.cswStatus, 0);
  ASSERT_EQ(r.in.size(), 36u);
  EXPECT_EQ(r.in[0], 0x00) << "floppy: direct access";
  EXPECT_EQ(std::string(r.in.begin() + 8, r.in.begin() + 16), "ACME    ");
  // The product field is 16 bytes, so the 13 characters of the name get three spaces before the
  // four-byte revision. Only shortFrom shows up in this reply, as the vendor padded to 8 bytes;
  // oem.product does not.
  EXPECT_EQ(std::string(r.in.begin() + 16, r.in.begin() + 36), "Emulated Disk   1.0a");
  EXPECT_EQ(status() & USBEMU_STATUS_DISK_READY, USBEMU_STATUS_DISK_READY) << "a command makes it ready";

  // Allocation length 5 of a host length 36: 5 bytes, then 31 zero bytes, residue 31.
  r = scsi(cdb({0x12, 0, 0, 0, 5, 0}), 36, true);
  EXPECT_EQ(r.cswStatus, 0);
  EXPECT_EQ(r.residue, 31u);
  ASSERT_EQ(r.in.size(), 36u);
  EXPECT_EQ(hex(bytes(r.in.begin() + 5, r.in.end())), hex(bytes(31, 0)));

  // Vital product data page 0x80: a 4-byte header, then serial 1234 zero-padded to eight digits,
  // which fills the 12 bytes asked for.
  r = scsi(cdb({0x12, 1, 0x80, 0, 12, 0}), 12, true);
  EXPECT_EQ(std::string(r.in.begin() + 4, r.in.end()), "00001234");
}

TEST_F(MscTransport, FailuresLeaveSenseForRequestSense) {
  struct row {
    const char* what;
    bytes cb;
    uint32_t hostLength;
    bytes sense;
  };
  const row rows[] = {
      {"unknown operation", cdb({0xC7, 0, 0, 0, 0, 0}), 0, {0x05, 0x20, 0x00}},
      {"no disk", cdb({0x00, 0, 0, 0, 0, 0}), 0, {0x02, 0x04, 0x03}},
      {"read capacity without disk", cdb({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 8, {0x02, 0x04, 0x03}},
      {"inquiry CmdDt", cdb({0x12, 2, 0, 0, 36, 0}), 36, {0x05, 0x24, 0x00}},
      {"inquiry page 0x55", cdb({0x12, 1, 0x55, 0, 36, 0}), 36, {0x05, 0x24, 0x00}},
      {"mode sense page control 1", cdb({0x1A, 0, 0x7F, 0, 192, 0}), 192, {0x05, 0x24, 0x00}},
      {"mode sense page 0x2A on a floppy", cdb({0x1A, 0, 0x2A, 0, 192, 0}), 192, {0x05, 0x24, 0x00}},
      {"read TOC on a floppy", cdb({0x43, 0, 0, 0, 0, 0, 0, 0, 24, 0}), 24, {0x02, 0x04, 0x03}},
      {"mode select without PF", cdb({0x15, 0x01, 0, 0, 0, 0}), 0, {0x05, 0x24, 0x00}},
  };
  for (const row& c : rows) {
    scsiResult r = scsi(c.cb, c.hostLength, true);
    EXPECT_TRUE(r.cswValid) << c.what;
    EXPECT_EQ(r.cswStatus, 1) << c.what;
    // Filler bytes do not count as data, so the residue equals the full host length even though
    // that many bytes arrived.
    EXPECT_EQ(r.residue, c.hostLength) << c.what << ": nothing was sent";
    EXPECT_EQ(r.in.size(), c.hostLength) << c.what << ": the host's length is still filled";
    EXPECT_EQ(hex(sense()), hex(c.sense)) << c.what;
    EXPECT_EQ(hex(sense()), "00 00 00") << c.what << ": the sense is read once";
  }
}

// Wrappers the standard calls invalid: both bulk endpoints halt and no
// status comes until the host's reset recovery.
TEST_F(MscTransport, InvalidWrappersHaltUntilResetRecovery) {
  struct row {
    const char* what;
    bytes packet;
  };
  const bytes inquiry = cdb({0x12, 0, 0, 0, 36, 0});
  bytes longer = wrapper(inquiry, 36, true, 7);
  longer.push_back(0);
  bytes noCommand = wrapper(inquiry, 36, true, 7);
  // Byte 14 is the command length, which wrapper() set to 6. The command field holds 16 bytes, so
  // 0 and 17 are the nearest values outside the valid range.
  noCommand[14] = 0;
  bytes tooLong = wrapper(inquiry, 36, true, 7);
  tooLong[14] = 17;
  const row rows[] = {
      {"signature", wrapper(inquiry, 36, true, 7, 0x43425356)},
      {"LUN 1", wrapper(inquiry, 36, true, 7, 0x43425355, 1)},
      {"32 bytes", longer},
      {"command length 0", noCommand},
      {"command length 17", tooLong},
  };
  for (const row& c : rows) {
    // The packet itself is acknowledged; the rejection only shows in the transactions that follow.
    ASSERT_EQ(bulkOut(c.packet), outcome::OK) << c.what;
    uint8_t buf[512];
    EXPECT_EQ(in(std::span<uint8_t>(buf, packet())).handshake, usbHandshake_t::STALL) << c.what;
    EXPECT_EQ(out(std::span<const uint8_t>(buf, 31)), usbHandshake_t::STALL) << c.what;
    ASSERT_TRUE(resetRecovery()) << c.what;
    scsiResult r = scsi(inquiry, 36, true);
    EXPECT_TRUE(r.cswValid) << c.what << ": the transport works again";
    EXPECT_EQ(r.cswStatus, 0) << c.what;
  }
  EXPECT_NE(log().find("Malformed CBW received: 31 bytes read"), std::string::npos);
}

TEST_F(MscTransport, AShortPacketIsNotTakenAsAWrapper) {
  bytes w = wrapper(cdb({0x12, 0, 0, 0, 36, 0}), 36, true, 9);
  w.pop_back();
  ASSERT_EQ(bulkOut(w), outcome::OK);
  uint8_t buf[512];
  // Asks the port directly, because in() would keep retrying a NAK until its bound ran out. NAK
  // rather than STALL shows that 30 bytes neither start a command nor halt the endpoint.
  EXPECT_EQ(host.port->in(host.port->device, host.address, BULK_IN, std::span<uint8_t>(buf, 512)).handshake,
            usbHandshake_t::NAK);
  ASSERT_TRUE(resetRecovery());
  EXPECT_EQ(scsi(cdb({0x12, 0, 0, 0, 36, 0}), 36, true).cswStatus, 0);
}

// Case by case of the standard: the host's length and direction against
// what the command has.
TEST_F(MscTransport, PhaseErrors) {
  struct row {
    const char* what;
    bytes cb;
    uint32_t hostLength;
    bool deviceToHost;
    uint8_t status;
    uint32_t residue;
  };
  // Residue is the host length minus the data that counted: 64 - 18 = 46 for the sense read. In
  // the phase error rows it is the whole host length, 20 of 20 in the first.
  const row rows[] = {
      {"device sends more than the host reads", cdb({0x12, 0, 0, 0, 36, 0}), 20, true, 2, 20},
      {"host expects nothing (inquiry)", cdb({0x12, 0, 0, 0, 36, 0}), 0, true, 2, 0},
      {"host sends where the device sends", cdb({0x12, 0, 0, 0, 36, 0}), 36, false, 2, 36},
      {"host reads more than the device has", cdb({0x03, 0, 0, 0, 18, 0}), 64, true, 0, 46},
      {"host sends data to a command without data", cdb({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 100, false, 0, 100},
  };
  for (const row& c : rows) {
    scsiResult r = scsi(c.cb, c.hostLength, c.deviceToHost);
    EXPECT_TRUE(r.cswValid) << c.what;
    EXPECT_EQ(r.cswStatus, c.status) << c.what;
    EXPECT_EQ(r.residue, c.residue) << c.what;
    if (c.status == 2) {
      EXPECT_TRUE(resetRecovery()) << c.what;
    }
    // Only the CSW's validity is checked, since TEST UNIT READY fails without a disk.
    EXPECT_EQ(scsi(cdb({0x00, 0, 0, 0, 0, 0}), 0, false).cswValid, true) << c.what << ": next command";
  }
}

}  // namespace
}  // namespace usbtest
