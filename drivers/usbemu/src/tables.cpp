// The descriptor set of the composite device (boot keyboard, mouse, mass
// storage) and its string descriptors, with the parts that change: brand
// ids and texts, the keyboard's country code, the mouse mode, the bulk
// packet size of each speed, and whether mass storage is offered.
#include <cstdio>
#include <cstring>

#include "usbemu_priv.h"

namespace usbemu {

namespace {
constexpr uint8_t defaultDeviceDescriptor[18] = {
    0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40,  // USB 2.00, class per interface, EP0 64 bytes
    0x99, 0x99, 0x10, 0x01,                          // vendor 0x9999, product 0x0110
    0x00, 0x01, 0x01, 0x02, 0x03, 0x01,              // release 1.00, strings 1 2 3, one configuration
};
}  // namespace

uint8_t deviceDescriptor[18];

const uint8_t deviceQualifier[10] = {0x0A, 0x06, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00};

namespace {
// Offsets of the changing bytes in the configuration set.
constexpr int CFG_TOTAL_LENGTH = 2;
constexpr int CFG_NUM_INTERFACES = 4;
constexpr int KBD_HID = 18;
constexpr int KBD_COUNTRY = KBD_HID + 4;
constexpr int MOUSE_HID = 43;
constexpr int MOUSE_REPORT_LENGTH = MOUSE_HID + 7;
constexpr int MOUSE_EP_PACKET = 56;
constexpr int BULK_IN_PACKET = 72;
constexpr int BULK_OUT_PACKET = 79;

constexpr uint8_t defaultConfigSet[CONFIG_LENGTH_FULL] = {
    0x09, 0x02, 0x52, 0x00, 0x03, 0x01, 0x06, 0xC0, 0x00,  // configuration: 82 bytes, 3 interfaces
    0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x01, 0x08,  // interface 0: HID boot keyboard
    0x09, 0x21, 0x00, 0x01, 0x21, 0x01, 0x22, 0x41, 0x00,  // HID 1.00, country 0x21, report 65 bytes
    0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0A,              // endpoint 0x81 interrupt, 8 bytes
    0x09, 0x04, 0x01, 0x00, 0x01, 0x03, 0x01, 0x02, 0x07,  // interface 1: HID boot mouse
    0x09, 0x21, 0x00, 0x01, 0x00, 0x01, 0x22, 0x55, 0x00,  // report 85 bytes (52 relative)
    0x07, 0x05, 0x82, 0x03, 0x08, 0x00, 0x0A,              // endpoint 0x82 interrupt, 8 bytes (4 relative)
    0x09, 0x04, 0x02, 0x00, 0x02, 0x08, 0x06, 0x50, 0x09,  // interface 2: mass storage, SCSI, bulk-only
    0x07, 0x05, 0x83, 0x02, 0x40, 0x00, 0x00,              // endpoint 0x83 bulk IN
    0x07, 0x05, 0x04, 0x02, 0x40, 0x00, 0x00,              // endpoint 0x04 bulk OUT
};
uint8_t configSet[CONFIG_LENGTH_FULL];
int configLength = CONFIG_LENGTH_FULL;

const uint8_t languageString[4] = {0x04, 0x03, 0x09, 0x04};  // English (0x0409)
uint8_t makerString[STRING_BUFFER];
uint8_t productString[STRING_BUFFER];
uint8_t serialString[STRING_BUFFER];
uint8_t tmpString[STRING_BUFFER];  // strings built on each request

constexpr const char* DEFAULT_MAKER = "Ferronaxis Inc.";
constexpr const char* DEFAULT_PRODUCT = "Mirel Family";
constexpr const char* DEFAULT_SERIAL = "000000000002";
constexpr int BRAND_TEXT_MAX = 79;
constexpr uint8_t DESC_TYPE_STRING = 3;
}  // namespace

const uint8_t kbdReportDescriptor[65] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01, 0x75,
    0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08,
    0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15,
    0x00, 0x26, 0xFF, 0x00, 0x05, 0x07, 0x19, 0x00, 0x2A, 0xFF, 0x00, 0x81, 0x00, 0xC0,
};

const uint8_t msRelReportDescriptor[52] = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x05, 0x15, 0x00,
    0x25, 0x01, 0x95, 0x05, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x03, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30,
    0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x03, 0x81, 0x06, 0xC0, 0xC0,
};

const uint8_t msAbsReportDescriptor[85] = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15,
    0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01,
    0x09, 0x38, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0x05, 0x01, 0x09, 0x30, 0x09,
    0x31, 0x16, 0x00, 0x00, 0x26, 0xFF, 0x3F, 0x36, 0x00, 0x00, 0x46, 0xFF, 0x7F, 0x66, 0x00, 0x00, 0x75,
    0x10, 0x95, 0x02, 0x81, 0x62, 0x05, 0xFF, 0x09, 0x02, 0x95, 0x02, 0x75, 0x08, 0x81, 0x01, 0xC0, 0xC0,
};

// Interfaces answered by GET_INTERFACE and SET_INTERFACE.
int numInterfaces = 2;

int tablesTmpString(const char* text, uint8_t* out) {
  size_t chars = strlen(text);
  if (chars > STRING_MAX_CHARS) {
    printk("\"%s\" is too long.\n", text);
    chars = STRING_MAX_CHARS;
  }
  out[0] = static_cast<uint8_t>(2 + 2 * chars);
  out[1] = DESC_TYPE_STRING;
  for (size_t i = 0; i < chars; i++) {
    out[2 + 2 * i] = static_cast<uint8_t>(text[i]);
    out[3 + 2 * i] = 0;
  }
  return out[0];
}

// Module start: every table back to its default (a reload starts afresh).
void tablesSetup() {
  memcpy(deviceDescriptor, defaultDeviceDescriptor, sizeof deviceDescriptor);
  memcpy(configSet, defaultConfigSet, sizeof configSet);
  configLength = CONFIG_LENGTH_FULL;
  tablesTmpString(DEFAULT_MAKER, makerString);
  tablesTmpString(DEFAULT_PRODUCT, productString);
  tablesTmpString(DEFAULT_SERIAL, serialString);
}

long copyTextFromUser(char* out, const char* user, unsigned long max) {
  // A byte at a time: a text may end just before memory the caller cannot read.
  for (unsigned long i = 0; i < max; i++) {
    if (copy_from_user(out + i, user + i, 1)) {
      out[i] = '\0';
      return -EFAULT;
    }
    if (out[i] == '\0') return static_cast<long>(i);
  }
  out[max] = '\0';
  return static_cast<long>(max);
}

int tablesSetupOEM(const usbemuOem_t* record) {
  // "0000" and up to ten digits: the descriptor's length follows the text.
  char text[BRAND_TEXT_MAX + 1];
  snprintf(text, sizeof text, "0000%08u", static_cast<unsigned>(record->serial));
  tablesTmpString(text, serialString);
  if (copyTextFromUser(text, record->product, BRAND_TEXT_MAX) < 0) return -EFAULT;
  tablesTmpString(text, productString);
  if (copyTextFromUser(text, record->from, BRAND_TEXT_MAX) < 0) return -EFAULT;
  tablesTmpString(text, makerString);
  if (record->usbVID) {
    deviceDescriptor[8] = static_cast<uint8_t>(record->usbVID);
    deviceDescriptor[9] = static_cast<uint8_t>(record->usbVID >> 8);
  }
  if (record->usbPID) {
    deviceDescriptor[10] = static_cast<uint8_t>(record->usbPID);
    deviceDescriptor[11] = static_cast<uint8_t>(record->usbPID >> 8);
  }
  return 0;
}

int tablesString(int index, uint8_t* out) {
  const uint8_t* fixed = nullptr;
  switch (index) {
    case 0: fixed = languageString; break;
    case 1: fixed = makerString; break;
    case 2: fixed = productString; break;
    case 3: fixed = serialString; break;
    case 6: tablesTmpString("Emulated K+M+D", tmpString); fixed = tmpString; break;
    case 7: tablesTmpString("Mouse", tmpString); fixed = tmpString; break;
    case 8: tablesTmpString("Keyboard", tmpString); fixed = tmpString; break;
    case 9: tablesTmpString("Floppy", tmpString); fixed = tmpString; break;
    default: return -1;
  }
  memcpy(out, fixed, fixed[0]);
  return fixed[0];
}

int tablesConfiguration(uint8_t* out, bool highSpeedSizes, uint8_t type) {
  memcpy(out, configSet, static_cast<size_t>(configLength));
  out[1] = type;
  if (configLength == CONFIG_LENGTH_FULL) {
    const uint16_t bulk = highSpeedSizes ? 512 : 64;
    for (int at : {BULK_IN_PACKET, BULK_OUT_PACKET}) {
      out[at] = static_cast<uint8_t>(bulk);
      out[at + 1] = static_cast<uint8_t>(bulk >> 8);
    }
  }
  return configLength;
}

void tablesHidDescriptor(int interface, uint8_t* out) {
  memcpy(out, configSet + (interface == 0 ? KBD_HID : MOUSE_HID), 9);
}

void tablesSetCountryCode(uint8_t code) { configSet[KBD_COUNTRY] = code; }

void tablesSetMouseMode(bool relative) {
  configSet[MOUSE_REPORT_LENGTH] = relative ? sizeof msRelReportDescriptor : sizeof msAbsReportDescriptor;
  configSet[MOUSE_EP_PACKET] = relative ? 4 : 8;
}

int tablesRemoveMassStorage(int remove) {
  const int length = remove ? CONFIG_LENGTH_NO_STORAGE : CONFIG_LENGTH_FULL;
  if (length == configLength) return 0;
  configLength = length;
  configSet[CFG_TOTAL_LENGTH] = static_cast<uint8_t>(length);
  configSet[CFG_NUM_INTERFACES] = remove ? 2 : 3;
  return 1;
}

void tablesDump() {
  printk("Config: (header)\n");
  hexDump(configSet, 9, 0);
  printk("K+M Config: (complete)\n");
  hexDump(configSet, configLength, 0);
}

}  // namespace usbemu
