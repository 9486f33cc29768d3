// Brand and unit identity: the brand file (or the built-in identity), the
// board letter, the serial number and the Ethernet addresses.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/byteorder.h"
#include "common/log.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "hw/boardio.h"
#include "hw/oem.h"

#if !defined(HW_OEM_DOMAIN) || !defined(HW_OEM_URL)
#error "the build sets HW_OEM_DOMAIN and HW_OEM_URL (the built-in identity's domain and web address)"
#endif

namespace {
// Builds the unit's identity in this one record, which oem points to. oemSetup loads the brand
// file into oemDatabase, keeps its values only if the checksum matches and otherwise uses the
// built-in ones, then adds the board letter, serial number and Ethernet addresses. The unit
// globals carry the same serial number and addresses as the record, so oemSetup has to run before
// they are read.
oemInfo_t record{};

constexpr const char* builtinProduct = "Tessivor";
constexpr const char* builtinFrom = "Ferronaxis Inc.";
constexpr const char* builtinShortFrom = "VEXA Inc";
constexpr const char* builtinModel = "VXN-XXX";
constexpr const char* builtinProductNS = "KORVA";
constexpr const char* builtinDomain = HW_OEM_DOMAIN;
constexpr const char* builtinURL = HW_OEM_URL;

void useBuiltinIdentity(oemInfo_t* r) {
  r->product = builtinProduct;
  r->from = builtinFrom;
  r->shortFrom = builtinShortFrom;
  r->model = builtinModel;
  r->productNS = builtinProductNS;
  r->domain = builtinDomain;
  r->url = builtinURL;
  r->code = 0;
  r->version = 0;
  r->usbVID = 0;
  r->usbPID = 0;
}

// The first character must be a digit, because strtoul alone would also take leading blanks or a
// sign. Otherwise the serial number is 0.
uint32_t readSerialNumber() {
  char* line = readFirstLine(unitPath(OEM_SERIAL_FILE).c_str());
  uint32_t serial = (line[0] >= '0' && line[0] <= '9') ? static_cast<uint32_t>(std::strtoul(line, nullptr, 10)) : 0;
  std::free(line);
  return serial;
}
}  // namespace

oemInfo_t* oem = &record;
tfTable_t oemDatabase = {};
tfEntry_t** oemDB = oemDatabase;
uint8_t oemInfoIsGood = 0;
uint32_t unitSerialNumber = 0;
uint8_t unitMacAddress[6] = {};
uint8_t unitMacAddress2[6] = {};
uint8_t hasEthernetOption = 0;
uint8_t vexa_ebox = 0;
uint8_t vexa_pcard = 0;

void oemReadValues(oemInfo_t* r) {
  r->product = tfGet(oemDB, "product");
  r->from = tfGet(oemDB, "from");
  r->model = tfGet(oemDB, "model");
  r->productNS = tfGet(oemDB, "productNS");
  r->domain = tfGet(oemDB, "domain");
  r->url = tfGet(oemDB, "url");
  r->shortFrom = tfGet(oemDB, "shortFrom");
  // Only the first character counts. An empty value gives 0, which oemSetup later replaces with
  // the board letter.
  r->code = tfGet(oemDB, "code")[0];
  r->version = tfGetN(oemDB, "version");
  r->usbVID = static_cast<uint16_t>(tfGetN(oemDB, "usbVID"));
  r->usbPID = static_cast<uint16_t>(tfGetN(oemDB, "usbPID"));
}

// Adds each value byte times the multiplier to the seed, so the order of entries does not matter:
// a value AB contributes (65 + 66) times the multiplier. Keys are not summed, and the check entry
// is skipped because it holds the expected result. Unsigned arithmetic lets the sum wrap.
int32_t oemCalcChecksum() {
  uint32_t sum = OEM_CHECK_SEED;
  tfEntry_t* cursor = nullptr;
  const char* key;
  const char* value;
  while (tfWalk(oemDB, &cursor, &key, &value) == 0) {
    if (std::strcmp(key, "check") == 0) continue;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p)
      sum += *p * OEM_CHECK_MULTIPLIER;
  }
  return static_cast<int32_t>(sum);
}

// Adds 1 to the last four bytes as one big-endian number: 02:00:00:00:00:ff becomes
// 02:00:00:00:01:00. A carry out of those four is dropped, so the first two bytes never change.
void oemDeriveMac2(const uint8_t mac0[6], uint8_t mac1[6]) {
  mac1[0] = mac0[0];
  mac1[1] = mac0[1];
  storeBe32(mac1 + 2, loadBe32(mac0 + 2) + 1);
}

void oemSetup() {
  oemInfoIsGood = 0;
  // Clears entries of an earlier run, which would otherwise count in the checksum.
  tfResetAll(oemDatabase);
  bool loaded = tfReadFile(oemDatabase, unitPath(OEM_BRAND_FILE).c_str()) == 0;
  if (loaded) {
    oemReadValues(&record);
    // A file without a check line is not a brand file that passed its check.
    if (tfIsDefined(oemDB, "check") &&
        tfGetN(oemDB, "check") == static_cast<uint32_t>(oemCalcChecksum()))
      oemInfoIsGood = 1;
  }
  // Overwrites every field that oemReadValues filled, so a rejected file leaves no mixture behind.
  if (!oemInfoIsGood) useBuiltinIdentity(&record);
  oem = &record;

  vexa_ebox = 1;

  char board = boardLetter();
  if (!board) {
    std::fputs("Missing TYPE=? in /proc/cmdline\n", stderr);
    board = 'X';
  }
  record.board = board;
  if (record.code == 0) record.code = board;

  int rc = netifHwAddr("eth0", unitMacAddress);
  if (rc == NETIF_NO_SOCKET) _pdie("oemSetup", "MAC address check");
  if (rc == NETIF_NO_ANSWER) _pdie("oemSetup", "ioctl(SIOCGIFHWADDR) eth0");

  unitSerialNumber = readSerialNumber();

  hasEthernetOption = 1;
  uint8_t second[6];
  rc = netifHwAddr("eth1", second);
  if (rc == NETIF_NO_SOCKET) {
    perror("MAC address check2");
    // All ones is treated below as no usable address, so the second address is derived from the
    // first.
    std::memset(second, 0xff, sizeof second);
  }
  // No answer means there is no second interface; unitMacAddress2 then keeps its previous content.
  if (rc == NETIF_NO_ANSWER) {
    hasEthernetOption = 0;
  } else {
    static constexpr uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (std::memcmp(second, broadcast, 6) == 0 || std::memcmp(second, unitMacAddress, 6) == 0)
      oemDeriveMac2(unitMacAddress, second);
    std::memcpy(unitMacAddress2, second, 6);
  }

  record.serial = unitSerialNumber;
  std::memcpy(record.mac0, unitMacAddress, 6);
  std::memcpy(record.mac1, unitMacAddress2, 6);
}

// With bridging on, the address is asked of br0 instead of eth0. If the interface gives none, the
// configured ip is returned; 0 is returned if no socket could be made.
uint32_t oemGetEth0Addr() {
  const char* interface = cfgGetN("bridgeEnable") ? "br0" : "eth0";
  uint32_t address = 0;
  int rc = netifIPv4Addr(interface, &address);
  if (rc == NETIF_NO_SOCKET) {
    perror("oemGetEth0Addr: socket");
    return 0;
  }
  return rc == 0 ? address : cfgGetN("ip");
}
