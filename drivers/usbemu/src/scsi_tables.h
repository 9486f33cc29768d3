// Fixed SCSI replies of the mass-storage function (scsi_tables.cpp).
#pragma once
#include <cstdint>

namespace usbemu {

extern const uint8_t inquiryHeader[8];
extern const char inquiryProduct[17];
extern const char inquiryRevision[5];
extern const uint8_t inquiryPageList[7];
extern const uint8_t inquirySerialHeader[4];
extern const uint8_t inquiryIdentification[16];

extern const uint8_t modePageErrorRecovery[12];
extern const uint8_t modePageFlexibleDisk[32];
extern const uint8_t modePageRbc[13];
extern const uint8_t modePageCapabilities[26];

// The mode pages each personality offers for page code 0x3F, in order.
struct modePageSet_t {
  uint8_t codes[6];
  int count;
};
extern const modePageSet_t modePageSets[3];

extern const uint8_t floppyFormatCapacities[12];
extern const uint8_t tocTemplate[24];

struct scsiCommandName_t {
  uint8_t opcode;
  const char* name;
};
extern const scsiCommandName_t scsiCommandNames[];
extern const int scsiCommandNameCount;

}  // namespace usbemu
