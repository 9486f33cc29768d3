// The SCSI commands the host's mass-storage driver sends (SPC-3, SBC-2,
// MMC-4 opcodes) and the bulk-only transport's fixed values (USB Mass
// Storage Class Bulk-Only Transport 1.0), as data.
#pragma once
#include <cstdint>
#include <string_view>

// Bulk-only transport.
inline constexpr uint32_t BOT_CBW_SIGNATURE = 0x43425355;  // "USBC" little-endian
inline constexpr uint32_t BOT_CSW_SIGNATURE = 0x53425355;  // "USBS"
inline constexpr size_t BOT_CBW_LENGTH = 31;
inline constexpr size_t BOT_CSW_LENGTH = 13;
inline constexpr uint8_t BOT_CBW_FLAG_IN = 0x80;
inline constexpr uint8_t BOT_CSW_PASSED = 0, BOT_CSW_FAILED = 1, BOT_CSW_PHASE_ERROR = 2;
inline constexpr uint8_t BOT_REQ_RESET = 0xFF;        // Bulk-Only Mass Storage Reset
inline constexpr uint8_t BOT_REQ_GET_MAX_LUN = 0xFE;
inline constexpr uint8_t MSC_SUBCLASS_SCSI = 0x06;
inline constexpr uint8_t MSC_PROTOCOL_BOT = 0x50;

// Sense keys (SPC-3 table 27) the driver acts on.
inline constexpr uint8_t SENSE_NOT_READY = 0x02;
inline constexpr uint8_t SENSE_UNIT_ATTENTION = 0x06;
inline constexpr uint8_t ASC_MEDIUM_NOT_PRESENT = 0x3A;

struct scsiCommandRow {
  uint8_t opcode;
  std::string_view name;
  uint8_t cdbLength;
  bool dataIn;  // data (when any) flows device to host
};

inline constexpr scsiCommandRow scsiCommands[] = {
    {0x00, "TEST UNIT READY", 6, false},
    {0x03, "REQUEST SENSE", 6, true},
    {0x12, "INQUIRY", 6, true},
    {0x1A, "MODE SENSE(6)", 6, true},
    {0x1B, "START STOP UNIT", 6, false},
    {0x1E, "PREVENT ALLOW MEDIUM REMOVAL", 6, false},
    {0x25, "READ CAPACITY(10)", 10, true},
    {0x28, "READ(10)", 10, true},
    {0x2A, "WRITE(10)", 10, false},
};

inline constexpr uint8_t SCSI_TEST_UNIT_READY = 0x00, SCSI_REQUEST_SENSE = 0x03, SCSI_INQUIRY = 0x12,
                         SCSI_MODE_SENSE6 = 0x1A, SCSI_START_STOP = 0x1B, SCSI_PREVENT_ALLOW = 0x1E,
                         SCSI_READ_CAPACITY10 = 0x25, SCSI_READ10 = 0x28, SCSI_WRITE10 = 0x2A;

inline constexpr const scsiCommandRow* scsiCommandFor(uint8_t opcode) {
  for (const scsiCommandRow& r : scsiCommands)
    if (r.opcode == opcode) return &r;
  return nullptr;
}

// Lengths the driver asks for.
inline constexpr uint8_t INQUIRY_LENGTH = 36;
inline constexpr uint8_t REQUEST_SENSE_LENGTH = 18;
inline constexpr uint8_t MODE_SENSE_LENGTH = 192;
inline constexpr uint8_t MODE_PAGE_ALL = 0x3F;
inline constexpr uint32_t MAX_BLOCKS_PER_COMMAND = 64;
