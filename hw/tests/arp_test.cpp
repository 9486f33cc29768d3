// The gratuitous ARP reply as the LAN sees it, captured at the far end of
// eth0's veth link, and the PHY's part in it (the simulator's PHY model):
// loopback for the sending while the link is down and taken out again
// afterwards, whatever failed; a PHY that stops answering part way.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/unitroot.h"
#include "hw/netcfg.h"
#include "testsupport/e2e.h"
#include "testsupport/logcapture.h"

namespace {
constexpr uint8_t kMac[6] = {0x02, 0x00, 0x5e, 0x10, 0x23, 0x01};
constexpr const char* kMacText = "02:00:5e:10:23:01";

// Runs `body` in a thread of its own in a new network namespace, pinned to
// one processor so that frames sent from it reach their receivers in order.
// The namespace goes with the thread; the rest of the test process keeps its
// network.
void inNewNetwork(const std::function<void()>& body) {
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
    if (unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "no network namespace: " << std::strerror(errno);
      return;
    }
    body();
  });
  t.join();
}

// A packet socket on lan0 that reads ARP frames.
struct Capture {
  int fd = -1;
  int sendIndex = 0;
  Capture() {
    fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ARP);
    at.sll_ifindex = static_cast<int>(if_nametoindex("lan0"));
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    sendIndex = static_cast<int>(if_nametoindex("eth0"));
  }
  ~Capture() { close(fd); }
  // Every ARP frame up to a marker frame sent on eth0 after them (the
  // marker is left out): what was sent before it has arrived when it has.
  std::vector<std::vector<uint8_t>> framesSoFar() {
    std::vector<uint8_t> marker(ARP_FRAME_SIZE, 0);
    std::memset(marker.data(), 0xff, 6);
    marker[12] = 0x08;
    marker[13] = 0x06;
    marker[20] = 0x7e;  // an operation no ARP frame has
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ARP);
    to.sll_ifindex = sendIndex;
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xff, 6);
    EXPECT_EQ(sendto(fd, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(marker.size()));
    std::vector<std::vector<uint8_t>> frames;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      std::vector<uint8_t> frame(2048);
      const ssize_t n = recv(fd, frame.data(), frame.size(), 0);
      if (n <= 0) continue;
      frame.resize(static_cast<size_t>(n));
      if (frame == marker) return frames;
      frames.push_back(frame);
    }
    ADD_FAILURE() << "the marker frame never arrived";
    return frames;
  }
};

bool run(const std::vector<std::string>& argv) {
  std::string said;
  const int rc = testsupport::run(argv, &said);
  EXPECT_EQ(rc, 0) << said;
  return rc == 0;
}

// eth0 with the unit's MAC and an address; its peer lan0 is the LAN.
void makeLink(const char* address) {
  run({"/usr/sbin/ip", "link", "set", "lo", "up"});
  run({"/usr/sbin/ip", "link", "add", "eth0", "address", kMacText, "type", "veth", "peer", "name", "lan0"});
  if (address) run({"/usr/sbin/ip", "addr", "add", address, "dev", "eth0"});
  run({"/usr/sbin/ip", "link", "set", "eth0", "up"});
  run({"/usr/sbin/ip", "link", "set", "lan0", "up"});
  // A link carries frames once the kernel has seen its carrier come up
  // (it says so with the state UP); until then they are dropped.
  for (const char* name : {"eth0", "lan0"}) {
    std::string shown;
    EXPECT_TRUE(testsupport::waitFor([&] {
      testsupport::run({"/usr/sbin/ip", "-o", "link", "show", name}, &shown);
      return shown.find("state UP") != std::string::npos;
    }, 20)) << shown;
  }
}

std::vector<uint8_t> expectedFrame(const uint8_t ip[4]) {
  std::vector<uint8_t> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  f.insert(f.end(), kMac, kMac + 6);
  for (uint8_t b : {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02}) f.push_back(b);
  f.insert(f.end(), kMac, kMac + 6);
  f.insert(f.end(), ip, ip + 4);
  for (int i = 0; i < 10; i++) f.push_back(0xff);
  return f;
}

class Arp : public ::testing::Test {
 protected:
  testsupport::Board board{"arp"};
  void SetUp() override {
    MACHINE_CANNOT_IF(testsupport::privateNamespace());
    ASSERT_EQ(board.start(), "");
    unitRootSet(board.root());
  }
  void TearDown() override {
    unitRootSet("");
    board.stop();
  }
  std::string phy() { return board.ctl({"phy", "status"}); }
};

struct arpCase {
  const char* name;
  bool linkUp;
  const char* fail;     // "off", or how many requests the PHY answers before it fails
  bool withEth0;
  const char* address;  // eth0's address, or null for none
  bool frameSent;
  const char* controlWrites;
  const char* stderrText;  // what arpSend reports on standard error
  const char* logText;     // in the log, or ""
};

const arpCase arpCases[] = {
    {"link up: the PHY stays out of loopback", true, "off", true, "10.9.8.7/24", true, "control writes: 0x3100",
     "", ""},
    {"link down: loopback for the sending only", false, "off", true, "10.9.8.7/24", true,
     "control writes: 0x7100 0x3100", "", ""},
    {"an interface without an address sends 0.0.0.0", true, "off", true, nullptr, true, "control writes: 0x3100",
     "", ""},
    {"a PHY that never answers: sent without it", false, "0", true, "10.9.8.7/24", true, "control writes:\n", "",
     "Trouble speaking to PHY: Input/output error"},
    {"the second status read fails", false, "1", true, "10.9.8.7/24", false, "control writes:\n",
     "arpSend:93\narpSend failed: Input/output error\n", ""},
    {"the control read fails", false, "2", true, "10.9.8.7/24", false, "control writes:\n",
     "arpSend:99\narpSend failed: Input/output error\n", ""},
    {"the control write fails", false, "3", true, "10.9.8.7/24", false, "control writes:\n",
     "arpSend:101\narpSend failed: Input/output error\n", ""},
    {"no eth0: the loopback is taken out again", false, "off", false, nullptr, false,
     "control writes: 0x7100 0x3100", "arpSend:106\narpSend failed: No such device\n", ""},
};

TEST_F(Arp, FrameAndPhyHandling) {
  for (const arpCase& c : arpCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(board.ok({"phy", "reset"}));
    ASSERT_TRUE(board.ok({"phy", "link", c.linkUp ? "up" : "down"}));
    ASSERT_TRUE(board.ok({"phy", "fail", c.fail}));
    inNewNetwork([&] {
      if (c.withEth0) makeLink(c.address);
      testsupport::LogCapture log;
      ::testing::internal::CaptureStderr();
      if (!c.withEth0) {
        arpSend();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderrText);
        return;
      }
      Capture capture;
      arpSend();
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderrText);
      const auto frames = capture.framesSoFar();
      const uint8_t noAddress[4] = {0, 0, 0, 0}, address[4] = {10, 9, 8, 7};
      if (c.frameSent) {
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], expectedFrame(c.address ? address : noAddress));
      } else {
        EXPECT_EQ(frames.size(), 0u);
      }
      if (*c.logText)
        EXPECT_TRUE(log.has(LOG_PRIO_LOCAL0_ERR, std::string(c.logText) + "\n") ||
                    log.has(LOG_PRIO_LOCAL0_ERR, c.logText));
      else
        EXPECT_FALSE(log.mentions("PHY"));
    });
    const std::string status = phy();
    EXPECT_NE(status.find(c.controlWrites), std::string::npos) << status;
    EXPECT_NE(status.find("loopback off"), std::string::npos) << status;
  }
}

// The server's tick sends once at once and then every 1500 seconds.
TEST_F(Arp, SentAgainAfter1500Seconds) {
  struct gapCase {
    long gap;
    size_t frames;
  } const gaps[] = {{1499, 1}, {1500, 2}, {4000, 2}};
  inNewNetwork([&] {
    makeLink("10.9.8.7/24");
    Capture capture;
    long base = 1000000;
    for (const gapCase& g : gaps) {
      SCOPED_TRACE(g.gap);
      base += 100000;  // long after any earlier sending
      houseKeepingSecondAt(base);
      houseKeepingSecondAt(base + g.gap);
      EXPECT_EQ(capture.framesSoFar().size(), g.frames);
    }
  });
}

}  // namespace
