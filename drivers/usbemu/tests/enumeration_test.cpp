// What a host sees when it enumerates the device at full and high speed:
// descriptors, their lengths and packet sizes, strings with brand texts,
// the end of control data stages, and a full-speed reset after high speed.
#include "usb_fixture.h"

namespace usbtest {
namespace {

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own. Each
// test drives the device through `host` and compares the replies with the controller state in
// `model`.
class Enumeration : public usbemuTest {};

// Reads a 16-bit descriptor field, low byte first: bytes 00 02 give 0x0200, which is 512. There is
// no bounds check, so the caller must make sure that `at + 1` lies inside `d`.
uint16_t le16(const bytes& d, size_t at) { return static_cast<uint16_t>(d[at] | d[at + 1] << 8); }

// Offsets of the bulk endpoints' wMaxPacketSize in the configuration set.
constexpr size_t BULK_IN_SIZE = 72, BULK_OUT_SIZE = 79;

TEST_F(Enumeration, DescriptorsAtBothSpeeds) {
  const struct {
    usbSpeed_t speed;
    uint16_t bulk;       // bulk packet size of this speed
    uint16_t otherBulk;  // and of the other speed
  } speeds[] = {{usbSpeed_t::HIGH, 512, 64}, {usbSpeed_t::FULL, 64, 512}};
  // Both speeds run on one device without a fresh fixture, so the full-speed pass also fails if
  // endpoint sizes or descriptors from the high-speed pass stay behind.
  for (const auto& sp : speeds) {
    SCOPED_TRACE(sp.speed == usbSpeed_t::HIGH ? "high speed" : "full speed");
    ASSERT_TRUE(host.enumerate(sp.speed));
    EXPECT_EQ(usbdevHighSpeed(model), sp.speed == usbSpeed_t::HIGH);

    controlResult dev = host.getDescriptor(1, 0, 255);
    ASSERT_EQ(dev.result, outcome::OK);
    // The 18 bytes arrive although 255 were asked for. In order: USB 2.00, no device class,
    // 64-byte endpoint 0, the default ids 0x9999 and 0x0110, then strings 1, 2 and 3 and one
    // configuration.
    EXPECT_EQ(hex(dev.data), "12 01 00 02 00 00 00 40 99 99 10 01 00 01 01 02 03 01");

    controlResult qual = host.getDescriptor(6, 0, 255);
    ASSERT_EQ(qual.result, outcome::OK);
    EXPECT_EQ(hex(qual.data), "0a 06 00 02 00 00 00 40 01 00");

    // A host reads these 9 bytes first to learn the length of the whole set: 52 00 is 0x0052, or
    // 82. The reply must be cut to 9 while still announcing 82.
    controlResult header = host.getDescriptor(2, 0, 9);
    ASSERT_EQ(header.result, outcome::OK);
    EXPECT_EQ(hex(header.data), "09 02 52 00 03 01 06 c0 00");

    controlResult cfg = host.getDescriptor(2, 0, 255);
    ASSERT_EQ(cfg.result, outcome::OK);
    ASSERT_EQ(cfg.data.size(), 82u);
    // 82 bytes go out as one full 64-byte packet and 18 more; the short packet ends the data
    // stage.
    EXPECT_EQ(cfg.packets, (std::vector<size_t>{64, 18}));
    // Keyboard and mouse take 25 bytes each: interface 9, HID 9, endpoint 7. The report lengths
    // inside, 0x41 and 0x55, must equal the sizes of the report descriptors fetched below, 65 and
    // 85, since a host asks for as many bytes as are announced here.
    EXPECT_EQ(hex(bytes(cfg.data.begin() + 9, cfg.data.begin() + 59)),
              "09 04 00 00 01 03 01 01 08 09 21 00 01 21 01 22 41 00 07 05 81 03 08 00 0a "
              "09 04 01 00 01 03 01 02 07 09 21 00 01 00 01 22 55 00 07 05 82 03 08 00 0a");
    EXPECT_EQ(hex(bytes(cfg.data.begin() + 59, cfg.data.begin() + 68)), "09 04 02 00 02 08 06 50 09");
    // The disk interface starts at 59 and its endpoint descriptors at 68 and 75. The packet size
    // sits 4 bytes into each, which gives the offsets 72 and 79.
    EXPECT_EQ(le16(cfg.data, BULK_IN_SIZE), sp.bulk);
    EXPECT_EQ(le16(cfg.data, BULK_OUT_SIZE), sp.bulk);
    // What the controller itself sends on the bulk endpoints agrees.
    EXPECT_EQ(usbdevEndpoint(model, 7).maxPacket, sp.bulk);
    EXPECT_EQ(usbdevEndpoint(model, 8).maxPacket, sp.bulk);
    // The interrupt endpoints of keyboard and mouse stay at 8 bytes at either speed;
    // configEndpoints() varies only the bulk size.
    EXPECT_EQ(usbdevEndpoint(model, 3).maxPacket, 8);
    EXPECT_EQ(usbdevEndpoint(model, 5).maxPacket, 8);

    // Type 7 describes the configuration at the speed not in use: same layout, but its own type
    // byte and the opposite bulk size.
    controlResult other = host.getDescriptor(7, 0, 255);
    ASSERT_EQ(other.result, outcome::OK);
    ASSERT_EQ(other.data.size(), 82u);
    EXPECT_EQ(other.data[1], 7);
    EXPECT_EQ(le16(other.data, BULK_IN_SIZE), sp.otherBulk);
    EXPECT_EQ(le16(other.data, BULK_OUT_SIZE), sp.otherBulk);
    // Asking for type 2 again shows that the type 7 reply left neither its type byte nor its
    // packet sizes in the ordinary set.
    controlResult again = host.getDescriptor(2, 0, 255);
    EXPECT_EQ(again.data[1], 2);
    EXPECT_EQ(le16(again.data, BULK_IN_SIZE), sp.bulk);

    controlResult kbdHid = host.getDescriptor(0x21, 0, 255, 0);
    EXPECT_EQ(hex(kbdHid.data), "09 21 00 01 21 01 22 41 00");
    controlResult msHid = host.getDescriptor(0x21, 0, 255, 1);
    EXPECT_EQ(hex(msHid.data), "09 21 00 01 00 01 22 55 00");
    controlResult kbdReport = host.getDescriptor(0x22, 0, 255, 0);
    ASSERT_EQ(kbdReport.data.size(), 65u);
    EXPECT_EQ(kbdReport.packets, (std::vector<size_t>{64, 1}));
    EXPECT_EQ(hex(bytes(kbdReport.data.begin(), kbdReport.data.begin() + 8)), "05 01 09 06 a1 01 05 07");
    controlResult msReport = host.getDescriptor(0x22, 0, 255, 1);
    ASSERT_EQ(msReport.data.size(), 85u);
    // These two items set the logical range of an axis, 0 to 0x3FFF (16383), as an absolute
    // pointer needs.
    EXPECT_EQ(hex(bytes(msReport.data.begin() + 52, msReport.data.begin() + 58)), "16 00 00 26 ff 3f");

    EXPECT_EQ(host.control(0x80, 8, 0, 0, 1).data, bytes{1});  // GET_CONFIGURATION
  }
}

TEST_F(Enumeration, StringsAndBrandTexts) {
  ASSERT_TRUE(host.enumerate(usbSpeed_t::HIGH));
  EXPECT_EQ(hex(host.getDescriptor(3, 0, 255).data), "04 03 09 04");
  const struct {
    int index;
    const char* text;
  } defaults[] = {{1, "Ferronaxis Inc."}, {2, "Mirel Family"}, {3, "000000000002"},
                  {6, "Emulated K+M+D"},  {7, "Mouse"},        {8, "Keyboard"},
                  {9, "Floppy"}};
  for (const auto& d : defaults) {
    controlResult r = host.getDescriptor(3, static_cast<uint8_t>(d.index), 255);
    ASSERT_EQ(r.result, outcome::OK) << d.index;
    EXPECT_EQ(stringText(r.data), d.text);
    EXPECT_EQ(r.data[0], r.data.size());
    EXPECT_EQ(r.data[1], 3);
  }
  EXPECT_EQ(host.getDescriptor(3, 4, 255).result, outcome::STALL);
  EXPECT_EQ(host.getDescriptor(3, 5, 255).result, outcome::STALL);

  const std::string product(100, 'P');
  const struct {
    // The text is four zeros followed by the number padded to at least eight digits. Larger
    // numbers lengthen it: 42 gives 12 characters, 4294967295 gives 14 and so a descriptor of 30
    // bytes.
    uint32_t serial;
    const char* text;
  } serials[] = {{42, "000000000042"}, {123456789, "0000123456789"}, {4294967295u, "00004294967295"}};
  for (const auto& s : serials) {
    usbemuOem_t oem{};
    oem.product = product.c_str();
    oem.from = "Acme Remote Systems";
    oem.shortFrom = "ACMEREMOTESYSTEMSLTD";
    oem.serial = s.serial;
    ASSERT_EQ(request(USBEMU_SET_OEM, &oem), 0);
    controlResult serial = host.getDescriptor(3, 3, 255);
    EXPECT_EQ(stringText(serial.data), s.text);
    EXPECT_EQ(serial.data[0], 2 + 2 * strlen(s.text)) << "the descriptor's length covers every digit";
  }
  // The product text is cut to 79 characters, so the 100 given here do not all come back.
  EXPECT_EQ(stringText(host.getDescriptor(3, 2, 255).data), std::string(79, 'P'));
  EXPECT_EQ(stringText(host.getDescriptor(3, 1, 255).data), "Acme Remote Systems");
  // Ids 0 keep the defaults; others replace them.
  EXPECT_EQ(le16(host.getDescriptor(1, 0, 18).data, 8), 0x9999);
  EXPECT_EQ(le16(host.getDescriptor(1, 0, 18).data, 10), 0x0110);
  usbemuOem_t ids{};
  ids.product = ids.from = ids.shortFrom = "X";
  ids.usbVID = 0x1234;
  ids.usbPID = 0x5678;
  ASSERT_EQ(request(USBEMU_SET_OEM, &ids), 0);
  controlResult dev = host.getDescriptor(1, 0, 18);
  EXPECT_EQ(le16(dev.data, 8), 0x1234);
  EXPECT_EQ(le16(dev.data, 10), 0x5678);
}

TEST_F(Enumeration, DataStageEndsWithAnEmptyPacketOnlyWhenShortOfTheRequest) {
  ASSERT_TRUE(host.enumerate(usbSpeed_t::HIGH));
  // Products of 31 and 63 characters give string descriptors of 64 and 128 bytes.
  const struct {
    size_t chars;
    uint16_t wLength;
    // Packet sizes in the order received, 0 being an empty packet. A text of n characters makes 2
    // + 2n bytes, so 30 give 62: already a short packet, which ends the stage by itself.
    std::vector<size_t> packets;
  } cases[] = {
      {31, 64, {64}},         // exactly what was asked: no empty packet
      {31, 255, {64, 0}},     // a full packet short of the request: an empty one ends it
      {63, 128, {64, 64}},
      {63, 255, {64, 64, 0}},
      {63, 100, {64, 36}},    // cut to the request
      {30, 255, {62}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.chars) + " characters, wLength " + std::to_string(c.wLength));
    std::string text(c.chars, 'x');
    usbemuOem_t oem{};
    oem.product = text.c_str();
    oem.from = oem.shortFrom = "m";
    ASSERT_EQ(request(USBEMU_SET_OEM, &oem), 0);
    controlResult r = host.getDescriptor(3, 2, c.wLength);
    EXPECT_EQ(r.result, outcome::OK) << outcomeName(r.result);
    EXPECT_EQ(r.packets, c.packets);
    // The device is still in step for the next request.
    EXPECT_EQ(host.control(0x80, 8, 0, 0, 1).result, outcome::OK);
  }
}

TEST_F(Enumeration, FullSpeedResetAfterHighSpeed) {
  ASSERT_TRUE(host.enumerate(usbSpeed_t::HIGH));
  EXPECT_EQ(usbdevEndpoint(model, 7).maxPacket, 512);
  // The second argument is the bus address. This reset comes without the high-speed handshake, so
  // workerIsrProcess() must clear WS_HIGHSPEED before it calls configEndpoints(); in the other
  // order the bulk endpoints would keep 512.
  ASSERT_TRUE(host.enumerate(usbSpeed_t::FULL, 9));
  EXPECT_FALSE(usbdevHighSpeed(model));
  controlResult cfg = host.getDescriptor(2, 0, 255);
  EXPECT_EQ(le16(cfg.data, BULK_IN_SIZE), 64);
  EXPECT_EQ(le16(cfg.data, BULK_OUT_SIZE), 64);
  EXPECT_EQ(usbdevEndpoint(model, 7).maxPacket, 64);
  EXPECT_EQ(usbdevEndpoint(model, 8).maxPacket, 64);
  EXPECT_EQ(le16(host.getDescriptor(7, 0, 255).data, BULK_IN_SIZE), 512);
  // Forcing full speed: the host is told the device cannot do high speed.
  ASSERT_EQ(requestInt(USBEMU_DISABLE_HISPEED, 1), 0);
  EXPECT_FALSE(host.port->attached(host.port->device)) << "a change of speed disconnects";
  // workerUSBConnect() forces full speed before it sets the connect bit, so the host never meets a
  // device that still offers high speed.
  ASSERT_EQ(request(USBEMU_CONNECT), 0);
  EXPECT_FALSE(host.port->highSpeedCapable(host.port->device));
  ASSERT_EQ(requestInt(USBEMU_DISABLE_HISPEED, 1), 0);
  EXPECT_TRUE(host.port->attached(host.port->device)) << "the same value does not disconnect";
}

TEST_F(Enumeration, StandardRequestEdges) {
  ASSERT_TRUE(host.enumerate(usbSpeed_t::HIGH, 7));
  EXPECT_EQ(usbdevAddress(model), 7);
  // The old address no longer answers.
  host.address = 0;
  // Silence, not a stall: a device ignores packets for an address that is not its own. The address
  // has to be put back before the requests below.
  EXPECT_EQ(host.getDescriptor(1, 0, 18).result, outcome::NO_ANSWER);
  host.address = 7;

  EXPECT_EQ(host.control(0x81, 10, 0, 2, 1).result, outcome::STALL) << "GET_INTERFACE 2";
  EXPECT_EQ(host.control(0x81, 10, 0, 1, 1).data, bytes{0});
  EXPECT_EQ(host.control(0x01, 11, 1, 0, 0).result, outcome::STALL) << "alternate setting 1";
  EXPECT_EQ(host.control(0x00, 9, 2, 0, 0).result, outcome::STALL) << "configuration 2";
  EXPECT_EQ(host.getDescriptor(0x22, 1, 255, 0).result, outcome::STALL);
  // wValue holds the descriptor type in its high byte and the index in its low byte: 0x22 and 1
  // give 2201.
  EXPECT_NE(log().find("Chap9_GetDescriptor: UNKNOWN: desc=0x34 stringIdx=1 wValue=2201 maxLen=255"),
            std::string::npos);
  // A request after a stall is served.
  EXPECT_EQ(host.control(0x80, 0, 0, 0, 2).data, (bytes{0, 0}));

  // Endpoint halt: 0x83 is controller index 7, 0x04 index 8.
  const struct {
    uint16_t endpoint;
    // An IN endpoint n has index 2n + 1 and an OUT endpoint 2n, so 0x83 becomes 7 and 0x04 becomes
    // 8.
    int index;
  } halts[] = {{0x83, 7}, {0x04, 8}, {0x81, 3}};
  for (const auto& h : halts) {
    SCOPED_TRACE(h.endpoint);
    // Request 3 sets the halt and request 1 clears it. After each, both the controller's stall
    // state and the GET_STATUS reply are checked, so a flag kept only in software would be
    // noticed.
    ASSERT_EQ(host.control(0x02, 3, 0, h.endpoint, 0).result, outcome::OK);
    EXPECT_TRUE(usbdevEndpoint(model, h.index).stalled);
    EXPECT_EQ(host.control(0x82, 0, 0, h.endpoint, 2).data, (bytes{1, 0}));
    ASSERT_EQ(host.control(0x02, 1, 0, h.endpoint, 0).result, outcome::OK);
    EXPECT_FALSE(usbdevEndpoint(model, h.index).stalled);
    EXPECT_EQ(host.control(0x82, 0, 0, h.endpoint, 2).data, (bytes{0, 0}));
  }
  // Remote wake-up.
  ASSERT_EQ(host.control(0x00, 3, 1, 0, 0).result, outcome::OK);
  // Bit 1 of the device status is remote wake-up, hence 2 where the same request gave 0 before.
  EXPECT_EQ(host.control(0x80, 0, 0, 0, 2).data, (bytes{2, 0}));
}

TEST_F(Enumeration, ControlWritesAndTheHostInformationBlock) {
  ASSERT_TRUE(host.enumerate(usbSpeed_t::FULL));
  bytes block(64);
  // Every byte differs from the others (0x40 to 0x7F), so a block stored at a shifted position
  // cannot pass the comparison.
  for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(0x40 + i);
  // 64 bytes in one packet: dispatched with the 64th byte; 52 are kept.
  ASSERT_EQ(host.control(0x40, 0xAB, 0, 0, 64, block).result, outcome::OK);
  usbemuHostInfo_t info{};
  ASSERT_EQ(request(USBEMU_GET_HOST_INFO, &info), 0);
  EXPECT_EQ(bytes(info.bytes, info.bytes + 52), bytes(block.begin(), block.begin() + 52));
  // From offset 50 only two bytes fit; from 60 nothing, still acknowledged.
  ASSERT_EQ(host.control(0x40, 0xAB, 50, 0, 8, bytes(8, 0xEE)).result, outcome::OK);
  ASSERT_EQ(host.control(0x40, 0xAB, 60, 0, 8, bytes(8, 0xDD)).result, outcome::OK);
  ASSERT_EQ(request(USBEMU_GET_HOST_INFO, &info), 0);
  // Byte 49 lies just before the write at 50 and must keep its old value. Bytes 50 and 51 must
  // hold 0xEE, not the 0xDD sent to offset 60, which would appear here if that offset were pulled
  // back into range.
  EXPECT_EQ(info.bytes[49], 0x40 + 49);
  EXPECT_EQ(info.bytes[50], 0xEE);
  EXPECT_EQ(info.bytes[51], 0xEE);
  // More than one packet of control-write data is refused.
  EXPECT_EQ(host.control(0x40, 0xAB, 0, 0, 65, bytes(65, 1)).result, outcome::STALL);
  EXPECT_EQ(host.control(0x40, 0x01, 0, 0, 0).result, outcome::STALL) << "other vendor requests";
  // After two refused requests the device still answers and is still in configuration 1.
  EXPECT_EQ(host.control(0x80, 8, 0, 0, 1).data, bytes{1});
}

TEST_F(Enumeration, StatusFollowsConfigurationAndMouseMode) {
  EXPECT_EQ(status(), 0);
  ASSERT_TRUE(host.enumerate(usbSpeed_t::HIGH));
  EXPECT_EQ(status(), 0xD8);
  EXPECT_TRUE(usbdevLedOn(model));
  // Suspended: not ready.
  host.port->suspend(host.port->device, true);
  // Suspending sets WS_SUSPENDED, which makes workerReady() false, but leaves `configuration` at
  // 1. That is why resuming brings the full status back without a new enumeration.
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(key(0x61, true), -EAGAIN);
  host.port->suspend(host.port->device, false);
  EXPECT_EQ(status(), 0xD8);

  // The compatibility mouse is relative: a change disconnects, and the next
  // enumeration shows the relative report descriptor and 4-byte packets.
  ASSERT_EQ(requestInt(USBEMU_SET_COMPAT_MOUSE, 1), 0);
  EXPECT_FALSE(host.port->attached(host.port->device));
  EXPECT_FALSE(usbdevLedOn(model));
  ASSERT_EQ(request(USBEMU_CONNECT), 0);
  ASSERT_TRUE(host.enumerate(usbSpeed_t::HIGH));
  // 0xD0 is 0xD8 without 0x08, the bit for the absolute pointer.
  EXPECT_EQ(status(), 0xD0);
  controlResult cfg = host.getDescriptor(2, 0, 255);
  // The mouse's HID descriptor starts at 43 and its endpoint at 52. Offset 50 is therefore the low
  // byte of the report length, and 56 that of the packet size.
  EXPECT_EQ(cfg.data[50], 52);
  EXPECT_EQ(cfg.data[56], 4);
  EXPECT_EQ(host.getDescriptor(0x22, 0, 255, 1).data.size(), 52u);

  // Without mass storage the set is 59 bytes with two interfaces.
  ASSERT_EQ(requestInt(USBEMU_DISABLE_MASS_STORAGE, 1), 0);
  EXPECT_NE(log().find("USB mass-storage device emulation disabled."), std::string::npos);
  ASSERT_EQ(request(USBEMU_CONNECT), 0);
  ASSERT_TRUE(host.enumerate(usbSpeed_t::FULL));
  controlResult small = host.getDescriptor(2, 0, 255);
  // Leaving out the disk removes its interface and two endpoints, 9 + 7 + 7 = 23 bytes, from the
  // 82. The header must follow with 0x3b (59) and two interfaces.
  ASSERT_EQ(small.data.size(), 59u);
  EXPECT_EQ(hex(bytes(small.data.begin(), small.data.begin() + 9)), "09 02 3b 00 02 01 06 c0 00");
}

}  // namespace
}  // namespace usbtest
