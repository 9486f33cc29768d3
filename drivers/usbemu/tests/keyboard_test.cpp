// The HID keyboard as the host sees it: boot reports per locale and
// modifier state, the six key slots, idle repeats on the virtual clock, and
// the LEDs the host sets.
#include "keymap/keytables.h"
#include "usb_fixture.h"

namespace usbtest {
namespace {

// Runs each key event down the whole path, from the keysym given to the driver to the 8-byte
// report a polling host reads on endpoint 1. SetUp enumerates the device and consumes the empty
// report that follows configuration, which the first press would otherwise return as its own.
// press() sends an event and drains the endpoint, so a report left queued by one step shows up in
// the next result. LEDs, idle rate and protocol are checked over control transfers, and time
// passes just when a test advances the jiffies.
class Keyboard : public usbemuTest {
 protected:
  void SetUp() override {
    usbemuTest::SetUp();
    ASSERT_TRUE(host.enumerate(usbSpeed_t::HIGH));
    ASSERT_EQ(hex(*host.poll(1)), "00 00 00 00 00 00 00 00") << "configuration sends the empty report";
  }
  // Sends one event and returns what the host reads (empty when nothing new).
  std::string press(uint32_t keysym, bool down = true) {
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(key(keysym, down), 0);
    auto reports = host.drain(1);
    std::string s;
    // Several reports are joined with " | ", so an unexpected second one makes the caller's
    // comparison fail instead of going unnoticed.
    for (const bytes& r : reports) s += (s.empty() ? "" : " | ") + hex(r);
    return s;
  }
};

struct keyCase {
  int locale;
  std::vector<std::pair<uint32_t, bool>> events;  // keysym, down
  const char* report;                             // the last report the host read
};

TEST_F(Keyboard, KeysymsBecomeBootReports) {
  // Byte 0 is the modifier bitmap, byte 1 stays 0 and the other six are key slots. Modifiers add
  // up: Ctrl_R 0x10, Alt_R 0x40 and Super_L 0x08 give 0x58, with no slot used.
  const keyCase cases[] = {
      {0, {{0xFFE1, true}}, "02 00 00 00 00 00 00 00"},                     // Shift_L
      {0, {{0xFFE1, true}, {0x61, true}}, "02 00 04 00 00 00 00 00"},        // Shift_L, a
      {0, {{0x41, true}}, "00 00 04 00 00 00 00 00"},                        // 'A': the caller holds Shift
      {0, {{0xFFE4, true}, {0xFFEA, true}, {0xFFEB, true}}, "58 00 00 00 00 00 00 00"},  // Ctrl_R Alt_R Super_L
      {0, {{0xFFE1, true}, {0xFFE1, false}}, "00 00 00 00 00 00 00 00"},
      {0, {{0xFFB1, true}}, "00 00 59 00 00 00 00 00"},                      // KP_1
      {0, {{0xFF0D, true}, {0xFF1B, true}}, "00 00 28 29 00 00 00 00"},      // Return, Escape
      {0, {{KS_POWER, true}}, "00 00 66 00 00 00 00 00"},
      {0, {{0xFFCA, true}}, "00 00 68 00 00 00 00 00"},                      // F13: USB only
      {1, {{0xA5, true}}, "00 00 89 00 00 00 00 00"},                        // JP yen
      {1, {{0x5C, true}}, "00 00 87 00 00 00 00 00"},                        // JP backslash
      {2, {{0x79, true}}, "00 00 1d 00 00 00 00 00"},                        // DE y
      {2, {{0x7A, true}}, "00 00 1c 00 00 00 00 00"},                        // DE z
      {2, {{0xFFEA, true}, {0x40, true}}, "40 00 14 00 00 00 00 00"},        // DE AltGr @
      {3, {{0x61, true}}, "00 00 14 00 00 00 00 00"},                        // FR a
      {3, {{0x71, true}}, "00 00 04 00 00 00 00 00"},                        // FR q
      {4, {{0xF1, true}}, "00 00 33 00 00 00 00 00"},                        // ES ntilde
      {5, {{0xFF31, true}}, "00 00 90 00 00 00 00 00"},                      // KR Hangul
      {6, {{0x23, true}}, "00 00 32 00 00 00 00 00"},                        // UK #
      {7, {{0xF8, true}}, "00 00 33 00 00 00 00 00"},                        // NW oslash
  };
  for (const keyCase& c : cases) {
    SCOPED_TRACE("locale " + std::to_string(c.locale) + ", first keysym " + std::to_string(c.events[0].first));
    // Keys held by the previous case must be released first, and the report this causes drained,
    // or both would leak into this case's result.
    ASSERT_EQ(request(USBEMU_KBD_RESET), 0);
    host.drain(1);
    ASSERT_EQ(requestInt(USBEMU_SET_LOCALE, c.locale), 0);
    std::string last;
    for (auto [keysym, down] : c.events) {
      std::string r = press(keysym, down);
      // An event that sends nothing leaves the earlier report in place.
      if (!r.empty()) last = r;
    }
    EXPECT_EQ(last, c.report);
  }
}

TEST_F(Keyboard, SixSlotsAndRepeatedKeys) {
  // Fills the slots in order with usages 04 to 09; the next key then displaces 'a' (04).
  for (uint32_t k : {0x61u, 0x62u, 0x63u, 0x64u, 0x65u, 0x66u}) press(k);
  EXPECT_EQ(press(0x67), "00 00 0a 05 06 07 08 09") << "the seventh key takes the first slot";
  // A release zeroes the slot where it is: the other keys do not move up, and the displaced 'a'
  // does not come back.
  EXPECT_EQ(press(0x67, false), "00 00 00 05 06 07 08 09");
  EXPECT_EQ(press(0x61, false), "") << "a key no longer in the report sends nothing";
  EXPECT_EQ(press(0x62), "") << "a key already down sends nothing";
  // 'b' sat in the second slot, so now the first two are empty.
  EXPECT_EQ(press(0x62, false), "00 00 00 00 06 07 08 09");
  // c to f are still held here, so the reset has something to release and sends one empty report.
  ASSERT_EQ(request(USBEMU_KBD_RESET), 0);
  EXPECT_EQ(hex(*host.poll(1)), "00 00 00 00 00 00 00 00");
}

TEST_F(Keyboard, KeysWithoutAUsageAreLoggedAndDropped) {
  const struct {
    uint32_t keysym;
    const char* logged;
  } cases[] = {
      {0x20AC, "USB: unknown keysym: 0x20ac"},     // Euro: only in other locales' tables
      {KS_SLEEP, "USB: unknown keysym: 0x1f1f103"}, // no keyboard-page usage: never Power
      {KS_WAKE, "USB: unknown keysym: 0x1f1f104"},
  };
  for (const auto& c : cases) {
    // press() also expects the request to return 0: a keysym without a usage is not an error for
    // the caller.
    EXPECT_EQ(press(c.keysym), "");
    EXPECT_NE(log().find(c.logged), std::string::npos) << c.logged;
  }
}

TEST_F(Keyboard, LocaleSetsTheCountryCode) {
  // Byte 4 of the HID descriptor is the country code: 33 for US, 9 for German.
  EXPECT_EQ(host.getDescriptor(0x21, 0, 9, 0).data[4], 33);
  ASSERT_EQ(requestInt(USBEMU_SET_LOCALE, 2), 0);
  EXPECT_EQ(host.getDescriptor(0x21, 0, 9, 0).data[4], 9);
  // The same byte inside the full configuration: 9 bytes of configuration, 9 of interface, then
  // offset 4, which makes 22.
  EXPECT_EQ(host.getDescriptor(2, 0, 255).data[22], 9);
  EXPECT_EQ(requestInt(USBEMU_SET_LOCALE, 8), -EINVAL);
  EXPECT_EQ(requestInt(USBEMU_SET_LOCALE, -1), -EINVAL);
  // A refused locale leaves the previous one in force.
  EXPECT_EQ(host.getDescriptor(0x21, 0, 9, 0).data[4], 9);
}

TEST_F(Keyboard, IdleRepeatsOnTheVirtualClock) {
  // The idle rate counts in units of 4 ms: 0x7D is 125, so 500 ms, or 50 jiffies of 10 ms.
  EXPECT_EQ(host.control(0xA1, 2, 0, 0, 1).data, bytes{0x7D}) << "GET_IDLE";
  ASSERT_EQ(press(0x61), "00 00 04 00 00 00 00 00");
  ksvcAdvanceJiffies(49);
  EXPECT_FALSE(host.poll(1)) << "not before 500 ms";
  ksvcAdvanceJiffies(1);
  EXPECT_EQ(hex(host.poll(1).value_or(bytes{})), "00 00 04 00 00 00 00 00");
  ksvcAdvanceJiffies(50);
  EXPECT_TRUE(host.poll(1)) << "and every 500 ms after";

  // SET_IDLE 0 stops the repeats; 25 (100 ms) brings them back at that rate.
  ASSERT_EQ(host.control(0x21, 0x0A, 0, 0, 0).result, outcome::OK);
  // Two seconds, enough for four repeats at the old rate.
  ksvcAdvanceJiffies(200);
  EXPECT_FALSE(host.poll(1));
  // The duration travels in the high byte of wValue; 25 units are 100 ms, so 10 jiffies.
  ASSERT_EQ(host.control(0x21, 0x0A, 25 << 8, 0, 0).result, outcome::OK);
  EXPECT_EQ(host.control(0xA1, 2, 0, 0, 1).data, bytes{25});
  ksvcAdvanceJiffies(10);
  EXPECT_TRUE(host.poll(1));
  ksvcAdvanceJiffies(9);
  EXPECT_FALSE(host.poll(1));
  ksvcAdvanceJiffies(1);
  EXPECT_TRUE(host.poll(1));

  // Not configured: no repeats.
  ASSERT_EQ(host.control(0x00, 9, 0, 0, 0).result, outcome::OK);
  // Drops what was queued before the configuration went away, so that a report found later could
  // only be a new repeat.
  host.drain(1);
  ksvcAdvanceJiffies(100);
  EXPECT_FALSE(host.poll(1));
}

TEST_F(Keyboard, HostLedsMakeTheDeviceReadable) {
  auto readable = [&] { return (file->f_op->poll(file, nullptr) & POLLIN) != 0; };
  EXPECT_FALSE(readable());
  // SET_REPORT with type 2 (output) and report 0; the two LED bits together make 3.
  ASSERT_EQ(host.control(0x21, 9, 0x0200, 0, 1, bytes{USBEMU_LED_NUM | USBEMU_LED_CAPS}).result, outcome::OK);
  EXPECT_TRUE(readable());
  uint8_t leds = 0;
  ASSERT_EQ(request(USBEMU_GET_LEDS, &leds), 0);
  EXPECT_EQ(leds, 3);
  EXPECT_TRUE(readable()) << "GET_LEDS does not clear the change";
  EXPECT_EQ(host.control(0xA1, 1, 0x0200, 0, 1).data, bytes{3}) << "GET_REPORT(output)";
  // Cleared so that the 3 left by GET_LEDS cannot pass for this request's answer.
  leds = 0;
  ASSERT_EQ(request(USBEMU_GET_LEDS_CHANGED, &leds), 0);
  EXPECT_EQ(leds, 3);
  EXPECT_FALSE(readable());
  // Only the LED output report of the keyboard is taken.
  EXPECT_EQ(host.control(0x21, 9, 0x0200, 1, 1, bytes{1}).result, outcome::STALL);
  // Refused for its length of 2, as the line above is for naming interface 1.
  EXPECT_EQ(host.control(0x21, 9, 0x0200, 0, 2, bytes{1, 2}).result, outcome::STALL);
  EXPECT_FALSE(readable());
}

TEST_F(Keyboard, GetReportAndProtocol) {
  press(0xFFE1);
  press(0x61);
  // press() has already drained the interrupt endpoint, so GET_REPORT answers from the current key
  // state, not from a queue.
  EXPECT_EQ(hex(host.control(0xA1, 1, 0x0100, 0, 8).data), "02 00 04 00 00 00 00 00");
  EXPECT_EQ(hex(host.control(0xA1, 1, 0x0100, 0, 3).data), "02 00 04");
  EXPECT_EQ(host.control(0xA1, 3, 0, 0, 1).data, bytes{0});
  // Protocol 0 is boot and 1 is report; the value set must be read back.
  ASSERT_EQ(host.control(0x21, 0x0B, 1, 0, 0).result, outcome::OK);
  EXPECT_EQ(host.control(0xA1, 3, 0, 0, 1).data, bytes{1});
}

}  // namespace
}  // namespace usbtest
