// The gratuitous ARP reply: tells the LAN's switches and neighbours where the
// unit is, every 1500 seconds from the server's tick. When the PHY reports
// the link down, it is put in loopback for the sending, so that the frame
// leaves the MAC instead of waiting for a link.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/unitroot.h"
#include "hw/mii.h"
#include "hw/netcfg.h"

namespace {
constexpr const char* kIf = "eth0";
constexpr long kArpInterval = 1500;  // seconds between two sendings

// A failing step: its number, then the system's reason.
void failed(int step) {
  const int error = errno;
  std::fprintf(stderr, "arpSend:%d\n", step);
  errno = error;
  std::perror("arpSend failed");
}

std::array<uint8_t, ARP_FRAME_SIZE> frame(const uint8_t mac[6], uint32_t ip) {
  std::array<uint8_t, ARP_FRAME_SIZE> f{};
  uint8_t* p = f.data();
  const auto put = [&p](const uint8_t* bytes, size_t n) {
    std::memcpy(p, bytes, n);
    p += n;
  };
  const auto put16 = [&p](uint16_t v) {
    *p++ = static_cast<uint8_t>(v >> 8);
    *p++ = static_cast<uint8_t>(v);
  };
  const uint8_t everyone[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  put(everyone, 6);
  put(mac, 6);
  put16(ETH_P_ARP);
  put16(1);  // Ethernet
  put16(ETH_P_IP);
  *p++ = 6;
  *p++ = 4;
  put16(2);  // reply
  put(mac, 6);
  const uint8_t sender[4] = {static_cast<uint8_t>(ip >> 24), static_cast<uint8_t>(ip >> 16),
                             static_cast<uint8_t>(ip >> 8), static_cast<uint8_t>(ip)};
  put(sender, 4);
  put(everyone, 6);
  put(everyone, 4);
  return f;
}

// A simulated unit runs in a network namespace of its own. In the machine's
// own one (the same as its first process's), eth0 would be a real interface
// on a real LAN: nothing is sent there. (Without the right to look at the
// first process, the process cannot open a packet socket there either.)
bool inMachineNetwork() {
  if (unitRoot().empty()) return false;
  char mine[64] = "", machine[64] = "";
  const ssize_t a = ::readlink("/proc/thread-self/ns/net", mine, sizeof mine - 1);
  const ssize_t b = ::readlink("/proc/1/ns/net", machine, sizeof machine - 1);
  return a > 0 && b > 0 && std::strcmp(mine, machine) == 0;
}

// Socket, interface facts and the sending; false after reporting the failing step.
bool sendFrame(int sock) {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, kIf, std::strlen(kIf));
  if (::ioctl(sock, SIOCGIFHWADDR, &ifr) != 0) {
    failed(106);
    return false;
  }
  uint8_t mac[6];
  std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  uint32_t ip = 0;  // an interface without an address says so with 0
  if (::ioctl(sock, SIOCGIFADDR, &ifr) == 0) {
    sockaddr_in address;
    std::memcpy(&address, &ifr.ifr_addr, sizeof address);
    ip = ntohl(address.sin_addr.s_addr);
  }
  if (::ioctl(sock, SIOCGIFINDEX, &ifr) != 0) {
    failed(143);
    return false;
  }
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_ARP);
  to.sll_ifindex = ifr.ifr_ifindex;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xff, 6);
  const auto f = frame(mac, ip);
  if (::sendto(sock, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) std::perror("sendto");
  return true;
}
}  // namespace

void arpSend() {
  if (inMachineNetwork()) {
    std::fprintf(stderr, "arpSend: the simulated unit is in this machine's own network; nothing sent\n");
    return;
  }
  const int sock = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
  if (sock < 0) {
    failed(78);
    return;
  }
  const int phy = miiOpen(kIf);
  uint16_t status = 0, control = 0;
  bool phyReadable = phy >= 0 && miiRead(phy, kIf, MII_STATUS, &status) == 0;
  bool ready = true;
  if (!phyReadable) {
    logIt(LOG_PRIO_LOCAL0_ERR, "Trouble speaking to PHY: %s\n", std::strerror(errno));
  } else if (miiRead(phy, kIf, MII_STATUS, &status) != 0) {
    // The link status latches low until read: the second read is the current state.
    failed(93);
    ready = false;
  } else if (!(status & MII_STATUS_LINK)) {
    if (miiRead(phy, kIf, MII_CONTROL, &control) != 0) {
      failed(99);
      ready = false;
    } else if (miiWrite(phy, kIf, MII_CONTROL, static_cast<uint16_t>(control | MII_CONTROL_LOOPBACK)) != 0) {
      failed(101);
      ready = false;
    }
  }
  if (ready) sendFrame(sock);
  // A PHY that answered never stays in loopback, whatever failed above:
  // it would keep the unit off the network.
  if (phyReadable && miiRead(phy, kIf, MII_CONTROL, &control) == 0)
    miiWrite(phy, kIf, MII_CONTROL, static_cast<uint16_t>(control & ~MII_CONTROL_LOOPBACK));
  miiClose(phy);
  ::close(sock);
}

void houseKeepingSecondAt(long now) {
  static bool sent = false;
  static long last = 0;
  if (sent && now - last < kArpInterval) return;
  sent = true;
  last = now;
  arpSend();
}

void houseKeepingSecond() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  houseKeepingSecondAt(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(since).count()));
}
