// HID report descriptors: a parser that turns the item stream into the list of
// fields of each report, and the accessors that read and write a field's
// values inside a report. Follows the HID 1.11 item rules.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

enum class hidReportType : uint8_t { INPUT = 1, OUTPUT = 2, FEATURE = 3 };

// Main-item data bits.
inline constexpr uint32_t HID_CONSTANT = 0x01;
inline constexpr uint32_t HID_VARIABLE = 0x02;  // clear: an array of usage indexes
inline constexpr uint32_t HID_RELATIVE = 0x04;

// Usages are extended: usage page in the high 16 bits, usage id in the low.
inline constexpr uint32_t hidUsage(uint16_t page, uint16_t id) { return (uint32_t{page} << 16) | id; }
inline constexpr uint16_t HID_PAGE_GENERIC_DESKTOP = 0x01;
inline constexpr uint16_t HID_PAGE_KEYBOARD = 0x07;
inline constexpr uint16_t HID_PAGE_LED = 0x08;
inline constexpr uint16_t HID_PAGE_BUTTON = 0x09;
inline constexpr uint32_t HID_GD_POINTER = hidUsage(HID_PAGE_GENERIC_DESKTOP, 0x01);
inline constexpr uint32_t HID_GD_MOUSE = hidUsage(HID_PAGE_GENERIC_DESKTOP, 0x02);
inline constexpr uint32_t HID_GD_KEYBOARD = hidUsage(HID_PAGE_GENERIC_DESKTOP, 0x06);
inline constexpr uint32_t HID_GD_X = hidUsage(HID_PAGE_GENERIC_DESKTOP, 0x30);
inline constexpr uint32_t HID_GD_Y = hidUsage(HID_PAGE_GENERIC_DESKTOP, 0x31);
inline constexpr uint32_t HID_GD_WHEEL = hidUsage(HID_PAGE_GENERIC_DESKTOP, 0x38);

// One Input, Output or Feature item: `count` values of `size` bits each.
struct hidField {
  hidReportType type;
  uint8_t reportId;      // 0 when the descriptor uses no report ids
  uint32_t bitOffset;    // of the first value, after the report-id byte
  uint32_t size;         // bits per value
  uint32_t count;
  uint32_t flags;        // main-item data bits
  int32_t logicalMin, logicalMax;
  int32_t physicalMin, physicalMax;
  uint32_t application;  // usage of the enclosing application collection, 0 if none
  // Variable field: usages[i] belongs to value i (the last one repeats).
  // Array field: a value v names usages[v - logicalMin]; out of range = none.
  std::vector<uint32_t> usages;
};

struct hidReportDescriptor {
  std::vector<hidField> fields;
  bool usesReportIds = false;
  std::vector<std::string> errors;  // what breaks the item rules, readable
};

hidReportDescriptor hidParseReportDescriptor(std::span<const uint8_t> bytes);

// Bytes of one report of this type and id, the report-id byte included.
size_t hidReportBytes(const hidReportDescriptor& d, hidReportType type, uint8_t reportId);
// Value `index` of the field in `data` (the report after its id byte), sign
// extended when the logical minimum is negative; 0 when outside the data.
int32_t hidFieldValue(const hidField& f, uint32_t index, std::span<const uint8_t> data);
void hidFieldSet(const hidField& f, uint32_t index, std::span<uint8_t> data, uint32_t value);
// The usage of value `index` of a variable field, or of array value `v`; 0 for none.
uint32_t hidVariableUsage(const hidField& f, uint32_t index);
uint32_t hidArrayUsage(const hidField& f, int32_t v);
