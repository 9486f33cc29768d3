// The report-descriptor parser: layouts of real descriptors, report ids, and
// descriptors that break the item rules.
#include <gtest/gtest.h>

#include "hid_input.h"
#include "usbhost/hid_report.h"

namespace {
using bytes = std::vector<uint8_t>;

// A boot keyboard whose key array spans 0..255 (Logical Maximum as 2 bytes).
const bytes keyboard = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25,
                        0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05,
                        0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91,
                        0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x05, 0x07, 0x19, 0x00, 0x2A,
                        0xFF, 0x00, 0x81, 0x00, 0xC0};
// An absolute mouse: 3 buttons, wheel, X/Y 0..0x3FFF in 16 bits, two vendor bytes.
const bytes absoluteMouse = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00,
    0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x38,
    0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x16, 0x00,
    0x00, 0x26, 0xFF, 0x3F, 0x36, 0x00, 0x00, 0x46, 0xFF, 0x7F, 0x66, 0x00, 0x00, 0x75, 0x10, 0x95, 0x02, 0x81,
    0x62, 0x05, 0xFF, 0x09, 0x02, 0x95, 0x02, 0x75, 0x08, 0x81, 0x01, 0xC0, 0xC0};

// Feeds literal report descriptors to the parser and checks the fields, report sizes and errors it
// returns. The parsed result then goes, with a report id and raw report bytes, to the keyboard and
// mouse decoders, which shows that the computed offsets and signs really work. Malformed
// descriptors run from a table, each expected to leave a given text among the errors. The last
// test needs no descriptor and checks only the scaling of absolute positions to pixels.
TEST(HidReport, BootKeyboardLayout) {
  const hidReportDescriptor d = hidParseReportDescriptor(keyboard);
  EXPECT_TRUE(d.errors.empty());
  EXPECT_FALSE(d.usesReportIds);
  // 8 modifier bits, 8 constant bits and 6 keys of 8 bits make 64 bits; the output report is 5 LED
  // bits plus 3 of padding.
  EXPECT_EQ(hidReportBytes(d, hidReportType::INPUT, 0), 8u);
  EXPECT_EQ(hidReportBytes(d, hidReportType::OUTPUT, 0), 1u);
  // One field per main item, padding included, in descriptor order: modifiers, padding, LEDs, LED
  // padding, keys. That is why the key array is index 4.
  ASSERT_EQ(d.fields.size(), 5u);
  const hidField& keys = d.fields[4];
  // Offsets count separately for input and output: 8 modifier and 8 constant bits come first, and
  // the LED bits between them and the keys add nothing.
  EXPECT_EQ(keys.bitOffset, 16u);
  EXPECT_EQ(keys.count, 6u);
  EXPECT_EQ(keys.logicalMax, 255) << "a 2-byte 0x00FF is 255, not -1";
  EXPECT_EQ(keys.flags & HID_VARIABLE, 0u);
  EXPECT_EQ(keys.application, HID_GD_KEYBOARD);

  std::vector<uint16_t> pressed;
  // Left and right Shift, A, and the reserved usage 0xE8 (inside this array's range).
  const bytes report = {0x22, 0x00, 0x04, 0xE8, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(kbdUsagesFromReport(d, 0, report, &pressed), kbdReport::KEYS);
  // 0x22 has bits 1 and 5 set, giving 0xE0 + 1 and 0xE0 + 5. The list comes back in ascending
  // order, not report order, and the empty zero slots add no entry.
  EXPECT_EQ(pressed, (std::vector<uint16_t>{0x04, 0xE1, 0xE5, 0xE8}));

  std::vector<uint8_t> leds;
  // Starts at a value the call must overwrite, so the check for 0 can't pass by accident.
  uint8_t id = 9;
  ASSERT_TRUE(kbdLedReport(d, false, true, false, true, &leds, &id));
  EXPECT_EQ(id, 0);
  // LED usages 1..5 fill bits 0..4, so Num Lock (bit 0) and Scroll Lock (bit 2) make 0x05.
  EXPECT_EQ(leds, (bytes{0x05}));
}

TEST(HidReport, AbsoluteMouseLayout) {
  const hidReportDescriptor d = hidParseReportDescriptor(absoluteMouse);
  EXPECT_TRUE(d.errors.empty());
  // One byte for buttons and padding, one for the wheel, two each for X and Y, and two vendor
  // bytes.
  EXPECT_EQ(hidReportBytes(d, hidReportType::INPUT, 0), 8u);
  mouseSample m;
  // Buttons left+middle, wheel -1, X 0x3FF0, Y 0x2000, vendor bytes.
  const bytes report = {0x05, 0xFF, 0xF0, 0x3F, 0x00, 0x20, 0xAA, 0xBB};
  // X and Y are little-endian, so F0 3F reads as 0x3FF0. The wheel's Logical Minimum is negative,
  // so its 0xFF is sign-extended to -1.
  ASSERT_TRUE(mouseFromReport(d, 0, report, &m));
  EXPECT_TRUE(m.hasX && m.absX && m.hasY && m.absY);
  EXPECT_EQ(m.x, 0x3FF0);
  EXPECT_EQ(m.y, 0x2000);
  EXPECT_EQ(m.xMax, 0x3FFF);
  EXPECT_EQ(m.wheel, -1);
  EXPECT_EQ(m.buttons, 0x05u);
}

TEST(HidReport, ReportIdsPrefixEachReport) {
  // Keyboard modifiers as report 1, a relative mouse as report 2.
  const bytes d = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7,
                   0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xC0,
                   0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x02, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81,
                   0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0};
  const hidReportDescriptor r = hidParseReportDescriptor(d);
  // The streamed part is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_TRUE(r.usesReportIds);
  // Sizes include the id byte: 1 + 1 for the modifiers, 1 + 2 for X and Y. An id that the
  // descriptor doesn't declare has size 0.
  EXPECT_EQ(hidReportBytes(r, hidReportType::INPUT, 1), 2u);
  EXPECT_EQ(hidReportBytes(r, hidReportType::INPUT, 2), 3u);
  EXPECT_EQ(hidReportBytes(r, hidReportType::INPUT, 3), 0u);
  mouseSample m;
  // Report 1 holds only keyboard fields, so it yields no mouse sample. The id is passed separately
  // and the bytes start after it.
  EXPECT_FALSE(mouseFromReport(r, 1, bytes{0x02}, &m));
  ASSERT_TRUE(mouseFromReport(r, 2, bytes{0xFE, 0x03}, &m));
  EXPECT_EQ(m.x, -2);
  EXPECT_EQ(m.y, 3);
  EXPECT_FALSE(m.absX);
}

struct brokenCase {
  const char* name;
  bytes descriptor;
  // A substring, so a row may leave out the offset or other parts of the message.
  const char* error;
};

// Each row is kept short, so most break a single rule. In the first, prefix 0x26 (38) announces
// two data bytes but only one follows; in ReportNotWholeBytes, 3 fields of 1 bit leave the report
// at 3 bits.
const brokenCase brokenCases[] = {
    {"TruncatedItem", {0x05, 0x01, 0x26, 0xFF}, "report descriptor offset 2: item with prefix 38 runs past the end"},
    {"EndWithoutCollection", {0xC0}, "offset 0: End Collection without Collection"},
    {"CollectionNotClosed", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01}, "1 collection(s) not closed"},
    {"ReportIdZero", {0x85, 0x00}, "Report ID 0 (must be 1..255)"},
    {"PopWithoutPush", {0xB4}, "Pop without Push"},
    {"ReportSizeZero", {0xA1, 0x01, 0x95, 0x01, 0x09, 0x30, 0x81, 0x02, 0xC0}, "main item with Report Size 0"},
    {"LogicalRangeUpsideDown", {0xA1, 0x01, 0x15, 0x05, 0x25, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0},
     "Logical Minimum 5 > Logical Maximum 1"},
    {"ReportNotWholeBytes", {0xA1, 0x01, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0xC0}, "is 3 bits"},
    {"FieldOutsideApplication", {0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, "data field outside any application collection"},
};

class brokenDescriptors : public testing::TestWithParam<brokenCase> {};

TEST_P(brokenDescriptors, AreReported) {
  const hidReportDescriptor d = hidParseReportDescriptor(GetParam().descriptor);
  std::string all;
  // All errors are joined because the parser may report several, and the expected one need not be
  // the first.
  for (const std::string& e : d.errors) all += e + "\n";
  EXPECT_NE(all.find(GetParam().error), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(HidReport, brokenDescriptors, testing::ValuesIn(brokenCases),
                         [](const testing::TestParamInfo<brokenCase>& i) { return std::string(i.param.name); });

TEST(HidReport, AbsoluteValuesScaleToPixels) {
  struct row {
    int32_t v, min, max;
    int pixels, expected;
  };
  // The rows agree with (v - min) * pixels / (max - min), rounded down and held to 0..pixels - 1.
  // So 0x3FEA on 768 pixels is 16362 * 768 / 16383 = 767.02, giving 767, while the maximum 0x3FFF
  // would give 1024 and is held at 1023.
  const row rows[] = {
      {0, 0, 0x3FFF, 1024, 0},      {0x3FF0, 0, 0x3FFF, 1024, 1023}, {0x3FEA, 0, 0x3FFF, 768, 767},
      {0x2000, 0, 0x3FFF, 1024, 512}, {0x3FFF, 0, 0x3FFF, 1024, 1023}, {-5, 0, 100, 10, 0},
      {32767, 0, 32767, 1920, 1919},  {0, -100, 100, 201, 100},
  };
  for (const row& r : rows)
    EXPECT_EQ(mouseScale(r.v, r.min, r.max, r.pixels), r.expected) << r.v << " in " << r.min << ".." << r.max;
}
}  // namespace
