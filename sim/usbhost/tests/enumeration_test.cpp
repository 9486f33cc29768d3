// Enumeration of the scripted device: the request sequence a peer sees at
// full and high speed, what the host reports, and one faulty device per row.
#include <gtest/gtest.h>

#include "host_bench.h"

namespace {
// Runs the host against a scripted device and compares the requests the device recorded, the
// enumeration result and its text form with what is expected. This function builds the request log
// for a good device at a given speed, and the first parameterized test demands exactly that log.
// The fault table changes one aspect of the device per row, and a second parameterized test looks
// for the matching error. Every test builds its own bench, so nothing carries over, and each must
// call poll() before reading a result.
std::vector<std::string> sequence(usbSpeed_t speed) {
  const std::string reset = speed == usbSpeed_t::HIGH ? "reset high" : "reset full";
  // The device descriptor is read at address 0, and again in full once the address is set. The
  // configuration is read twice because its 9-byte header carries the total length, here 59, that
  // the second read asks for.
  std::vector<std::string> s = {
      reset,
      "@0 GET_DESCRIPTOR(device) 64",
      reset,
      "@0 SET_ADDRESS 1",
      "@1 GET_DESCRIPTOR(device) 18",
      "@1 GET_DESCRIPTOR(configuration) 9",
      "@1 GET_DESCRIPTOR(configuration) 59",
      "@1 GET_DESCRIPTOR(string 0) 255",
      "@1 GET_DESCRIPTOR(string 1) 255",
      "@1 GET_DESCRIPTOR(string 2) 255",
      "@1 GET_DESCRIPTOR(string 3) 255",
  };
  // These go in before the block below is appended, so the other-speed reads are expected after
  // the strings and before SET_CONFIGURATION.
  if (speed == usbSpeed_t::HIGH)
    s.insert(s.end(), {"@1 GET_DESCRIPTOR(device qualifier) 10", "@1 GET_DESCRIPTOR(other-speed configuration) 9",
                       "@1 GET_DESCRIPTOR(other-speed configuration) 59"});
  // The interface requests follow SET_CONFIGURATION. The lengths 64 and 52 are those of the
  // keyboard's and the mouse's report descriptors.
  s.insert(s.end(), {"@1 SET_CONFIGURATION 1", "@1 GET_DESCRIPTOR(report) if0 64", "@1 SET_IDLE if0 0",
                     "@1 SET_PROTOCOL if0 1", "@1 GET_DESCRIPTOR(report) if1 52", "@1 SET_IDLE if1 0",
                     "@1 SET_PROTOCOL if1 1"});
  return s;
}

struct speedCase {
  const char* name;
  usbSpeed_t hostSpeed;
  bool deviceHighSpeed;
  // High only when both host and device can do it; either one limited to full speed brings the
  // link down to full.
  usbSpeed_t expected;
};

const speedCase speedCases[] = {
    {"HighSpeedDeviceOnHighSpeedHost", usbSpeed_t::HIGH, true, usbSpeed_t::HIGH},
    {"FullSpeedDeviceOnHighSpeedHost", usbSpeed_t::HIGH, false, usbSpeed_t::FULL},
    {"HighSpeedDeviceOnFullSpeedHost", usbSpeed_t::FULL, true, usbSpeed_t::FULL},
};

class goodDevice : public testing::TestWithParam<speedCase> {};

TEST_P(goodDevice, EnumeratesLikeAnOperatingSystem) {
  const speedCase& c = GetParam();
  scriptedOptions o;
  o.highSpeedCapable = c.deviceHighSpeed;
  usbHostConfig cfg;
  cfg.maxSpeed = c.hostSpeed;
  hostBench b(o, cfg);
  b.poll();

  // Compares the whole log, so an extra, missing or reordered request fails the test as surely as
  // a wrong one.
  EXPECT_EQ(b.dev.requests, sequence(c.expected));
  const usbEnumResult r = b.result();
  EXPECT_EQ(b.errors(), "");
  EXPECT_TRUE(r.configured);
  EXPECT_EQ(r.speed, c.expected);
  EXPECT_EQ(r.idVendor, 0x1234);
  EXPECT_EQ(r.idProduct, 0x5678);
  EXPECT_EQ(r.manufacturer, "Test Maker");
  EXPECT_EQ(r.product, "Test Keyboard");
  EXPECT_EQ(r.serial, "0042");
  // Must be an ASSERT: the lines below index the vector, and going on with fewer than two
  // interfaces would read past its end.
  ASSERT_EQ(r.interfaces.size(), 2u);
  EXPECT_EQ(r.interfaces[0].driver, "hid-keyboard");
  EXPECT_EQ(r.interfaces[1].driver, "hid-mouse");
  // The device ends up configured, idle 0, report protocol.
  EXPECT_EQ(b.dev.configuration, 1);
  EXPECT_EQ(b.dev.idle[0], 0);
  EXPECT_EQ(b.dev.idle[1], 0);
  EXPECT_EQ(b.dev.protocol[0], 1);
  EXPECT_EQ(b.dev.speed, c.expected);

  const std::string text = usbHostEnumText(r);
  // The newline in the pattern pins the end of the value, so a longer word starting with "high" or
  // "full" would not match.
  EXPECT_NE(text.find(c.expected == usbSpeed_t::HIGH ? "speed high\n" : "speed full\n"), std::string::npos) << text;
  EXPECT_NE(text.find("product \"Test Keyboard\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("interface 0 class 0x03 subclass 0x01 protocol 0x01 driver hid-keyboard"), std::string::npos)
      << text;
  EXPECT_NE(text.find("errors 0\n"), std::string::npos) << text;
}

// The row's name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Speeds, goodDevice, testing::ValuesIn(speedCases),
                         [](const testing::TestParamInfo<speedCase>& i) { return std::string(i.param.name); });

// With 8-byte packets the 18-byte device descriptor takes three, of 8, 8 and 2 bytes. The device
// is kept at full speed because 64 is the only legal control packet size at high speed, so 8 would
// be reported as an error there.
TEST(Enumeration, EightByteEp0PacketsAndAFirstReadThatEndsEarly) {
  scriptedOptions o;
  o.maxPacket0 = 8;
  o.highSpeedCapable = false;
  hostBench b(o);
  b.poll();
  EXPECT_EQ(b.errors(), "");
  EXPECT_TRUE(b.result().configured);
  EXPECT_EQ(b.result().maxPacket0, 8);
  EXPECT_EQ(b.result().product, "Test Keyboard");
}

// ---- faulty devices --------------------------------------------------------

struct faultCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table can't capture anything; each works only
  // on the options it is handed.
  void (*breakIt)(scriptedOptions&);
  usbSpeed_t hostSpeed;
  const char* error;  // a substring of one recorded error
  // Whether enumeration still completes. Many faults are only recorded, while a bad control packet
  // size or a stalled configuration request stops it.
  bool configured;
};

// Numbers in the messages follow from the options: a delta of 3 on 59 bytes announces 62, and
// "Test Maker" is 2 + 2 * 10 = 22 bytes, so an odd length gives 23. A keyboard packet of 512 is
// legal for high-speed interrupt endpoints, so that row's fault shows only in the other-speed
// configuration, where the limit is 64. The interval row's text stops before the unit, which a
// substring match allows.
const faultCase faultCases[] = {
    {"DeviceDescriptorLength", [](scriptedOptions& o) { o.deviceLength = 17; }, usbSpeed_t::FULL,
     "device descriptor bLength 17 != 18", true},
    {"Ep0PacketSizeAtHighSpeed", [](scriptedOptions& o) { o.maxPacket0 = 32; }, usbSpeed_t::HIGH,
     "device descriptor bMaxPacketSize0 32 is not legal for control endpoints at high speed (64)", false},
    {"Ep0PacketSizeAtFullSpeed", [](scriptedOptions& o) { o.maxPacket0 = 12; }, usbSpeed_t::FULL,
     "device descriptor bMaxPacketSize0 12 is not legal for control endpoints at full speed (8, 16, 32 or 64)", false},
    {"InterruptPacketSizeAtFullSpeed", [](scriptedOptions& o) { o.keyboardMaxPacket = 128; }, usbSpeed_t::FULL,
     "interface 0 endpoint 0x81 wMaxPacketSize 128 is not legal for interrupt endpoints at full speed (at most 64)",
     true},
    {"InterruptPacketSizeInOtherSpeedSet", [](scriptedOptions& o) { o.keyboardMaxPacket = 512; }, usbSpeed_t::HIGH,
     "other-speed configuration interface 0 endpoint 0x81 wMaxPacketSize 512 is not legal for interrupt endpoints at "
     "full speed (at most 64)",
     true},
    {"IntervalAtHighSpeed", [](scriptedOptions& o) { o.intervalHigh = 10 + 10; }, usbSpeed_t::HIGH,
     "interface 0 endpoint 0x81 bInterval 20 is not legal for interrupt endpoints at high speed (1..16", true},
    {"TotalLengthMismatch", [](scriptedOptions& o) { o.totalLengthDelta = 3; }, usbSpeed_t::FULL,
     "configuration descriptor: got 59 bytes, wTotalLength 62", true},
    {"ConfigurationAttributes", [](scriptedOptions& o) { o.configAttributes = 0x20; }, usbSpeed_t::FULL,
     "configuration descriptor bmAttributes 0x20: bit 7 must be set", true},
    {"OddStringLength", [](scriptedOptions& o) { o.oddStringLength = true; }, usbSpeed_t::FULL,
     "string descriptor 1 bLength 23 is odd", true},
    // "Test Product Name Of 31 Chars!!" is 64 bytes as a string: one full
    // packet, shorter than the 255 asked for.
    {"MissingZeroLengthPacket", [](scriptedOptions& o) { o.product = "Test Product Name Of 31 Chars!!";
                                                         // Both settings are needed: "Test Keyboard" makes a
                                                         // 28-byte string that ends on a short packet, so
                                                         // there would be no zero-length packet to leave out.
                                                         o.missingZlp = true; },
     usbSpeed_t::FULL,
     "GET_DESCRIPTOR(string 2): data stage timed out after 32 NAKs with 64 of 255 bytes: a reply shorter than wLength "
     "that ends on a full packet must be followed by a zero-length packet",
     true},
    // The keyboard report descriptor is 64 bytes: exactly wLength and one packet.
    {"ExtraZeroLengthPacket", [](scriptedOptions& o) { o.extraZlp = true; }, usbSpeed_t::FULL,
     "interface 0 GET_DESCRIPTOR(report): status stage timed out after 32 NAKs", true},
    {"StallOnSetConfiguration", [](scriptedOptions& o) { o.stallRequest = 9; }, usbSpeed_t::FULL,
     "SET_CONFIGURATION(1): STALL in the status stage", false},
    {"StallOnStrings", [](scriptedOptions& o) { o.stallDescriptor = 3; }, usbSpeed_t::FULL,
     "GET_DESCRIPTOR(string 0): STALL in the data stage", true},
    {"StallOnConfiguration", [](scriptedOptions& o) { o.stallDescriptor = 2; }, usbSpeed_t::FULL,
     "GET_DESCRIPTOR(configuration, 9 bytes): STALL in the data stage", false},
};

class faultyDevice : public testing::TestWithParam<faultCase> {};

TEST_P(faultyDevice, IsReportedReadably) {
  const faultCase& c = GetParam();
  scriptedOptions o;
  // The options must be changed before the bench is built, since its constructor takes them over
  // for the device.
  c.breakIt(o);
  usbHostConfig cfg;
  cfg.maxSpeed = c.hostSpeed;
  hostBench b(o, cfg);
  b.poll();
  const usbEnumResult r = b.result();
  const std::string errors = b.errors();
  // Searches all errors joined together, because one fault may record more than one and their
  // order doesn't matter here.
  EXPECT_NE(errors.find(c.error), std::string::npos) << "expected: " << c.error << "\ngot:\n" << errors;
  EXPECT_EQ(r.configured, c.configured) << errors;
  // The same message must also reach the text form, where each error carries the prefix "error: ".
  EXPECT_NE(usbHostEnumText(r).find(std::string("error: ") + c.error), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Faults, faultyDevice, testing::ValuesIn(faultCases),
                         [](const testing::TestParamInfo<faultCase>& i) { return std::string(i.param.name); });

// Counterpart to the MissingZeroLengthPacket row: there 64 bytes answer a request for 255, so the
// end has to be marked; here they answer a request for 64, and the count alone ends the data
// stage.
TEST(Enumeration, ExactLengthReplyNeedsNoZeroLengthPacket) {
  // The good device sends the 64-byte report descriptor as one full packet
  // and nothing after it; the host must go straight to the status stage.
  hostBench b;
  b.poll();
  EXPECT_EQ(b.errors(), "");
  // at() throws when the list is empty, which fails the test instead of reading past the end.
  EXPECT_EQ(b.result().interfaces.at(0).driver, "hid-keyboard");
}

// A report descriptor that can't be read costs only its own interface: the keyboard gets no
// driver, while the mouse on the same device is still bound.
TEST(Enumeration, FailedReportDescriptorLeavesTheInterfaceUndriven) {
  scriptedOptions o;
  o.extraZlp = true;
  hostBench b(o);
  b.poll();
  const usbEnumResult r = b.result();
  ASSERT_EQ(r.interfaces.size(), 2u);
  EXPECT_EQ(r.interfaces[0].driver, "");
  EXPECT_EQ(r.interfaces[1].driver, "hid-mouse");
  b.dev.sendKeys(0, {0x04});
  // 20 ms is longer than one keyboard interval at either speed, so a bound driver would have
  // logged the key by now. The empty log shows that the interface isn't being served.
  b.advanceMs(20);
  EXPECT_EQ(b.take(), "");
}
}  // namespace
