// The bridge against the real device side (the usbemu driver on the device
// controller model) with a usbredir peer made from libusbredirparser in the
// role QEMU plays: what the bridge reports of the device at each port speed,
// control transfers and their stalls, configuration, interrupt receiving,
// connects and disconnects, and a second peer after the first went away.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <usbredirparser.h>
}

#include "ksvc/ksvc.h"
#include "testsupport/wait.h"
#include "usbdev/usbemu_sim.h"
#include "usbemu/usbemu.h"
#include "usbredir/usbredir.h"

namespace {
// The limit for each single wait, not for the whole test.
constexpr double SECONDS = 10;

// The other end of the socket, as a virtual machine's usb-redir device.
class Peer {
 public:
  // The callbacks and priv are set before usbredirparser_init, which queues the hello. Callbacks
  // run inside usbredirparser_do_read, which until calls on the test's own thread, so the fields
  // they fill need no lock.
  explicit Peer(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path must be shorter than sun_path; the zeroed structure then supplies the terminating
    // null.
    std::memcpy(a.sun_path, path.c_str(), path.size());
    // Kept for the test to check, because gtest's ASSERT macros cannot be used in a constructor.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    p_ = usbredirparser_create();
    p_->priv = this;
    p_->log_func = [](void*, int, const char*) {};
    // The parser takes 0 as "nothing to read now" and -1 as an error. A closed socket makes recv
    // return 0, so that case has to become -1.
    p_->read_func = [](void* priv, uint8_t* data, int count) {
      const ssize_t n = recv(self(priv).fd_, data, static_cast<size_t>(count), MSG_DONTWAIT);
      if (n > 0) return static_cast<int>(n);
      return n < 0 && errno == EAGAIN ? 0 : -1;
    };
    p_->write_func = [](void* priv, uint8_t* data, int count) {
      // MSG_NOSIGNAL turns a write to a closed socket into an error return instead of a SIGPIPE
      // that would end the test program.
      return static_cast<int>(send(self(priv).fd_, data, static_cast<size_t>(count), MSG_NOSIGNAL));
    };
    p_->hello_func = [](void* priv, usb_redir_hello_header*) { self(priv).hello = true; };
    p_->device_connect_func = [](void* priv, usb_redir_device_connect_header* h) {
      self(priv).connects++;
      self(priv).device = *h;
    };
    p_->device_disconnect_func = [](void* priv) { self(priv).disconnects++; };
    p_->interface_info_func = [](void* priv, usb_redir_interface_info_header* h) { self(priv).interfaces = *h; };
    p_->ep_info_func = [](void* priv, usb_redir_ep_info_header* h) { self(priv).endpoints = *h; };
    p_->configuration_status_func = [](void* priv, uint64_t id, usb_redir_configuration_status_header* h) {
      self(priv).configStatus[id] = *h;
    };
    p_->interrupt_receiving_status_func = [](void* priv, uint64_t id,
                                             usb_redir_interrupt_receiving_status_header* h) {
      self(priv).receivingStatus[id] = *h;
    };
    p_->control_packet_func = [](void* priv, uint64_t id, usb_redir_control_packet_header* h, uint8_t* data,
                                 int len) {
      // Stored under the request's id, which is how transfer finds its own answer.
      self(priv).controls[id] = {*h, std::vector<uint8_t>(data, data + len)};
      // The parser hands ownership of the data to the callback, so it is freed here once copied.
      usbredirparser_free_packet_data(self(priv).p_, data);
    };
    p_->interrupt_packet_func = [](void* priv, uint64_t, usb_redir_interrupt_packet_header* h, uint8_t* data,
                                   int len) {
      self(priv).interrupts.push_back({h->endpoint, std::vector<uint8_t>(data, data + len)});
      usbredirparser_free_packet_data(self(priv).p_, data);
    };
    // A capability takes effect when both ends announce it in their hellos, so the set must be
    // complete before the init call.
    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_ep_info_max_packet_size,
                    usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length})
      usbredirparser_caps_set_cap(caps, cap);
    usbredirparser_init(p_, "test peer", caps, USB_REDIR_CAPS_SIZE, 0);
  }
  ~Peer() {
    usbredirparser_destroy(p_);
    close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Moves bytes both ways until `cond` holds (bounded).
  bool until(const std::function<bool()>& cond) {
    return testsupport::waitFor([&] {
      // Requests are only queued by the send functions; this writes them out. The poll then waits
      // up to 5 ms, and the condition is tested after every round, even one that brought no bytes,
      // so it may also depend on the device side.
      usbredirparser_do_write(p_);
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5) > 0) usbredirparser_do_read(p_);
      return cond();
    }, SECONDS);
  }

  struct control {
    usb_redir_control_packet_header h;
    std::vector<uint8_t> data;
  };
  // One control transfer; the bridge's answer (status 255 when none came).
  control transfer(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                   std::vector<uint8_t> out = {}) {
    const uint64_t id = nextId_++;
    // The endpoint field carries just the direction bit: type 0x80 gives 0x80, and an OUT request
    // gives 0.
    usb_redir_control_packet_header h{static_cast<uint8_t>(type & 0x80), request, type, 0, value, index, length};
    usbredirparser_send_control_packet(p_, id, &h, out.empty() ? nullptr : out.data(), static_cast<int>(out.size()));
    if (!until([&] { return controls.count(id) > 0; })) return {usb_redir_control_packet_header{0, 0, 0, 255, 0, 0, 0}, {}};
    return controls[id];
  }
  // Without an answer in time it returns 255, which matches neither success nor any other status
  // the tests expect.
  uint8_t setConfiguration(uint8_t value) {
    const uint64_t id = nextId_++;
    usb_redir_set_configuration_header h{value};
    usbredirparser_send_set_configuration(p_, id, &h);
    return until([&] { return configStatus.count(id) > 0; }) ? configStatus[id].status : 255;
  }
  // The same request-and-wait pattern as setConfiguration, matched by id in receivingStatus.
  // Reports that arrive while it waits are collected in interrupts.
  uint8_t startReceiving(uint8_t endpoint) {
    const uint64_t id = nextId_++;
    usb_redir_start_interrupt_receiving_header h{endpoint};
    usbredirparser_send_start_interrupt_receiving(p_, id, &h);
    return until([&] { return receivingStatus.count(id) > 0; }) ? receivingStatus[id].status : 255;
  }

  bool connected_ = false;
  bool hello = false;
  int connects = 0, disconnects = 0;
  usb_redir_device_connect_header device{};
  usb_redir_interface_info_header interfaces{};
  usb_redir_ep_info_header endpoints{};
  std::map<uint64_t, usb_redir_configuration_status_header> configStatus;
  std::map<uint64_t, usb_redir_interrupt_receiving_status_header> receivingStatus;
  std::map<uint64_t, control> controls;
  // Endpoint address and payload of each interrupt packet in order of arrival; nothing is removed,
  // so a test can search all that came.
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> interrupts;

 private:
  // The parser keeps the address given as priv, so a Peer must stay where it was built; that is
  // why copying is deleted.
  static Peer& self(void* priv) { return *static_cast<Peer*>(priv); }
  int fd_ = -1;
  usbredirparser* p_ = nullptr;
  uint64_t nextId_ = 1;
};

// One port speed and what the device should look like at it. The name also goes into the test's
// name and its log and socket files, so it must suit both.
struct PortCase {
  const char* name;
  usbSpeed_t port;
  uint8_t speed;      // what the bridge reports
  uint16_t bulkMax;   // the bulk endpoints' packet size at that speed
};
// gtest finds this overload by the argument's type and prints the name in failure messages instead
// of the raw bytes.
void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }
const PortCase PORTS[] = {
    {"HighSpeedPort", usbSpeed_t::HIGH, usb_redir_speed_high, 512},
    {"FullSpeedPort", usbSpeed_t::FULL, usb_redir_speed_full, 64},
};

// Runs the emulated device and the bridge in this process. The test holds both outer ends: `file`
// drives the device side through ioctls, and `peer` plays the virtual machine on the socket.
class Bridge : public testing::TestWithParam<PortCase> {
 protected:
  void SetUp() override {
    ksvcUseVirtualClock();
    // The log and the socket both go into this directory, so it has to exist before either is
    // created.
    std::filesystem::create_directories(UNIT_TEST_OUTPUT);
    ksvcSetLogFile(std::string(UNIT_TEST_OUTPUT) + "/usbredir-bridge-" + GetParam().name + ".log");
    ASSERT_EQ(usbemuSimLoad(), 0);
    ASSERT_EQ(kFileOpen("usbemu", O_RDWR, &file), 0);
    socketPath = std::string(UNIT_TEST_OUTPUT) + "/usbredir-" + GetParam().name + ".sock";
    std::string err;
    // Comes after usbemuSimLoad because the cable is taken from the loaded driver's model. The
    // port speed of the test case goes in through the configuration.
    bridge = usbRedirStart(usbdevCable(usbemuSimModel()), usbRedirConfig{socketPath, GetParam().port}, &err);
    ASSERT_NE(bridge, nullptr) << err;
  }
  // Takes things down from the outside in: the peer, then the bridge, then the driver whose cable
  // the bridge uses. gtest calls this even when an ASSERT in SetUp failed, hence the test for a
  // null file.
  void TearDown() override {
    peer.reset();
    usbRedirStop(bridge);
    if (file) kFileRelease(file);
    usbemuSimUnload();
    ksvcShutdown();
    ksvcSetLogFile("");
    ksvcUseRealClock();
  }
  int request(unsigned cmd) { return file->f_op->ioctl(file, cmd, 0); }
  template <class T>
  int request(unsigned cmd, T* record) {
    // The scope object has to live until the ioctl returns, as the call receives the record's
    // address as a plain integer.
    kUserBufferScope user(record, sizeof *record);
    return file->f_op->ioctl(file, cmd, reinterpret_cast<unsigned long>(record));
  }
  std::string state() { return usbRedirStateText(bridge); }

  kFile* file = nullptr;
  usbRedirBridge* bridge = nullptr;
  std::string socketPath;
  std::unique_ptr<Peer> peer;
};

TEST_P(Bridge, ReportsTheDeviceAndCarriesItsTransfers) {
  // The device is on the bus before the peer arrives, so the peer must be told of a device that
  // was already there.
  ASSERT_EQ(request(USBEMU_CONNECT), 0);
  peer = std::make_unique<Peer>(socketPath);
  ASSERT_TRUE(peer->connected_);
  // The checks below read the interface and endpoint tables without another wait, so they count on
  // both having arrived by the time the connect is seen.
  ASSERT_TRUE(peer->until([&] { return peer->connects == 1; })) << state();

  // What the guest learns before it reads a single descriptor.
  EXPECT_EQ(peer->device.speed, GetParam().speed);
  EXPECT_EQ(peer->device.vendor_id, 0x9999);
  EXPECT_EQ(peer->device.product_id, 0x0110);
  ASSERT_EQ(peer->interfaces.interface_count, 3u);
  // Class, subclass and protocol of each interface: a HID boot keyboard, a HID boot mouse, and
  // mass storage with SCSI commands over bulk-only transport.
  const uint8_t classes[3][3] = {{3, 1, 1}, {3, 1, 2}, {8, 6, 0x50}};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(peer->interfaces.interface[i], i);
    EXPECT_EQ(peer->interfaces.interface_class[i], classes[i][0]);
    EXPECT_EQ(peer->interfaces.interface_subclass[i], classes[i][1]);
    EXPECT_EQ(peer->interfaces.interface_protocol[i], classes[i][2]);
  }
  // usbredir numbers endpoints OUT 0-15, IN 16-31.
  const usb_redir_ep_info_header& ep = peer->endpoints;
  EXPECT_EQ(ep.type[16 + 1], usb_redir_type_interrupt);
  EXPECT_EQ(ep.interface[16 + 1], 0);
  EXPECT_EQ(ep.type[16 + 2], usb_redir_type_interrupt);
  EXPECT_EQ(ep.interface[16 + 2], 1);
  EXPECT_EQ(ep.type[16 + 3], usb_redir_type_bulk);
  EXPECT_EQ(ep.max_packet_size[16 + 3], GetParam().bulkMax);
  EXPECT_EQ(ep.type[4], usb_redir_type_bulk);
  EXPECT_EQ(ep.max_packet_size[4], GetParam().bulkMax);
  // The device has no endpoint 0x85, so its slot must be marked invalid; further down, a request
  // to receive from it must be refused.
  EXPECT_EQ(ep.type[16 + 5], usb_redir_type_invalid);

  // Control transfers: whole, cut to wLength, and a request the device refuses.
  const Peer::control device = peer->transfer(0x80, 6, 0x0100, 0, 18);
  EXPECT_EQ(device.h.status, usb_redir_success);
  ASSERT_EQ(device.data.size(), 18u);
  // Byte 1 of a descriptor is its type, and 1 means device.
  EXPECT_EQ(device.data[1], 1);
  // With wLength 8 the device must stop after 8 bytes; more would come back as babble.
  const Peer::control head = peer->transfer(0x80, 6, 0x0100, 0, 8);
  EXPECT_EQ(head.h.status, usb_redir_success);
  EXPECT_EQ(head.data, std::vector<uint8_t>(device.data.begin(), device.data.begin() + 8));
  EXPECT_EQ(peer->transfer(0x80, 6, 0x0F00, 0, 64).h.status, usb_redir_stall);
  // String 1 in US English, asked for with the largest length a descriptor can have. The device
  // ends the data stage early, and the first byte tells the true size.
  const Peer::control manufacturer = peer->transfer(0x80, 6, 0x0301, 0x0409, 255);
  EXPECT_EQ(manufacturer.h.status, usb_redir_success);
  // The conditional keeps an empty answer from being indexed.
  EXPECT_EQ(manufacturer.data.size(), manufacturer.data.empty() ? 0u : manufacturer.data[0]);

  // Configured, the keyboard's interrupt endpoint delivers a typed key.
  EXPECT_EQ(peer->setConfiguration(1), usb_redir_success);
  EXPECT_EQ(peer->startReceiving(0x81), usb_redir_success);
  EXPECT_EQ(peer->startReceiving(0x85), usb_redir_inval);
  keyEvent_t press{0x61, 1, {}};  // 'a'
  // The ioctl is repeated while bytes keep moving, until the driver takes the key. The wait ends
  // at the first success, so the press is accepted once.
  ASSERT_TRUE(peer->until([&] { return request(USBEMU_KBD_SEND, &press) == 0; })) << "the keyboard never got ready";
  ASSERT_TRUE(peer->until([&] {
    for (const auto& [endpoint, report] : peer->interrupts)
      if (endpoint == 0x81 && report.size() == 8 && report[2] == 0x04) return true;
    return false;
  })) << state();

  // The device leaves the bus and comes back.
  ASSERT_EQ(request(USBEMU_DISCONNECT), 0);
  // Interrupt receiving is still on for 0x81 here, so the bridge may be polling the endpoint as
  // the device goes away.
  EXPECT_TRUE(peer->until([&] { return peer->disconnects == 1; })) << state();
  ASSERT_EQ(request(USBEMU_CONNECT), 0);
  EXPECT_TRUE(peer->until([&] { return peer->connects == 2; })) << state();

  // A peer that goes is followed by one that is told about the device afresh.
  peer.reset();
  peer = std::make_unique<Peer>(socketPath);
  ASSERT_TRUE(peer->connected_);
  // The counters belong to the Peer, so a new one starts at 0 and the expected count is 1, not 3.
  EXPECT_TRUE(peer->until([&] { return peer->connects == 1; })) << state();
  // The stalled descriptor request, the refused endpoint and the unplugging are all normal events,
  // so none of them may have reached noteFailure.
  EXPECT_NE(state().find("failures 0\n"), std::string::npos) << state();
}

// Runs the test once per entry of PORTS and uses the entry's name, not its index, as the suffix.
INSTANTIATE_TEST_SUITE_P(Ports, Bridge, testing::ValuesIn(PORTS),
                         [](const testing::TestParamInfo<PortCase>& i) { return std::string(i.param.name); });
}  // namespace
