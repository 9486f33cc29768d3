// flashwr against the simulated board's flash: images written and verified,
// refusals that leave the flash as it was, worn blocks, bundles and progress.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/unitroot.h"
#include "flashwr/flashwr.h"
#include "testsupport/board.h"
#include "testsupport/files.h"
#include "testsupport/namespace.h"
#include "testsupport/process.h"
#include "testsupport/skip.h"

namespace write_test {

namespace {
using testsupport::readFile;
using testsupport::writeFile;
namespace fs = std::filesystem;
// These codes go into the trailer's flags through fwimage -F and are combined with the TF_ bits by
// OR. They choose the partition when the image names no device.
constexpr unsigned FPGA_CODE = 0x300;  // "fpga": /dev/mtd/3, 512 KiB
constexpr unsigned FPGA1_CODE = 0x500;
constexpr unsigned FPGA2_CODE = 0x600;
constexpr size_t KIB = 1024;

// The same seed gives the same bytes on every run, so failures can be repeated. Tests that need
// images with different content use different seeds.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// One board for the whole test program; each test starts from blank
// partitions and no faults.
testsupport::Board& board() {
  static testsupport::Board b("flashwr");
  return b;
}

struct FlashWriter : ::testing::Test {
  std::string root, work;

  // Starts the board once, then brings it back to a known state before each test. The kernel
  // command line and the folders must be there before the board starts.
  void SetUp() override {
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    if (board().pid() <= 0) {
      board().write("/proc/cmdline", "console=ttyS0 TYPE=R\n");
      for (const char* d : {"/var/log", "/setup", "/tmp"}) fs::create_directories(board().path(d));
      ASSERT_EQ(board().start(), "");
    }
    root = board().root();
    // This call sets the root for the test process itself. The environment variable set next
    // carries the same root to the flashwr and fwimage processes it starts.
    unitRootSet(root);
    ::setenv(UNIT_ROOT_ENV, root.c_str(), 1);
    // A folder named after the test keeps its images and signatures apart from those of the other
    // tests.
    work = root + "/tmp/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(work);
    // Faults are cleared before the wipes. Left over from an earlier test, they would spoil these
    // erases and the blank state that tests compare against.
    ASSERT_TRUE(board().ok({"flash", "fault", "clear"}));
    for (const char* dev : {"/dev/mtd/3", "/dev/mtd/5", "/dev/mtd/6"}) ASSERT_EQ(flashwr({"-q", "-Z", "-d", dev}), 0);
    // Written again for each test because RefusedImagesChangeNothing deletes it. Without this file
    // flashwr falls back to its built-in key and refuses images signed with the test key.
    writeFile(root + FIRMWARE_KEY_PATH, readFile(std::string(FLASHWR_TEST_KEYS) + "/test-key.pub.pem"));
  }

  std::string output;
  // Returns the exit status and leaves the printed text in output. In these tests 0 is success, 5
  // a refusal before writing and 255 a write that was given up.
  int flashwr(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::binDir() + "/flashwr");
    const int rc = testsupport::run(args, &output);
    return rc;
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so the failure is
  // recorded but the caller goes on. It also needs a void function, which is why nothing is
  // returned.
  void fwimage(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::binDir() + "/fwimage");
    std::string out;
    ASSERT_EQ(testsupport::run(args, &out), 0) << out;
  }
  // An item image of `data` for partition `code`, signed with `key` ("" for none).
  std::string image(const std::string& name, const std::string& data, unsigned code, const std::string& key = "test-key",
                    const std::vector<std::string>& extra = {}) {
    // The name serves as both the file name and the contents text in the trailer, so keep it short
    // enough for that field or the text is cut.
    const std::string in = work + "/" + name + ".data", out = work + "/" + name;
    writeFile(in, data);
    // std::to_string writes the flags in decimal, 0x300 as "768", which fwimage accepts as well as
    // hex. The fixed date keeps the image the same from run to run.
    std::vector<std::string> args{"item", "-o", out, "-i", in, "-c", name, "-F", std::to_string(code), "-t", "1700000000"};
    args.insert(args.end(), extra.begin(), extra.end());
    fwimage(args);
    // With an empty key no .sig file is made. That serves the unsigned case and bundle items,
    // where only the bundle as a whole is signed.
    if (!key.empty()) sign(out, key);
    return out;
  }
  void sign(const std::string& file, const std::string& key) {
    fwimage({"sign", "-k", std::string(FLASHWR_TEST_KEYS) + "/" + key + ".pem", file});
  }
  // Reads the simulated flash's backing file directly, so the result does not depend on flashwr or
  // the device path.
  std::string partition(const char* name) { return readFile(root + "/run/board/flash/" + name + ".bin"); }
  // Erased NOR flash reads as 0xff.
  static std::string blank(size_t n) { return std::string(n, '\xff'); }
};

TEST_F(FlashWriter, WritesAndVerifiesAnImageWithProgress) {
  // 200 KiB on 128 KiB erase blocks: one full block and one short one.
  const std::string data = randomBytes(200 * KIB - TRAILER_SIZE, 1);
  const std::string file = image("fpga.img", data, FPGA_CODE);
  const std::string records = work + "/records";
  ASSERT_EQ(flashwr({"-T", "-p", records, "-f", file}), 0) << output;
  const std::string flash = partition("fpga");
  EXPECT_EQ(flash.substr(0, 200 * KIB), readFile(file)) << "the trailer is written too";
  // Nothing past the image may be programmed, up to the end of the partition.
  EXPECT_EQ(flash.substr(200 * KIB), blank(flash.size() - 200 * KIB));
  EXPECT_NE(output.find("File contents: fpga.img\n"), std::string::npos) << output;
  EXPECT_NE(output.find("Wrote: 131072/204800  (64%)\n"), std::string::npos) << output;
  EXPECT_NE(output.find("Wrote: 204800/204800  (100%)\n"), std::string::npos) << output;
  EXPECT_NE(output.find("204800 bytes (100% okay)"), std::string::npos) << output;
  EXPECT_NE(output.find("Done (success)."), std::string::npos) << output;
  // The records have one line for each erase block written and a final Done, each carrying the
  // contents text from the trailer.
  EXPECT_EQ(readFile(records), "progress=fpga.img: 64%\nprogress=fpga.img: 100%\nprogress=fpga.img: Done\n");

  // Without the trailer in the flash only the data goes in.
  const std::string bare = image("bare.img", data, FPGA1_CODE | TF_NO_TRAILER_WRITE);
  ASSERT_EQ(flashwr({"-T", "-f", bare}), 0) << output;
  const std::string fpga1 = partition("fpga1");
  EXPECT_EQ(fpga1.substr(0, data.size()), data);
  // The bytes right behind the data, where the trailer would have gone, must still be erased.
  EXPECT_EQ(fpga1.substr(data.size(), TRAILER_SIZE), blank(TRAILER_SIZE));
}

TEST_F(FlashWriter, ProgressPageFileHoldsTheLastLine) {
  // With its trailer the image takes three 128 KiB blocks, so there are earlier progress lines to
  // be replaced.
  const std::string file = image("page.img", randomBytes(300 * KIB, 2), FPGA_CODE);
  ASSERT_EQ(flashwr({"-TP", "-f", file}), 0);
  const std::string page = readFile(root + "/var/progress");
  // A match at position 0 means the page still begins with the start message: replacing progress
  // lines must leave the text above them alone.
  EXPECT_EQ(page.rfind("Starting write to flash...\n", 0), 0u) << page;
  EXPECT_NE(page.find("Done (success)."), std::string::npos) << page;
  // Each progress line replaced the one before it.
  EXPECT_EQ(page.find("Wrote: 131072/"), std::string::npos) << page;
  EXPECT_EQ(readFile(root + "/run/board/flash/fpga.bin").substr(0, 300 * KIB + TRAILER_SIZE), readFile(file));
}

// Damaged images are signed again after the change. Otherwise the signature would be wrong as
// well, and the case could not show that the CRC or size check catches the damage.
TEST_F(FlashWriter, RefusedImagesChangeNothing) {
  const std::string data = randomBytes(150 * KIB, 3);
  const std::string good = image("good.img", data, FPGA_CODE);
  struct refusal {
    const char* what;
    // Runs inside the loop, so each image is made just before flashwr sees it. The lambdas capture
    // by reference and must not outlive this test.
    std::function<std::string()> make;
    const char* message;
  };
  const refusal cases[] = {
      {"one data byte changed",
       [&] {
         std::string bytes = readFile(good);
         bytes[1000] ^= 1;
         writeFile(work + "/data.img", bytes);
         sign(work + "/data.img", "test-key");
         return work + "/data.img";
       },
       "Corrupt file data (failed CRC test)."},
      {"one contents byte changed",
       [&] {
         std::string bytes = readFile(good);
         // The contents text begins at byte 24 of the trailer, so offset 25 is its second letter.
         // The data is untouched and only the trailer's CRC is wrong.
         bytes[bytes.size() - TRAILER_SIZE + 25] ^= 1;
         writeFile(work + "/desc.img", bytes);
         sign(work + "/desc.img", "test-key");
         return work + "/desc.img";
       },
       "Corrupt file trailer (failed CRC test)."},
      {"a byte cut off",
       [&] {
         std::string bytes = readFile(good);
         // Cutting at the front leaves the trailer whole at the end of the file. It still states
         // the old size, one more than the file now has.
         bytes.erase(0, 1);
         writeFile(work + "/short.img", bytes);
         sign(work + "/short.img", "test-key");
         return work + "/short.img";
       },
       "File is wrong size."},
      {"unsigned", [&] { return image("unsigned.img", data, FPGA_CODE, ""); }, "Missing or bad signature."},
      {"signed by another key", [&] { return image("other.img", data, FPGA_CODE, "other-key"); },
       "Missing or bad signature."},
      {"signature of other bytes",
       [&] {
         const std::string other = image("other-bytes.img", randomBytes(150 * KIB, 4), FPGA_CODE);
         // The signature is genuine and made with the right key, but over an image built from seed
         // 4 instead of seed 3.
         fs::copy_file(good, work + "/swapped.img");
         fs::copy_file(other + ".sig", work + "/swapped.img.sig");
         return work + "/swapped.img";
       },
       "Missing or bad signature."},
      {"a device that is no flash", [&] { return image("etc.img", data, 0, "test-key", {"-d", "/etc/passwd"}); },
       "Not sure where to write in flash?!"},
      {"a flash device the unit lacks", [&] { return image("mtd12.img", data, 0, "test-key", {"-d", "/dev/mtd/12"}); },
       "Not sure where to write in flash?!"},
      {"no target", [&] { return image("none.img", data, 0); }, "Not sure where to write in flash?!"},
      {"other hardware", [&] { return image("hw.img", data, FPGA_CODE | TF_CHECK_HW, "test-key", {"-H", "T"}); },
       "This file is not intended for this type of hardware."},
      {"PS/2 co-processor", [&] { return image("ps2.img", data, FPGA_CODE | 0x004); },
       "XXX no support for PS/2 co-processor here."},
  };
  // Compared after the loop, so a single write by any of the refused images would show.
  const std::string before = partition("fpga");
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = c.make();
    EXPECT_EQ(flashwr({"-T", "-f", file}), 5) << output;
    // The newline after the message makes sure that the line ends there and is not the start of a
    // longer text.
    EXPECT_NE(output.find(std::string("FAILED: ") + c.message + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("(Flash memory was not changed.)"), std::string::npos) << output;
  }
  EXPECT_EQ(partition("fpga"), before);

  // With the built-in key the test key's signature is refused too.
  fs::remove(root + FIRMWARE_KEY_PATH);
  // This image is intact and correctly signed; the missing key file is the only reason for the
  // refusal.
  EXPECT_EQ(flashwr({"-T", "-f", good}), 5) << output;
  EXPECT_EQ(partition("fpga"), before);
}

// The image fits in one 128 KiB block. Each faulty erase uses up one fault, so the first two leave
// the block not blank and the third succeeds, after which the image must be there in full.
TEST_F(FlashWriter, WornBlockShowsInTheBlankCheckAndIsErasedAgain) {
  const std::string file = image("worn.img", randomBytes(100 * KIB, 5), FPGA_CODE);
  ASSERT_TRUE(board().ok({"flash", "fault", "erase", "2"}));
  ASSERT_EQ(flashwr({"-T", "-f", file}), 0) << output;
  EXPECT_NE(output.find("Blank check failed @ 00000000"), std::string::npos) << output;
  EXPECT_EQ(partition("fpga").substr(0, 100 * KIB + TRAILER_SIZE), readFile(file));
}

TEST_F(FlashWriter, GivesUpAfterTenFailedAttemptsWhenWatched) {
  const std::string file = image("dead.img", randomBytes(100 * KIB, 6), FPGA_CODE);
  // Far more faults than attempts, so no erase can succeed and the attempt limit alone ends the
  // run.
  ASSERT_TRUE(board().ok({"flash", "fault", "erase", "1000"}));
  EXPECT_EQ(flashwr({"-T", "-p", work + "/records", "-f", file}), 255) << output;
  EXPECT_NE(output.find("Done (FAILED)."), std::string::npos) << output;
  const std::string status = board().ctl({"flash", "status"});
  // Each erase uses up one fault: 1000 - 990 = 10 attempts.
  EXPECT_NE(status.find("erase faults 990"), std::string::npos) << status << " (ten erases were tried)";
}

TEST_F(FlashWriter, WithoutErasingTheFlashKeepsItsZeroBits) {
  // Written through the device path only: no verification, and a worn
  // block's stuck bits stay in the data, as NOR flash does.
  const std::string data = randomBytes(64 * KIB, 7);
  // Flags of 0 carry no partition code, so the device text alone chooses the target. That selects
  // the mode without verification.
  const std::string file = image("devpath.img", data, 0, "test-key", {"-d", "/dev/mtd/3"});
  ASSERT_TRUE(board().ok({"flash", "fault", "erase", "1"}));
  ASSERT_EQ(flashwr({"-T", "-f", file}), 0) << output;
  EXPECT_NE(output.find("Verification disabled in this mode."), std::string::npos) << output;
  const std::string flash = partition("fpga");
  // Programming can clear bits but not set them, so a cell stuck at 0 stays 0 whatever the image
  // has there.
  EXPECT_EQ(flash[0], '\0') << "the stuck cell";
  // Only the first byte is affected; the rest of the data must have arrived unchanged.
  EXPECT_EQ(flash.substr(1, data.size() - 1), data.substr(1));
}

TEST_F(FlashWriter, BundleItemsAreAllCheckedBeforeAnyIsWritten) {
  const std::string a = image("a", randomBytes(40 * KIB, 8), FPGA_CODE, "");
  const std::string b = image("b", randomBytes(50 * KIB, 9), FPGA1_CODE, "");
  const std::string c = image("c", randomBytes(60 * KIB, 10), FPGA2_CODE, "");
  const std::string bundle = work + "/bundle";
  // fwimage joins the items in the order given, which is the order their contents lines are
  // expected in below.
  fwimage({"bundle", "-o", bundle, "-c", "all three", a, b, c});
  sign(bundle, "test-key");
  ASSERT_EQ(flashwr({"-T", "-f", bundle}), 0) << output;
  EXPECT_NE(output.find("Number of items: 3 files\n"), std::string::npos) << output;
  const size_t pa = output.find("File contents: a\n"), pb = output.find("File contents: b\n"),
               pc = output.find("File contents: c\n");
  EXPECT_TRUE(pa < pb && pb < pc) << output;
  EXPECT_EQ(partition("fpga").substr(0, 40 * KIB + TRAILER_SIZE), readFile(a));
  EXPECT_EQ(partition("fpga1").substr(0, 50 * KIB + TRAILER_SIZE), readFile(b));
  EXPECT_EQ(partition("fpga2").substr(0, 60 * KIB + TRAILER_SIZE), readFile(c));

  // A last item with a damaged data byte: the first two are not written either.
  for (const char* dev : {"/dev/mtd/3", "/dev/mtd/5", "/dev/mtd/6"}) ASSERT_EQ(flashwr({"-q", "-Z", "-d", dev}), 0);
  std::string bad = readFile(c);
  // Item c keeps its old trailer, so its data CRC no longer fits. The bundle's own CRC and
  // signature are made afterwards over the damaged bytes and do fit, so only the check of each
  // item can find this.
  bad[10] ^= 1;
  writeFile(work + "/c-bad", bad);
  fwimage({"bundle", "-o", bundle, "-c", "bad last", a, b, work + "/c-bad"});
  sign(bundle, "test-key");
  EXPECT_EQ(flashwr({"-T", "-f", bundle}), 5) << output;
  EXPECT_NE(output.find("FAILED: Corrupt file data (failed CRC test)."), std::string::npos) << output;
  for (const char* name : {"fpga", "fpga1", "fpga2"}) EXPECT_EQ(partition(name), blank(512 * KIB)) << name;
}

TEST_F(FlashWriter, UsageAndWipe) {
  EXPECT_EQ(flashwr({"-h"}), 1);
  EXPECT_NE(output.find("Use: flashwr -f filename.bin"), std::string::npos) << output;
  EXPECT_NE(output.find("NOTE: Enhanced checking version."), std::string::npos) << output;
  // Wiping has no default target: without a device it is refused.
  EXPECT_EQ(flashwr({"-Z"}), 5);
  EXPECT_NE(output.find("FAILED: Not sure what to zap from flash?!"), std::string::npos) << output;

  // 300 KiB reaches into the third erase block, so the second block holds data that a one-block
  // wipe must leave alone.
  ASSERT_EQ(flashwr({"-T", "-q", "-f", image("wipe.img", randomBytes(300 * KIB, 11), FPGA_CODE)}), 0) << output;
  ASSERT_EQ(flashwr({"-Z", "-t", "1", "-d", "/dev/mtd/3"}), 0) << output;
  EXPECT_NE(output.find("131072 bytes erased."), std::string::npos) << output;
  const std::string flash = partition("fpga");
  EXPECT_EQ(flash.substr(0, 128 * KIB), blank(128 * KIB));
  EXPECT_NE(flash.substr(128 * KIB, 128 * KIB), blank(128 * KIB)) << "-t 1 erases only the first block";
  // Without -t the whole partition is erased.
  ASSERT_EQ(flashwr({"-Z", "-d", "/dev/mtd/3"}), 0) << output;
  EXPECT_EQ(partition("fpga"), blank(512 * KIB));
}

// flock locks belong to an open file, so the one held here conflicts with the lock flashwr asks
// for on its own open of the device. It must fail at once instead of waiting, or this test would
// hang.
TEST_F(FlashWriter, SecondWriterFailsAtOnce) {
  const std::string file = image("locked.img", randomBytes(20 * KIB, 13), FPGA_CODE);
  const int held = ::open((root + "/dev/mtd/3").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(flashwr({"-T", "-f", file}), 5) << output;
  EXPECT_NE(output.find("FAILED: Cannot lock flash memory!"), std::string::npos) << output;
  // The lock must be taken before the first erase or write, so the partition is still blank.
  EXPECT_EQ(partition("fpga"), blank(512 * KIB));
  ::close(held);
  // Closing the descriptor released the lock, and the same command now succeeds.
  EXPECT_EQ(flashwr({"-T", "-q", "-f", file}), 0) << output;
}

TEST_F(FlashWriter, RebootRequestIsRecordedNotPerformed) {
  const std::string file = image("reboot.img", randomBytes(10 * KIB, 12), FPGA_CODE | TF_REBOOT);
  ASSERT_EQ(flashwr({"-T", "-f", file}), 0) << output;
  EXPECT_NE(output.find("System will reboot once file is written."), std::string::npos) << output;
  // The request shows up as a line in the log under the board's root, in the folder SetUp creates
  // before the board starts.
  EXPECT_NE(readFile(root + "/var/log/machine-actions").find("reboot flashwr\n"), std::string::npos);
}
}  // namespace

}  // namespace write_test
