// Brand and unit identity: the brand's texts and USB ids from the brand file
// (or the built-in identity), the board letter, serial number and the two
// Ethernet MAC addresses, filled once at start by oemSetup.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/tf.h"

// The identity record. The USB driver's brand request copies it whole and
// follows the text pointers into the caller's memory, so its layout is a
// request format. The board's record is 56 bytes with 4-byte pointers; here
// the pointers are pointer-sized and everything after them moves along,
// keeping the order (native byte order, offsets checked below):
//     0 product    8 from      16 shortFrom  24 model     32 productNS
//    40 domain    48 url       56 serial     60 code      61 board
//    62 mac0      68 mac1      74 usbVID     76 usbPID    78 reserved
//    80 version   84 reserved2 (the tail padding, kept zero)    size 88
struct oemInfo_t {
  const char* product;    // USB product string
  const char* from;       // maker's full name (USB manufacturer string)
  const char* shortFrom;  // 8-character vendor id of the mass-storage inquiry
  const char* model;
  const char* productNS;  // short product name
  const char* domain;     // the brand's web domain
  const char* url;        // the brand's web address
  uint32_t serial;
  char code;              // product code letter (the board letter when the brand has none)
  char board;             // board letter from the kernel command line, 'X' when absent
  uint8_t mac0[6];        // eth0
  uint8_t mac1[6];        // eth1 (derived from eth0 when the unit has no own one)
  uint16_t usbVID;        // 0: the driver keeps its own
  uint16_t usbPID;
  uint16_t reserved;
  uint32_t version;       // brand file version
  uint32_t reserved2;
};
static_assert(sizeof(void*) == 8, "the record's layout below is the 64-bit one");
static_assert(offsetof(oemInfo_t, product) == 0);
static_assert(offsetof(oemInfo_t, from) == 8);
static_assert(offsetof(oemInfo_t, shortFrom) == 16);
static_assert(offsetof(oemInfo_t, model) == 24);
static_assert(offsetof(oemInfo_t, productNS) == 32);
static_assert(offsetof(oemInfo_t, domain) == 40);
static_assert(offsetof(oemInfo_t, url) == 48);
static_assert(offsetof(oemInfo_t, serial) == 56);
static_assert(offsetof(oemInfo_t, code) == 60);
static_assert(offsetof(oemInfo_t, board) == 61);
static_assert(offsetof(oemInfo_t, mac0) == 62);
static_assert(offsetof(oemInfo_t, mac1) == 68);
static_assert(offsetof(oemInfo_t, usbVID) == 74);
static_assert(offsetof(oemInfo_t, usbPID) == 76);
static_assert(offsetof(oemInfo_t, reserved) == 78);
static_assert(offsetof(oemInfo_t, version) == 80);
static_assert(offsetof(oemInfo_t, reserved2) == 84);
static_assert(sizeof(oemInfo_t) == 88);

inline constexpr const char* OEM_BRAND_FILE = "/setup/brand/oem.cfg";
inline constexpr const char* OEM_SERIAL_FILE = "/setup/serial.txt";

// The brand file's check value: OEM_CHECK_SEED plus every byte of every value
// but `check`'s, times OEM_CHECK_MULTIPLIER, wrapping at 32 bits. Tools that
// write brand files use the same two constants.
inline constexpr uint32_t OEM_CHECK_SEED = 0x5d3a71c4u;
inline constexpr uint32_t OEM_CHECK_MULTIPLIER = 0x0001003bu;

extern oemInfo_t* oem;             // the library's record
extern tfTable_t oemDatabase;      // the brand file's keys (snmpOID, brand, numChannels, ...)
extern tfEntry_t** oemDB;          // points to oemDatabase
extern uint8_t oemInfoIsGood;      // 1 when the brand file was read and its check matched
extern uint32_t unitSerialNumber;
extern uint8_t unitMacAddress[6];
extern uint8_t unitMacAddress2[6];
extern uint8_t hasEthernetOption;  // 1 when eth1 exists
extern uint8_t vexa_ebox;          // board edition flags
extern uint8_t vexa_pcard;

// Fills everything above; every program calls it early. Ends the process
// when eth0's address cannot be read.
void oemSetup();
// The brand table's texts, code, version and USB ids into the record.
void oemReadValues(oemInfo_t* record);
// The check value of the brand table as loaded.
int32_t oemCalcChecksum();
// The unit's own IPv4 address (br0 when bridging, else eth0), host order;
// the configured `ip` when the interface has none; 0 without a socket.
uint32_t oemGetEth0Addr();
// eth1's address made from eth0's: the last four bytes, as one big-endian
// number, plus 1.
void oemDeriveMac2(const uint8_t mac0[6], uint8_t mac1[6]);

// Network interface queries (the kernel's SIOCGIFHWADDR / SIOCGIFADDR).
// 0 with the answer; NETIF_NO_SOCKET or NETIF_NO_ANSWER with errno set.
inline constexpr int NETIF_NO_SOCKET = -1;
inline constexpr int NETIF_NO_ANSWER = -2;
int netifHwAddr(const char* interface, uint8_t mac[6]);
int netifIPv4Addr(const char* interface, uint32_t* hostOrder);
