// Brand and unit identity: the brand file and its check value, the built-in
// identity, the board letter, serial number and MAC addresses. oemSetup runs
// in a child inside a network namespace of its own, whose eth0 (and eth1)
// are veth ends created with the addresses a case needs.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "boardio_sim.h"
#include "common/tf.h"
#include "common/util.h"
#include "hw/oem.h"

namespace {
using hwtest::TempRoot;

// Ends in ff on purpose: the address derived for a second interface has to carry into the byte
// before, from 44:ff to 45:00.
constexpr const char* MAC0 = "00:11:22:33:44:ff";

// What a child's oemSetup produced, sent back through a pipe.
struct Identity {
  // Text is copied into arrays because the child's pointers mean nothing in the parent. The struct
  // is sent as raw bytes, which works since both ends are the same program.
  char product[32], from[32], shortFrom[32], model[32], productNS[32], domain[64], url[64];
  char snmpOID[32];
  uint32_t serial;
  char code, board;
  uint8_t mac0[6], mac1[6];
  uint16_t usbVID, usbPID;
  uint32_t version;
  uint8_t good, ethOption, ebox, pcard;
  uint8_t unitMac[6], unitMac2[6];
  uint32_t eth0Addr;
};

// Runs oemSetup in a child with its own interfaces: eth0 = mac0; eth1 = mac1
// when given. Sets *why and gives false when namespaces cannot be made here.
bool identityIn(const char* mac0, const char* mac1, Identity* out, std::string* why, const char* eth0Ip = nullptr) {
  int p[2];
  // Leaves *why empty, so the caller counts this as a failure and not as a machine that cannot run
  // the test.
  if (pipe(p) != 0) return false;
  pid_t pid = fork();
  // The child has its own copy of the process's globals, so nothing oemSetup changes reaches the
  // parent or the next test.
  if (pid == 0) {
    close(p[0]);
    // _exit skips the exit handlers and buffered output inherited from the test program. Codes 3
    // and 4 tell the parent that the surroundings could not be made; 5 means the result could not
    // be sent.
    if (unshare(CLONE_NEWNET) != 0) _exit(3);
    auto ip = [](std::initializer_list<const char*> args) {
      std::vector<const char*> argv{"ip"};
      argv.insert(argv.end(), args);
      // The argument list handed to systemXArgv ends with a null pointer, as exec-style lists do.
      argv.push_back(nullptr);
      return systemXArgv(argv.data(), -1, -1);
    };
    // A veth interface exists only as one end of a pair, so each needs a named peer that is
    // otherwise unused.
    if (ip({"link", "add", "eth0", "address", mac0, "type", "veth", "peer", "name", "p0"}) != 0) _exit(4);
    if (mac1 && ip({"link", "add", "eth1", "address", mac1, "type", "veth", "peer", "name", "p1"}) != 0) _exit(4);
    if (eth0Ip && ip({"addr", "add", eth0Ip, "dev", "eth0"}) != 0) _exit(4);
    oemSetup();
    Identity id{};
    // A null string becomes "(null)", so it shows up in a comparison and does not crash the child;
    // longer text is cut to the array.
    auto copy = [](char* dst, size_t n, const char* src) { strlcpy(dst, src ? src : "(null)", n); };
    copy(id.product, sizeof id.product, oem->product);
    copy(id.from, sizeof id.from, oem->from);
    copy(id.shortFrom, sizeof id.shortFrom, oem->shortFrom);
    copy(id.model, sizeof id.model, oem->model);
    copy(id.productNS, sizeof id.productNS, oem->productNS);
    copy(id.domain, sizeof id.domain, oem->domain);
    copy(id.url, sizeof id.url, oem->url);
    // Read from the brand table and not from oem, which lets a test see what was loaded even when
    // the brand was refused.
    copy(id.snmpOID, sizeof id.snmpOID, tfGet(oemDB, "snmpOID"));
    id.serial = oem->serial;
    id.code = oem->code;
    id.board = oem->board;
    std::memcpy(id.mac0, oem->mac0, 6);
    std::memcpy(id.mac1, oem->mac1, 6);
    id.usbVID = oem->usbVID;
    id.usbPID = oem->usbPID;
    id.version = oem->version;
    id.good = oemInfoIsGood;
    id.ethOption = hasEthernetOption;
    id.ebox = vexa_ebox;
    id.pcard = vexa_pcard;
    std::memcpy(id.unitMac, unitMacAddress, 6);
    std::memcpy(id.unitMac2, unitMacAddress2, 6);
    id.eth0Addr = oemGetEth0Addr();
    ssize_t n = write(p[1], &id, sizeof id);
    _exit(n == static_cast<ssize_t>(sizeof id) ? 0 : 5);
  }
  // The parent must give up its write end, or the read below would wait forever when the child
  // ends without sending anything.
  close(p[1]);
  ssize_t n = read(p[0], out, sizeof *out);
  close(p[0]);
  int status = 0;
  // Collects the child in every outcome, so no zombie is left, and gives the exit code tested
  // below.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4)) {
    *why = "cannot make a network namespace with veth interfaces here (needs root)";
    return false;
  }
  // A short or empty read that is not explained by code 3 or 4 gives false with *why unset: a real
  // failure.
  return n == static_cast<ssize_t>(sizeof *out);
}

// The text needs 18 characters: twelve digits, five colons and the closing null.
std::string mac(const uint8_t m[6]) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return text;
}

// A brand file with every key, signed with the library's check value.
std::string brandFile(bool tamper) {
  // The table is static and keeps its entries between calls, so it is emptied before each use.
  static tfTable_t brand{};
  tfResetAll(brand);
  const char* text =
      "product=Quillon Remote\nfrom=Quillon Works Ltd.\nshortFrom=QUILLON\nmodel=QR-200\nproductNS=QRC\n"
      "domain=quillon.example\nurl=http://quillon.example/support\ncode=Q\nversion=0x12\nusbVID=0x1a2b3\n"
      "usbPID=077\nsnmpOID=1.3.6.1.4.1.99999\nbrand=quillon\nnumChannels=1\n";
  tfReadText(brand, text);
  // oemCalcChecksum works on whatever table oemDB points to, so the table is swapped in for the
  // call and the old pointer put back.
  tfEntry_t** saved = oemDB;
  oemDB = brand;
  uint32_t check = static_cast<uint32_t>(oemCalcChecksum());
  oemDB = saved;
  // Flipping the lowest bit changes the check value by one, the smallest mismatch the loader has
  // to notice.
  if (tamper) check ^= 1;
  // Adding the check line afterwards does not spoil the sum, because the check entry is left out
  // of it.
  return std::string(text) + "check=" + std::to_string(check) + "\n";
}

class OemSetup : public ::testing::Test {
 protected:
  // Sets up a unit with board letter R and a serial number. Tests overwrite or remove these files
  // before they start the child.
  void SetUp() override {
    root_.write("/proc/cmdline", "console=ttyS0,115200 TYPE=R root=/dev/mtdblock4\n");
    root_.write("/setup/serial.txt", "123456\n");
  }
  // Gives true only when id_ was filled by the child. On false, skip_ holds a reason if this
  // machine cannot make the interfaces and stays empty for a real failure.
  bool run(const char* mac1 = nullptr, const char* eth0Ip = nullptr) {
    std::string why;
    if (identityIn(MAC0, mac1, &id_, &why, eth0Ip)) return true;
    if (!why.empty()) skip_ = why;
    return false;
  }
  TempRoot root_;
  Identity id_{};
  std::string skip_;
};

// A macro and not a function because FAIL returns from the function it stands in; here that has to
// be the test itself, or the checks after it would read an id_ that was not filled. The do-while
// makes it a single statement.
#define RUN_SETUP(...)                       \
  do {                                       \
    if (!run(__VA_ARGS__)) {                 \
      if (!skip_.empty()) MACHINE_CANNOT(skip_); \
      FAIL() << "oemSetup's child failed";   \
    }                                        \
  } while (0)

TEST_F(OemSetup, GoodBrandFileGivesItsIdentity) {
  root_.write(OEM_BRAND_FILE, brandFile(false));
  RUN_SETUP();
  EXPECT_EQ(id_.good, 1);
  EXPECT_STREQ(id_.product, "Quillon Remote");
  EXPECT_STREQ(id_.from, "Quillon Works Ltd.");
  EXPECT_STREQ(id_.shortFrom, "QUILLON");
  EXPECT_STREQ(id_.model, "QR-200");
  EXPECT_STREQ(id_.productNS, "QRC");
  EXPECT_STREQ(id_.domain, "quillon.example");
  EXPECT_STREQ(id_.url, "http://quillon.example/support");
  EXPECT_EQ(id_.code, 'Q');
  EXPECT_EQ(id_.board, 'R');
  // The file has 0x12, so numbers are read with their base prefix and not as decimal.
  EXPECT_EQ(id_.version, 0x12u);
  EXPECT_EQ(id_.usbVID, 0xa2b3);  // low 16 bits
  EXPECT_EQ(id_.usbPID, 077);     // octal, as the store reads numbers
  EXPECT_EQ(id_.serial, 123456u);
  EXPECT_EQ(id_.ebox, 1);
  EXPECT_EQ(id_.pcard, 0);
  EXPECT_EQ(mac(id_.mac0), MAC0);
  EXPECT_EQ(mac(id_.unitMac), MAC0);
  EXPECT_EQ(id_.ethOption, 0) << "this namespace has no eth1";
  EXPECT_EQ(mac(id_.mac1), "00:00:00:00:00:00");
}

// Both passes must end in the same built-in identity; only the brand table differs, as a refused
// file has still been read into it.
TEST_F(OemSetup, TamperedOrMissingBrandFileGivesTheBuiltInIdentity) {
  for (bool present : {true, false}) {
    if (present)
      root_.write(OEM_BRAND_FILE, brandFile(true));
    else
      std::remove(root_.path(OEM_BRAND_FILE).c_str());
    RUN_SETUP();
    SCOPED_TRACE(present ? "tampered" : "missing");
    EXPECT_EQ(id_.good, 0);
    EXPECT_STREQ(id_.product, "Tessivor");
    EXPECT_STREQ(id_.from, "Ferronaxis Inc.");
    EXPECT_STREQ(id_.shortFrom, "VEXA Inc");
    EXPECT_STREQ(id_.model, "VXN-XXX");
    EXPECT_STREQ(id_.productNS, "KORVA");
    EXPECT_STREQ(id_.domain, HW_OEM_DOMAIN);
    EXPECT_STREQ(id_.url, HW_OEM_URL);
    EXPECT_EQ(id_.code, 'R') << "the board letter stands in for the code";
    EXPECT_EQ(id_.usbVID, 0);
    EXPECT_EQ(id_.usbPID, 0);
    EXPECT_EQ(id_.version, 0u);
    // The brand table keeps what it loaded.
    EXPECT_STREQ(id_.snmpOID, present ? "1.3.6.1.4.1.99999" : "");
  }
}

// Without a kernel command line the board letter is X, and without a brand file the code follows
// it.
TEST_F(OemSetup, BoardLetterAndSerialNumber) {
  std::remove(root_.path("/proc/cmdline").c_str());
  // Text with no number in it counts as serial 0, just as a missing file does further down.
  root_.write("/setup/serial.txt", "serial unknown\n");
  RUN_SETUP();
  EXPECT_EQ(id_.board, 'X');
  EXPECT_EQ(id_.code, 'X');
  EXPECT_EQ(id_.serial, 0u);
  std::remove(root_.path("/setup/serial.txt").c_str());
  RUN_SETUP();
  EXPECT_EQ(id_.serial, 0u);
}

TEST_F(OemSetup, SecondInterfaceAddress) {
  struct Case {
    const char* eth1;
    const char* expected;
  };
  const Case cases[] = {
      {"00:11:22:33:44:ff", "00:11:22:33:45:00"},  // same as eth0: derived
      {"02:aa:bb:cc:dd:ee", "02:aa:bb:cc:dd:ee"},  // its own
  };
  for (const auto& c : cases) {
    // Every run makes a new namespace, so the eth1 of the case before is gone.
    RUN_SETUP(c.eth1);
    EXPECT_EQ(id_.ethOption, 1) << c.eth1;
    EXPECT_EQ(mac(id_.mac1), c.expected) << c.eth1;
    EXPECT_EQ(mac(id_.unitMac2), c.expected) << c.eth1;
  }
}

TEST_F(OemSetup, OwnAddressFromTheInterfaceOrTheConfiguration) {
  RUN_SETUP(nullptr, "10.9.8.7/24");
  EXPECT_EQ(id_.eth0Addr, 0x0a090807u);
  cfgSetN("ip", 0x0a000001);  // inherited by the child
  RUN_SETUP();
  // Done before the check, so the address is gone from the parent's table for the tests that
  // follow.
  cfgResetAll();
  EXPECT_EQ(id_.eth0Addr, 0x0a000001u) << "no address on eth0: the configured one";
}

// The last four bytes act as one number to which 1 is added: 22:33:44:ff becomes 22:33:45:00, and
// ff:ff:ff:ff wraps to zero without touching the first two bytes.
TEST(OemMac, DerivedAddressCarriesThroughTheLastFourBytesOnly) {
  struct Case {
    std::array<uint8_t, 6> mac0, expected;
  };
  const Case cases[] = {
      {{0x00, 0x11, 0x22, 0x33, 0x44, 0xff}, {0x00, 0x11, 0x22, 0x33, 0x45, 0x00}},
      {{0x00, 0x11, 0x22, 0xff, 0xff, 0xff}, {0x00, 0x11, 0x23, 0x00, 0x00, 0x00}},
      {{0x00, 0x11, 0xff, 0xff, 0xff, 0xff}, {0x00, 0x11, 0x00, 0x00, 0x00, 0x00}},
      {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x02}},
  };
  for (const auto& c : cases) {
    uint8_t out[6];
    oemDeriveMac2(c.mac0.data(), out);
    EXPECT_EQ(mac(out), mac(c.expected.data())) << mac(c.mac0.data());
  }
}

TEST(OemCheck, EveryValueByteCountsExceptTheCheckItself) {
  tfTable_t brand{};
  tfEntry_t** saved = oemDB;
  oemDB = brand;
  const int32_t empty = oemCalcChecksum();
  // An empty table gives the bare seed, the base for the sums below.
  EXPECT_EQ(static_cast<uint32_t>(empty), OEM_CHECK_SEED);
  tfSet(brand, "a", "AB");
  tfSet(brand, "check", "12345");
  const int32_t withAB = oemCalcChecksum();
  // Only the values are summed: 65 + 66 = 131 times the multiplier. Neither the key "a" nor the
  // check entry adds anything. The sum is unsigned, so it may wrap.
  EXPECT_EQ(static_cast<uint32_t>(withAB), OEM_CHECK_SEED + ('A' + 'B') * OEM_CHECK_MULTIPLIER);
  tfSet(brand, "zz", "\xff");  // bytes count unsigned
  // A byte of 0xff has to add 255; read as a signed char it would take 1 away.
  EXPECT_EQ(static_cast<uint32_t>(oemCalcChecksum()), static_cast<uint32_t>(withAB) + 0xffu * OEM_CHECK_MULTIPLIER);
  tfResetAll(brand);
  // The table is a local of this test, so oemDB must not go on pointing to it.
  oemDB = saved;
}

}  // namespace
