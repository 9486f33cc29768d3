// The host's mass-storage driver against a scripted bulk-only device: the
// probe an operating system makes (unit attention included), block reads and
// writes through `host-disk`, and a table of faulty answers that the host
// must flag and recover from.
#include <gtest/gtest.h>

#include "scripted_msc.h"
#include "usbhost/hostdisk.h"
#include "usbhost/usbhost.h"

namespace mass_storage_test {

namespace {
struct mscBench {
  uint64_t nowUs = 0;
  hostInputLog log;
  scriptedMsc dev;
  usbHostPtr host;

  // `ticking`: every reading of the clock moves it on by a microsecond, as a
  // real clock moves while the host talks to the device.
  explicit mscBench(mscFaults f = {}, bool ticking = false) : dev(2880, f) {
    usbHostConfig config;
    if (ticking)
      config.nowUs = [](void* clock) { return (*static_cast<uint64_t*>(clock))++; };
    else
      config.nowUs = [](void* clock) { return *static_cast<uint64_t*>(clock); };
    config.clockCtx = &nowUs;
    config.log = &log;
    config.nakLimit = 32;
    config.nakBackoff = [](unsigned) {};
    host = usbHostCreate(config);
    usbHostPlug(host.get(), &dev.cable);
  }
  void advanceMs(unsigned ms) {
    for (unsigned i = 0; i < ms; ++i) {
      nowUs += 1000;
      usbHostPoll(host.get());
    }
  }
  std::string command(const std::vector<std::string>& args) {
    return hostDiskCommand(host.get(), args, [this](hostDiskJob& job) {
      for (int i = 0; i < 5000; ++i) {
        {
          std::lock_guard<std::mutex> g(job.lock);
          if (job.finished) return true;
        }
        advanceMs(1);
      }
      return false;
    });
  }
  std::string errors() {
    std::string all;
    for (const std::string& e : usbHostEnumeration(host.get()).errors) all += e + "\n";
    return all;
  }
};

void makeBootSector(std::vector<uint8_t>& image) {
  const char oem[] = "MSDOS5.0";
  const char label[] = "HOSTLABEL  ";
  std::copy(oem, oem + 8, image.begin() + 3);
  image[11] = 0x00, image[12] = 0x02, image[22] = 9;  // 512-byte sectors, 9 sectors per FAT
  image[38] = 0x29;
  std::copy(label, label + 11, image.begin() + 43);
  std::copy_n("FAT12   ", 8, image.begin() + 54);
  image[510] = 0x55, image[511] = 0xAA;
}

TEST(MassStorage, ProbesLikeAnOperatingSystemThroughTheUnitAttention) {
  mscBench b;
  b.advanceMs(20);
  const hostDiskInfo i = hostDiskState(b.host.get());
  ASSERT_TRUE(i.bound) << b.errors();
  EXPECT_TRUE(i.present);
  EXPECT_EQ(i.blocks, 2880u);
  EXPECT_EQ(i.blockSize, 512u);
  EXPECT_EQ(i.vendor, "TESTDISK");
  EXPECT_EQ(i.product, "Scripted Floppy");
  EXPECT_EQ(i.senseKey, 0x06) << "the unit attention was read with REQUEST SENSE";
  EXPECT_EQ(i.asc, 0x28);
  EXPECT_EQ(b.errors(), "");
  EXPECT_NE(usbHostEnumText(usbHostEnumeration(b.host.get())).find("driver mass-storage"), std::string::npos);
  // INQUIRY, TUR (unit attention), REQUEST SENSE, TUR again, capacity, mode sense, block 0.
  const std::vector<std::string> expected = {"op 18", "op 0", "op 3", "op 0", "op 37", "op 26", "READ(10) 0 1"};
  ASSERT_GE(b.dev.commands.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(b.dev.commands.begin(), b.dev.commands.begin() + 7), expected);
}

// Commands that begin during a poll, after the poll read the clock, are
// not taken for commands that have waited forever.
TEST(MassStorage, AClockThatMovesDuringAPollTimesNothingOut) {
  mscBench b({}, true);
  b.advanceMs(3000);  // the probe and a few media polls with "not ready" answers
  b.dev.present = false;
  b.advanceMs(3000);
  EXPECT_EQ(b.errors(), "");
  const hostDiskInfo i = hostDiskState(b.host.get());
  EXPECT_FALSE(i.present);
  EXPECT_EQ(i.resetRecoveries, 0u);
  EXPECT_EQ(i.senseKey, 0x02) << "the medium poll's failure was read with REQUEST SENSE";
}

TEST(MassStorage, HostDiskReadsWritesAndShowsTheBootSector) {
  mscBench b;
  makeBootSector(b.dev.image);
  b.advanceMs(20);
  const std::string boot = b.command({"boot"});
  EXPECT_NE(boot.find("oem \"MSDOS5.0\""), std::string::npos) << boot;
  EXPECT_NE(boot.find("label \"HOSTLABEL\""), std::string::npos) << boot;
  EXPECT_NE(boot.find("signature 55aa"), std::string::npos) << boot;

  // A partial block: the rest of block 100 keeps what it held.
  b.dev.image[100 * 512 + 3] = 0x77;
  EXPECT_EQ(b.command({"write", "100", "a1b2"}), "wrote 1 blocks at 100\n");
  EXPECT_EQ(b.dev.image[100 * 512], 0xA1);
  EXPECT_EQ(b.dev.image[100 * 512 + 1], 0xB2);
  EXPECT_EQ(b.dev.image[100 * 512 + 3], 0x77);

  const std::string read = b.command({"read", "100", "1"});
  EXPECT_EQ(read.rfind("0000c800: a1 b2 00 77", 0), 0u) << read;
  const uint32_t crc = hostDiskCrc32(std::span<const uint8_t>(b.dev.image.data() + 100 * 512, 512));
  char line[64];
  std::snprintf(line, sizeof line, "crc32 %08x bytes 512\n", crc);
  EXPECT_NE(read.find(line), std::string::npos);

  // More blocks than one command carries: split, and checksummed whole.
  const std::string big = b.command({"read", "0", "2880"});
  std::snprintf(line, sizeof line, "crc32 %08x bytes %zu\n", hostDiskCrc32(b.dev.image), b.dev.image.size());
  EXPECT_EQ(big, line);
  EXPECT_EQ(b.command({"read", "2879", "2"}).rfind("error: blocks 2879+2 are outside", 0), 0u);
  EXPECT_EQ(b.errors(), "");
}

TEST(MassStorage, RemovalLockEjectAndMediumPolling) {
  mscBench b;
  b.advanceMs(20);
  EXPECT_EQ(b.command({"lock", "on"}), "");
  EXPECT_TRUE(b.dev.removalPrevented);
  EXPECT_EQ(b.command({"lock", "off"}), "");
  EXPECT_FALSE(b.dev.removalPrevented);
  EXPECT_EQ(b.command({"eject"}), "");
  EXPECT_TRUE(b.dev.ejected);
  b.advanceMs(1500);  // the next media poll finds no medium
  EXPECT_FALSE(hostDiskState(b.host.get()).present);
  EXPECT_NE(b.command({"status"}).find("medium absent"), std::string::npos);
  // A new medium: unit attention, then the capacity is read again.
  b.dev.present = true;
  b.dev.unitAttention = true;
  b.advanceMs(1500);
  EXPECT_TRUE(hostDiskState(b.host.get()).present);
  EXPECT_EQ(b.errors(), "");
}

struct faultCase {
  const char* name;
  mscFaults fault;
  const char* error;     // expected in the host's errors
  bool resetRecovery;    // the host must have reset the transport
  bool stillProbes;      // the medium is found anyway
};

mscFaults withFault(void (*set)(mscFaults&)) {
  mscFaults f;
  set(f);
  return f;
}

const faultCase faultCases[] = {
    {"CswSignature", withFault([](mscFaults& f) { f.cswSignature = true; }), "CSW signature 0x58425355", true, false},
    {"CswTag", withFault([](mscFaults& f) { f.cswTag = true; }), "does not match the CBW's", true, false},
    {"ShortCsw", withFault([](mscFaults& f) { f.cswShort = true; }), "CSW of 12 bytes (13 expected)", true, false},
    {"Residue", withFault([](mscFaults& f) { f.residueTooLarge = true; }), "exceeds dCBWDataTransferLength", false,
     true},
    {"PhaseError", withFault([](mscFaults& f) { f.phaseErrorOpcode = 0x25; }), "READ CAPACITY(10): phase error", true,
     false},
    {"TooMuchData", withFault([](mscFaults& f) { f.extraDataOpcode = 0x12; }), "more than dCBWDataTransferLength",
     true, true},
    {"ShortInquiry", withFault([](mscFaults& f) { f.inquiryLength = 20; }), "INQUIRY: 20 bytes (36 expected)", false, true},
    {"StalledCswOnce", withFault([](mscFaults& f) { f.stallCswOnce = 0x12; }), nullptr, false, true},
};

class MassStorageFault : public testing::TestWithParam<faultCase> {};

TEST_P(MassStorageFault, IsFlaggedAndRecovered) {
  const faultCase& c = GetParam();
  mscBench b(c.fault);
  b.advanceMs(50);
  const hostDiskInfo i = hostDiskState(b.host.get());
  const std::string errors = b.errors();
  if (c.error)
    EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
  else
    EXPECT_EQ(errors, "");
  EXPECT_EQ(i.resetRecoveries > 0, c.resetRecovery) << errors;
  EXPECT_EQ(b.dev.resets > 0, c.resetRecovery);
  EXPECT_EQ(i.present, c.stillProbes) << errors;
  // Whatever happened, the transport is usable again: the device's halts are cleared.
  EXPECT_FALSE(b.dev.haltIn);
  EXPECT_FALSE(b.dev.haltOut);
}

INSTANTIATE_TEST_SUITE_P(Faults, MassStorageFault, testing::ValuesIn(faultCases),
                         [](const testing::TestParamInfo<faultCase>& p) { return std::string(p.param.name); });
}  // namespace

}  // namespace mass_storage_test
